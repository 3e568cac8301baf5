/*
 * Exercises the disk engine alone in temporary directories, then the cache above it, with and
 * without a disk tier. The engine tests enqueue, flush and reopen, or edit the data file behind
 * the engine's back, and compare what is served with value_for, which can rebuild the expected
 * bytes from key and size. The cache tests line threads up on a barrier so that misses overlap,
 * and pass fetches that throw std::logic_error where a tier has to answer instead.
 */
#include "zelkra/storage/cache/hybrid_cache.h"

#include <arrow/buffer.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "zelkra/storage/cache/disk_block_engine.h"
#include "zelkra/storage/cache/hybrid_cache_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

// Distinct, partly compressible bytes for each key.
std::string value_for(const std::string& key, size_t size) {
  std::string v(size, '\0');
  // Xorshift never leaves zero, so the low bit is forced on to give a nonzero seed. std::hash need
  // only agree within one run of the program, which is enough here.
  uint64_t x = std::hash<std::string>{}(key) | 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    v[i] = (i % 3 == 0) ? 'a' : static_cast<char>(x);
  }
  return v;
}

// Eight blocks of 65,536 bytes, 512 KiB in all, small enough for the reclaim test to overrun. The
// namespace is the one setting the tests vary, because recovery depends on it.
DiskBlockEngine::Options disk_options(const std::filesystem::path& dir, std::string ns = "ns") {
  DiskBlockEngine::Options o;
  o.directory = dir;
  o.capacity_bytes = 8 * 65536;
  o.block_bytes = 65536;
  o.write_buffer_bytes = 65536;
  o.namespace_ = std::move(ns);
  return o;
}

Bytes bytes_of(std::string s) { return arrow::Buffer::FromString(std::move(s)); }
std::string text_of(const Bytes& b) { return b->ToString(); }

TEST(DiskBlockEngine, EntriesSurviveReopeningUnderTheSameNamespaceOnly) {
  TestTempDir dir;
  {
    auto engine = DiskBlockEngine::open(disk_options(dir.path()));
    for (int i = 0; i < 20; ++i) {
      const std::string key = "k" + std::to_string(i);
      // The values run from 1000 to 1703 bytes and total 27,030, so with headers and keys they fit
      // one 65,536-byte write buffer and no enqueue should be dropped.
      ASSERT_TRUE(engine->enqueue(key, value_for(key, 1000 + 37 * i)));
    }
    // Needed before the lookup: an entry enters the index only once the flusher has written it.
    engine->flush();
    EXPECT_EQ(engine->lookup("k3"), value_for("k3", 1000 + 37 * 3));
  }
  {
    auto engine = DiskBlockEngine::open(disk_options(dir.path()));
    EXPECT_EQ(engine->stats().recovered_entries, 20u);
    for (int i = 0; i < 20; ++i) {
      const std::string key = "k" + std::to_string(i);
      EXPECT_EQ(engine->lookup(key), value_for(key, 1000 + 37 * i)) << key;
    }
  }
  auto other = DiskBlockEngine::open(disk_options(dir.path(), "other"));
  EXPECT_EQ(other->entry_count(), 0u);
  EXPECT_EQ(other->lookup("k3"), std::nullopt);
}

// Every byte of a stored entry is covered: flipping any one of them makes the entry a miss.
TEST(DiskBlockEngine, AFlippedByteIsAMissNeverData) {
  TestTempDir dir;
  const std::string key = "zr1:entry";
  const std::string value = value_for(key, 3000);
  {
    auto engine = DiskBlockEngine::open(disk_options(dir.path()));
    engine->enqueue(key, value);
    engine->flush();
  }
  const auto file = dir.path() / kDiskBlockFileName;
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto flip = [&](uint64_t offset) {
    char c;
    ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
    // XOR with the same bit undoes itself, so a second call at the same offset restores the byte.
    c ^= 0x20;
    ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
  };
  const uint64_t entry = kDiskBlockHeaderBytes;
  // One offset in each of six places: the magic (2), the sequence (9), the value checksum (33),
  // the sixth byte of the key (45), and the LZ4 frame at its bytes 40 and 1500. With the 128-byte
  // block header in front, the first is file offset 130.
  for (uint64_t offset : {entry + 2, entry + 9, entry + 33, entry + kDiskEntryHeaderBytes + 5,
                          entry + kDiskEntryHeaderBytes + key.size() + 40,
                          entry + kDiskEntryHeaderBytes + key.size() + 1500}) {
    // Opened while the entry is intact, so recovery indexes it and the later read has to catch the
    // flip. A new engine also starts its failure counter at zero, hence the expected 1 in every
    // round.
    auto engine = DiskBlockEngine::open(disk_options(dir.path()));
    ASSERT_EQ(engine->lookup(key), value);  // intact before the flip
    flip(offset);
    const std::optional<std::string> got = engine->lookup(key);
    EXPECT_EQ(got, std::nullopt) << "offset " << offset;
    EXPECT_EQ(engine->stats().checksum_failures, 1u) << "offset " << offset;
    EXPECT_FALSE(engine->contains(key));
    flip(offset);  // restore for the next case
  }
  ::close(fd);
}

TEST(DiskBlockEngine, ReclaimsTheOldestBlockAndNeverServesOverwrittenEntries) {
  TestTempDir dir;
  std::vector<std::string> keys;
  {
    auto engine = DiskBlockEngine::open(disk_options(dir.path()));
    for (int i = 0; i < 400; ++i) {
      keys.push_back("key-" + std::to_string(i));
      // Two of every three value bytes are pseudo-random, about 3,333 per value, so 400 values
      // need over 1.3 MB against 512 KiB of blocks, and old blocks must be reclaimed.
      engine->enqueue(keys.back(), value_for(keys.back(), 5000));
      // At most five values, 25,000 bytes, wait between flushes, which stays below the write
      // buffer size and avoids drops.
      if (i % 5 == 0) engine->flush();
    }
    engine->flush();
    EXPECT_GT(engine->stats().reclaimed_blocks, 0u);
    EXPECT_TRUE(engine->contains(keys.back()));
    EXPECT_FALSE(engine->contains(keys.front()));
  }
  auto engine = DiskBlockEngine::open(disk_options(dir.path()));
  size_t served = 0;
  for (const std::string& key : keys) {
    // A miss is normal here, since the key's block may have been reclaimed; what matters is that a
    // key that is served brings its own value.
    if (auto v = engine->lookup(key)) {
      EXPECT_EQ(*v, value_for(key, 5000)) << key;
      ++served;
    }
  }
  EXPECT_GT(served, 50u);
  EXPECT_EQ(engine->stats().checksum_failures, 0u);
}

// A later process under another namespace reuses block 0 with the same sequence; the entries it
// leaves after its own must not be recovered as its own.
TEST(DiskBlockEngine, LeftoversOfAnotherNamespaceAfterAReusedBlockAreNotRecovered) {
  TestTempDir dir;
  {
    auto engine = DiskBlockEngine::open(disk_options(dir.path(), "first"));
    for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(engine->enqueue(key, value_for(key, 900)));
    engine->flush();
  }
  {
    auto engine = DiskBlockEngine::open(disk_options(dir.path(), "second"));
    // The same key and value as in the first run give a record of the same length, so the old "b"
    // began right where this one ends, the place recovery looks at next.
    ASSERT_TRUE(engine->enqueue("a", value_for("a", 900)));
    engine->flush();
  }
  auto engine = DiskBlockEngine::open(disk_options(dir.path(), "second"));
  EXPECT_EQ(engine->lookup("a"), value_for("a", 900));
  EXPECT_FALSE(engine->lookup("b").has_value());
  EXPECT_EQ(engine->entry_count(), 1u);
}

// Weighs key plus value: "page" with "payload" counts 11, far below the 1 MiB the tests pass, so
// eviction plays no part in them.
HybridCache::Options memory_options(uint64_t capacity) {
  HybridCache::Options o;
  o.memory.capacity = capacity;
  o.memory.shards = 4;
  o.memory.weigher = [](const std::string& k, const Bytes& v) {
    return k.size() + static_cast<uint64_t>(v->size());
  };
  return o;
}

TEST(HybridCache, ConcurrentMissesShareOneFetch) {
  HybridCache cache(memory_options(1 << 20));
  std::atomic<int> fetches{0};
  std::barrier start(16);
  std::vector<std::thread> threads;
  std::vector<std::string> results(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto entry = cache.get_or_fetch("page", [&] {
        ++fetches;
        // Keeps the flight open while the other 15 threads arrive. One that came later would hit
        // memory, so the count stays 1 either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return bytes_of("payload");
      });
      results[t] = text_of(entry.bytes);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fetches.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, "payload");
  EXPECT_EQ(cache.get_or_fetch("page", [&]() -> Bytes { throw std::logic_error("no"); }).source,
            HybridCache::EntrySource::Memory);
}

TEST(HybridCache, AFailedFetchReachesEveryWaiterAndCachesNothing) {
  HybridCache cache(memory_options(1 << 20));
  std::barrier start(8);
  std::atomic<int> external{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        cache.get_or_fetch("page", []() -> Bytes {
          // A thread arriving after the flight has ended would lead its own and fail alike, so the
          // count of 8 does not depend on timing.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          throw std::runtime_error("store down");
        });
      } catch (const HybridCacheError& e) {
        EXPECT_TRUE(e.is_external());
        ASSERT_NE(e.source_as<std::runtime_error>(), nullptr);
        EXPECT_STREQ(e.what(), "fetch failed: store down");
        ++external;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(external.load(), 8);
  EXPECT_FALSE(cache.contains("page"));
}

// Whatever the leader throws, its flight ends: a later caller of the key fetches anew.
TEST(HybridCache, AnyLeaderFailureEndsItsFlight) {
  auto options = memory_options(1 << 20);
  auto fail_once = std::make_shared<std::atomic<bool>>(true);
  // The first weighing throws, after the fetch has succeeded, so the failure comes from the memory
  // insert and reaches the caller as bad_alloc. The flag sits behind a shared_ptr because
  // std::function needs a copyable callable and an atomic cannot be copied.
  options.memory.weigher = [fail_once](const std::string& k, const Bytes& v) -> uint64_t {
    if (fail_once->exchange(false)) throw std::bad_alloc();
    return k.size() + static_cast<uint64_t>(v->size());
  };
  HybridCache cache(std::move(options));
  EXPECT_THROW(cache.get_or_fetch("page", [] { return bytes_of("payload"); }), std::bad_alloc);
  const auto entry = cache.get_or_fetch("page", [] { return bytes_of("payload"); });
  EXPECT_EQ(entry.source, HybridCache::EntrySource::Fetched);
  EXPECT_EQ(text_of(entry.bytes), "payload");
}

TEST(HybridCache, DiskTierServesWhatMemoryLost) {
  TestTempDir dir;
  auto options = memory_options(1 << 20);
  options.disk = DiskBlockEngine::open(disk_options(dir.path()));
  HybridCache cache(std::move(options));
  const std::string value = value_for("p", 4000);
  EXPECT_EQ(cache.get_or_fetch("p", [&] { return bytes_of(value); }).source,
            HybridCache::EntrySource::Fetched);
  // Flush before clearing: enqueue only queues the entry, and with memory emptied too early the
  // next call could find it in neither tier and run the throwing fetch.
  cache.disk()->flush();
  cache.memory().clear();
  const auto entry = cache.get_or_fetch("p", []() -> Bytes { throw std::logic_error("no"); });
  EXPECT_EQ(entry.source, HybridCache::EntrySource::Disk);
  EXPECT_EQ(text_of(entry.bytes), value);
  // Memory answers now because the disk hit above was promoted.
  EXPECT_EQ(cache.get_or_fetch("p", []() -> Bytes { throw std::logic_error("no"); }).source,
            HybridCache::EntrySource::Memory);
}

}  // namespace
}  // namespace zelkra::storage
