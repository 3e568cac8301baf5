/*
 * Checks that reads through a pinned range source return the bytes of the object version it was
 * opened on, or fail with a precise error. A test puts an object into an in-memory, local-file or
 * counting store, takes its metadata with head, and opens a source from that metadata, with or
 * without a page cache. Reads then go through cached pages or straight to the store. The returned
 * bytes are compared with the string that was put, while GET counts and cache statistics show
 * which path served them. Order matters in several tests: replacing the object or damaging
 * responses comes after the source is opened, so the pin holds the earlier metadata.
 */
#include "zelkra/storage/cache/pinned_object_range_source.h"

#include <arrow/buffer.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <random>
#include <thread>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_cache_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/object_store/store_registry.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/test_temp_dir.h"

extern char** environ;

namespace zelkra::storage {
namespace {

using core::StorageError;

// The output of mt19937 is fixed by the C++ standard, so a size and seed give the same bytes on
// each run and a failure can be repeated. Tests that replace an object pass a different seed with
// the same size, so that only the content tells old from new.
std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string text(const Bytes& b) { return b->ToString(); }

// Leaves the NVMe path unset, which makes this a memory-only configuration;
// RangeCacheConfig::validate then wants the RAM budget, here 8 MiB, to be no smaller than the
// largest entry, here 1 MiB. The page size has to stay within that 1 MiB too. Two sources share
// pages only when a test hands them the same returned pointer.
std::shared_ptr<ImmutableRangeCache> memory_cache(uint64_t page = 4096) {
  RangeCacheConfig c;
  c.namespace_ = "memory-only";
  c.ram_budget_bytes = 8 << 20;
  c.max_entry_bytes = 1 << 20;
  c.page_bytes = page;
  return ImmutableRangeCache::build(c);
}

const ObjectPath kPath = ObjectPath::from_text("ns/sst/table.bin");

// The StorageError that `fn` throws.
StorageError storage_error_of(const std::function<void()>& fn) {
  // Exceptions of other types are not caught here and leave the helper, so the calling test fails
  // instead of getting a misleading StorageError.
  try {
    fn();
  } catch (const StorageError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without stopping the test, so something must still be
  // returned. The invariant error is a stand-by value whose detail differs from what the callers
  // expect.
  ADD_FAILURE() << "no StorageError";
  return StorageError::invariant("none");
}

TEST(PinnedObjectRangeSource, RandomReadsEqualTheObjectOnMemoryAndLocalStores) {
  TestTempDir dir;
  const std::string object = random_bytes(300000, 1);
  std::vector<std::shared_ptr<ObjectStore>> stores = {std::make_shared<InMemoryObjectStore>(),
                                                      LocalFileObjectStore::open(dir.path())};
  std::mt19937_64 rng(7);
  for (auto& store : stores) {
    store->put(kPath, object);
    const ObjectMeta meta = store->head(kPath);
    // Runs the same reads with small and large pages, so that a range may lie in one page or cross
    // many. With the null cache the page size has no effect and the reads go directly to the
    // store.
    for (uint64_t page : {4096u, 65536u}) {
      for (auto cache : {memory_cache(page), std::shared_ptr<ImmutableRangeCache>()}) {
        auto source = PinnedObjectRangeSource::open_with_cache(store, meta, cache);
        EXPECT_EQ(source->has_cache(), cache != nullptr);
        for (int i = 0; i < 150; ++i) {
          // The modulus is size + 1, so an offset may equal the object size; 300000..300000 is a
          // valid empty range.
          uint64_t a = rng() % (object.size() + 1), b = rng() % (object.size() + 1);
          // Every third read is at most 8999 bytes long, which keeps it within four 4096-byte
          // pages. Purely random pairs would mostly be long and seldom test reads inside one or
          // two pages.
          if (i % 3 == 0) b = std::min<uint64_t>(object.size(), a + rng() % 9000);
          // A reversed pair would be refused by the source, and b - a would wrap around in the
          // unsigned substr length.
          if (a > b) std::swap(a, b);
          ASSERT_EQ(text(source->read_range(a, b)), object.substr(a, b - a))
              << store->display() << " page " << page << " " << a << ".." << b;
        }
        std::vector<ByteRange> batch;
        for (int i = 0; i < 40; ++i) {
          // Starts are neither sorted nor kept apart, so ranges in the batch may overlap. The
          // results still have to come back in request order, since got[i] is compared with
          // batch[i].
          const uint64_t a = rng() % object.size();
          batch.push_back({a, std::min<uint64_t>(object.size(), a + rng() % 70000)});
        }
        // An empty range at the very end is inside the bounds and must keep its place in the
        // result as an empty buffer.
        batch.push_back({object.size(), object.size()});
        const std::vector<Bytes> got = source->read_ranges(batch);
        ASSERT_EQ(got.size(), batch.size());
        for (size_t i = 0; i < batch.size(); ++i)
          EXPECT_EQ(text(got[i]), object.substr(batch[i].start, batch[i].size())) << i;
        EXPECT_TRUE(source->read_ranges({}).empty());
      }
    }
  }
}

// Exact reads of many ranges: on the local store they go in one batched request, on the
// in-memory store one GET each; both must return the object's bytes, resident pages or not.
TEST(PinnedObjectRangeSource, ExactRangeBatchesEqualTheObjectOnMemoryAndLocalStores) {
  TestTempDir dir;
  const std::string object = random_bytes(200000, 11);
  std::vector<std::shared_ptr<ObjectStore>> stores = {std::make_shared<InMemoryObjectStore>(),
                                                      LocalFileObjectStore::open(dir.path())};
  std::mt19937_64 rng(13);
  for (auto& store : stores) {
    store->put(kPath, object);
    for (auto cache : {memory_cache(4096), std::shared_ptr<ImmutableRangeCache>()}) {
      auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), cache);
      // Bytes 0 to 30000 touch pages 0 to 7 of 4096 bytes. The random batches below therefore mix
      // ranges held in memory with ranges that need the store.
      if (cache) source->read_range(0, 30000);  // some pages resident
      for (int round = 0; round < 30; ++round) {
        std::vector<ByteRange> batch;
        const size_t n = 1 + rng() % 12;
        for (size_t i = 0; i < n; ++i) {
          const uint64_t a = rng() % (object.size() + 1);
          batch.push_back({a, std::min<uint64_t>(object.size(), a + rng() % 9000)});
        }
        if (round % 5 == 0) batch.push_back({object.size(), object.size()});
        // Taken before the batch because the counter runs on across rounds. Each range counts as
        // one read, the empty one included: twelve ranges plus the empty one add 13, however few
        // requests reach the store.
        const uint64_t calls = source->counters().read_calls.load();
        const std::vector<Bytes> got = source->read_exact_ranges(batch);
        ASSERT_EQ(got.size(), batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
          EXPECT_EQ(text(got[i]), object.substr(batch[i].start, batch[i].size()))
              << store->display() << " " << batch[i].start << ".." << batch[i].end;
        }
        EXPECT_EQ(source->counters().read_calls.load(), calls + batch.size());
      }
      // The second range ends at 200001, one byte past the object. One bad range fails the whole
      // call, even though 0..10 alone would be valid.
      const std::vector<ByteRange> outside = {{0, 10}, {5, object.size() + 1}};
      const StorageError e = storage_error_of([&] { source->read_exact_ranges(outside); });
      EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted) << store->display();
    }
  }
}

// A local object pinned by its ETag and replaced by rename is refused by exact reads of one
// range and of several, never read from the new file.
TEST(PinnedObjectRangeSource, ALocalObjectReplacedUnderItsETagPinIsRefusedByExactReads) {
  TestTempDir dir;
  auto store = LocalFileObjectStore::open(dir.path());
  const std::string old_bytes = random_bytes(20000, 14);
  store->put(kPath, old_bytes);
  // The identity is passed in explicitly, so the pin is the ETag whatever open_with_cache would
  // choose for a local store.
  auto source = PinnedObjectRangeSource::create(
      store, store->head(kPath), ObjectIdentity::from_meta(store->head(kPath)), memory_cache());
  const std::vector<ByteRange> batch = {{0, 100}, {9000, 9100}};
  // Reads before the replacement, to show that the pin accepts the original file. Exact reads do
  // not offer their pages to the cache, so repeating this batch later still has to go to the
  // store.
  EXPECT_EQ(text(source->read_exact_ranges(batch)[1]), old_bytes.substr(9000, 100));
  store->put(kPath, random_bytes(20000, 15));  // same size, another file
  // Covers the earlier batch, a single range and a pair of one-byte ranges, so that refusal does
  // not depend on how many ranges are sent or how large they are.
  for (const std::vector<ByteRange>& ranges :
       {batch, std::vector<ByteRange>{{500, 600}}, std::vector<ByteRange>{{1, 2}, {3, 4}}}) {
    const StorageError e = storage_error_of([&] { source->read_exact_ranges(ranges); });
    ASSERT_EQ(e.kind(), StorageError::Kind::ObjectStore);
    const auto* cause = e.cause_as<ObjectStoreError>();
    // cause_as yields null when the cause has another type, so this must stop the test before the
    // pointer is used.
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->kind(), ObjectStoreError::Kind::Precondition);
  }
}

TEST(PinnedObjectRangeSource, ResidentPagesAreServedWithoutTheStore) {
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  const std::string object = random_bytes(50000, 3);
  store->put(kPath, object);
  auto cache = memory_cache(4096);
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), cache);
  // Nothing has been read yet, so there is no resident page and the result is an empty optional,
  // not a fetch.
  EXPECT_FALSE(source->read_resident(0, 10).has_value());
  source->read_range(0, 20000);  // pages 0 to 4 become resident
  const uint64_t gets = store->gets.load();
  // 12300 is past the page border at 12288, so this range crosses pages 0 to 3, and all four must
  // be present for a value to come back.
  ASSERT_TRUE(source->read_resident(4000, 12300).has_value());
  EXPECT_EQ(text(*source->read_resident(4000, 12300)), object.substr(4000, 8300));
  EXPECT_FALSE(source->read_resident(19000, 21000).has_value());  // page 4 in, page 5 not
  // An empty range gives no value although page 0 is resident, so a caller cannot take a missing
  // value to mean that a page is absent.
  EXPECT_FALSE(source->read_resident(10, 10).has_value());
  // Only 19000..21000 reaches past the resident pages: page 4 ends at 20480, so page 5 has to be
  // fetched. The other three ranges are answered from memory.
  const std::vector<ByteRange> batch = {{5, 9}, {100, 20000}, {19000, 21000}, {3, 4100}};
  const std::vector<Bytes> got = source->read_ranges(batch);
  for (size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(text(got[i]), object.substr(batch[i].start, batch[i].size())) << i;
  }
  EXPECT_EQ(store->gets.load(), gets + 1);  // page 5 alone
}

// A resident read looks in the memory tier (hashing an entry key) only for pages this source or
// a clone asked the cache for; a page of another source, or one never asked, is read directly.
// Page 4097 shares page 1's bit in the record of asked pages: it is probed and missed.
TEST(PinnedObjectRangeSource, OnlyPagesAskedOfTheCacheAreProbedInTheMemoryTier) {
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  const uint64_t page = 4096;
  // Makes pages 0 to 4097 full and leaves 100 bytes in page 4098, so the page that shares a bit
  // with page 1 exists and has the normal length.
  const std::string object = random_bytes(4098 * page + 100, 21);
  store->put(kPath, object);
  auto cache = memory_cache(page);
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), cache);
  auto other = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), cache);
  // The read goes through a clone while the checks below use the source itself, which proves that
  // both work from one record of asked pages.
  source->clone()->read_range(page, 3 * page);  // pages 1 and 2 become resident
  struct Case {
    const char* name;
    bool other_source;
    uint64_t start, end;
    bool resident;
    // Expected number of memory-tier lookups for one resident read, and again for one exact read
    // of the same range.
    uint64_t probes;
  };
  // With 4096-byte pages, 4100..12000 lies in pages 1 and 2 and costs two probes. 8000..13000 also
  // needs page 3, which was not asked for, and the read gives up before probing even the two pages
  // that are present.
  const Case cases[] = {
      {"an asked page", false, 5000, 6000, true, 1},
      {"two asked pages", false, 4100, 12000, true, 2},
      {"a page never asked", false, 20000, 20100, false, 0},
      {"asked pages then one never asked", false, 8000, 13000, false, 0},
      {"a page sharing an asked page's bit", false, 4097 * page + 10, 4097 * page + 60, false, 1},
      {"a page another source asked", true, 5000, 6000, false, 0},
  };
  RangeCacheStats& stats = cache->stats();
  std::vector<ByteRange> batch;
  uint64_t batch_probes = 0;
  for (const Case& c : cases) {
    // Both sources use the same cache and object, so the last case differs only in whose record of
    // asked pages is consulted.
    PinnedObjectRangeSource& reader = c.other_source ? *other : *source;
    uint64_t probes = stats.memory_probes.load();
    EXPECT_EQ(reader.read_resident(c.start, c.end).has_value(), c.resident) << c.name;
    EXPECT_EQ(stats.memory_probes.load() - probes, c.probes) << c.name;
    probes = stats.memory_probes.load();
    const uint64_t gets = store->gets.load();
    const ByteRange range{c.start, c.end};
    EXPECT_EQ(text(reader.read_exact_ranges({&range, 1})[0]), object.substr(c.start, range.size()))
        << c.name;
    EXPECT_EQ(stats.memory_probes.load() - probes, c.probes) << c.name;
    // A resident range needs no GET. Any other costs exactly one, also when the memory tier was
    // probed in vain.
    EXPECT_EQ(store->gets.load() - gets, c.resident ? 0u : 1u) << c.name;
    // The batch is later read through the first source, so the case of the other source is left
    // out. The remaining probes add up to 1 + 2 + 0 + 0 + 1 = 4.
    if (!c.other_source) {
      batch.push_back(range);
      batch_probes += c.probes;
    }
  }
  // Exact reads never offer pages to the cache, so the same batch probes the same pages.
  const uint64_t probes = stats.memory_probes.load();
  const std::vector<Bytes> got = source->read_exact_ranges(batch);
  for (size_t i = 0; i < batch.size(); ++i)
    EXPECT_EQ(text(got[i]), object.substr(batch[i].start, batch[i].size())) << i;
  EXPECT_EQ(stats.memory_probes.load() - probes, batch_probes);
}

TEST(PinnedObjectRangeSource, PageGeometryAndCacheReuse) {
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  const std::string object = random_bytes(300000, 2);
  store->put(kPath, object);
  auto cache = memory_cache(262144);
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), cache);

  // Two pages, the last one short: [0, 262144) and [262144, 300000).
  EXPECT_EQ(text(source->read_range(262143, 262145)), object.substr(262143, 2));
  // The two requested bytes lie on either side of the page border, so both pages are fetched
  // whole, with one GET for each. That also makes the whole object resident for the reads that
  // follow.
  EXPECT_EQ(store->gets.load(), 2u);
  EXPECT_EQ(text(source->read_range(10, 20)), object.substr(10, 10));
  EXPECT_EQ(text(source->read_range(299990, 300000)), object.substr(299990));
  EXPECT_EQ(store->gets.load(), 2u);  // served from the cache
  // Each of the two reads above lies inside one page and counts one hit; the first read, which had
  // to fetch, adds none.
  EXPECT_EQ(cache->stats().memory_hits.load(), 2u);

  // Empty ranges make no request but count as reads; bounds are checked first.
  const uint64_t calls = source->counters().read_calls.load();
  EXPECT_EQ(source->read_range(300000, 300000)->size(), 0);
  EXPECT_EQ(source->counters().read_calls.load(), calls + 1);
  // The first pair ends one byte past the object and the second is reversed. Both are refused with
  // the same wording and the path of the object.
  for (auto [a, b] : {std::pair<uint64_t, uint64_t>{0, 300001}, {6, 5}}) {
    const StorageError e = storage_error_of([&] { source->read_range(a, b); });
    EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(e.artefact_path(), kPath.text());
    EXPECT_EQ(e.detail(),
              fmt::format("requested range {}..{} is outside pinned object size 300000", a, b));
  }
  // Neither the empty range nor the refused ones reached the store.
  EXPECT_EQ(store->gets.load(), 2u);
}

TEST(PinnedObjectRangeSource, SixteenThreadsReadingOneUncachedPageSendOneGet) {
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  // The delay keeps the first GET open while the other threads arrive. Without it, late threads
  // could find the page already cached, and the test would not show that they join a request in
  // flight.
  store->get_latency = std::chrono::milliseconds(30);
  const std::string object = random_bytes(100000, 3);
  store->put(kPath, object);
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), memory_cache());
  // Holds all sixteen threads until the last one has its clone, so that the reads begin together.
  std::barrier start(16);
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      auto clone = source->clone();
      start.arrive_and_wait();
      // The ranges run from 8192..8292 to 8207..8307, all within page 2, so one GET can serve them
      // all. Each thread writes only its own element of the presized vector, which needs no lock,
      // and the main thread reads it after the joins.
      got[t] = text(clone->read_range(8192 + t, 8192 + 100 + t));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->gets.load(), 1u);
  for (int t = 0; t < 16; ++t) EXPECT_EQ(got[t], object.substr(8192 + t, 100));
}

TEST(PinnedObjectRangeSource, AnObjectReplacedUnderItsETagPinIsAnErrorNeverNewBytes) {
  auto store = std::make_shared<InMemoryObjectStore>();
  const std::string old_bytes = random_bytes(20000, 4);
  for (auto cache : {memory_cache(), std::shared_ptr<ImmutableRangeCache>()}) {
    // Puts the old bytes back for the second pass, since the first pass left the replacement in
    // the shared store.
    store->put(kPath, old_bytes);
    auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), cache);
    ASSERT_EQ(source->identity().kind(), ObjectIdentity::Kind::ETag);
    EXPECT_EQ(text(source->read_range(0, 100)), old_bytes.substr(0, 100));
    store->put(kPath, random_bytes(20000, 5));  // same size, new ETag
    if (cache) {  // the pinned version's page is still cached and still correct
      EXPECT_EQ(text(source->read_range(0, 100)), old_bytes.substr(0, 100));
    }
    // This range lies in page 2, while the earlier reads cached only page 0. The source must
    // therefore ask the store, which now holds another ETag.
    const StorageError e = storage_error_of([&] { source->read_range(8192, 8300); });
    ASSERT_EQ(e.kind(), StorageError::Kind::ObjectStore);
    const auto* cause = e.cause_as<ObjectStoreError>();
    ASSERT_NE(cause, nullptr);
    // With a cache, the failed fetch comes back through the cache layer, so the store error wraps
    // a RangeCacheError. Without one, the store's own precondition error is the direct cause.
    if (cache) {
      EXPECT_EQ(cause->store(), "pinned-object-range");
      const auto* range_error = dynamic_cast<const RangeCacheError*>(cause->source().get());
      ASSERT_NE(range_error, nullptr);
      EXPECT_EQ(range_error->kind(), RangeCacheError::Kind::HybridCache);
    } else {
      EXPECT_EQ(cause->kind(), ObjectStoreError::Kind::Precondition);
    }
  }
}

TEST(PinnedObjectRangeSource, WrongResponsesAreCorrupted) {
  struct Case {
    const char* name;
    std::function<void(GetResult&)> damage;
    const char* cached_detail;  // after "invalid authoritative range response: "
    const char* direct_detail;
  };
  // Each damage breaks one property of the response that the source compares with its request or
  // pin: body length, returned range, or total object size. The other properties stay correct, so
  // each message can be tied to one check.
  const Case cases[] = {
      {"short body", [](GetResult& r) { r.bytes.resize(10); },
       "authoritative range 4096..8192 for ns/sst/table.bin returned 10 bytes, expected 4096",
       "range 4096..8192 returned 10 bytes, expected 4096"},
      {"other range",
       [](GetResult& r) {
         r.range = {0, 4096};
       },
       "authoritative range response 0..4096 != requested 4096..8192 for ns/sst/table.bin",
       "invalid authoritative range response: authoritative range response 0..4096 != requested "
       "4096..8192 for ns/sst/table.bin"},
      {"other size", [](GetResult& r) { r.meta.size += 1; },
       "authoritative range response object size 20001 != pinned 20000 for ns/sst/table.bin",
       "invalid authoritative range response: authoritative range response object size 20001 != "
       "pinned 20000 for ns/sst/table.bin"},
  };
  for (const Case& c : cases) {
    for (bool cached : {true, false}) {
      auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
      store->put(kPath, random_bytes(20000, 6));
      auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath),
                                                             cached ? memory_cache() : nullptr);
      // Set once the source is open, so the pin is taken from undamaged metadata. The read below
      // covers exactly page 1, which makes the cached and the direct request ask for the same
      // range.
      store->damage = c.damage;
      const StorageError e = storage_error_of([&] { source->read_range(4096, 8192); });
      ASSERT_EQ(e.kind(), StorageError::Kind::Corrupted) << c.name << " " << cached;
      EXPECT_EQ(e.artefact_path(), kPath.text());
      // The cached path puts the cache's own prefix before the detail, while the direct path is
      // compared with the full text of the case.
      const std::string expected = cached
                                       ? std::string(
                                             "HybridCache range cache error: fetch failed: invalid "
                                             "authoritative range response: ") +
                                             c.cached_detail
                                       : c.direct_detail;
      EXPECT_EQ(e.detail(), expected) << c.name << " " << cached;
    }
  }
}

// A read over several cache pages reports the store's error of whichever page failed, also the
// first one, whose future the read has already taken.
TEST(PinnedObjectRangeSource, AFailedPageOfAManyPageReadRaisesTheStoresError) {
  struct Case {
    uint64_t failing_page_start;
    const char* detail;
  };
  const Case cases[] = {
      {0,
       "HybridCache range cache error: fetch failed: invalid authoritative range response: "
       "authoritative range 0..4096 for ns/sst/table.bin returned 10 bytes, expected 4096"},
      {8192,
       "HybridCache range cache error: fetch failed: invalid authoritative range response: "
       "authoritative range 8192..12288 for ns/sst/table.bin returned 10 bytes, expected 4096"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
    store->put(kPath, random_bytes(20000, 9));
    auto source =
        PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), memory_cache());
    store->damage = [&](GetResult& r) {
      // Shortens only the page named by the case and leaves the other pages intact, so the
      // reported range must be that of the failing page.
      if (r.range.start == c.failing_page_start) r.bytes.resize(10);
    };
    // Bytes 100 to 15000 need pages 0 to 3, so both failing starts, 0 and 8192, fall within the
    // read.
    const StorageError e = storage_error_of([&] { source->read_range(100, 15000); });
    EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted) << c.failing_page_start;
    EXPECT_EQ(e.detail(), c.detail);
  }
}

// A cached page of the wrong length is dropped and the read is answered by one direct GET.
TEST(PinnedObjectRangeSource, ACachedValueOfTheWrongLengthIsRereadDirectly) {
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  const std::string object = random_bytes(20000, 8);
  store->put(kPath, object);
  auto cache = memory_cache();
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kPath), cache);
  // Has to equal the key the source builds itself: path, identity text joined by "@" to the store
  // scope, and page bounds. With any part different the planted entry would not be found and no
  // mismatch would be counted.
  const RangeCacheKey key{
      kPath.text(), source->identity().cache_text() + "@" + store_cache_scope(store), 4096, 8192};
  // Plants five bytes where the page 4096..8192 needs 4096.
  cache->cache().insert(cache->entry_key(key), arrow::Buffer::FromString("short"));
  EXPECT_EQ(text(source->read_range(5000, 6000)), object.substr(5000, 1000));
  EXPECT_EQ(cache->stats().length_mismatches.load(), 1u);
  EXPECT_EQ(store->gets.load(), 1u);
  // The bad entry must be gone, or later reads of this page would meet it again.
  EXPECT_FALSE(cache->cache().contains(cache->entry_key(key)));
}

TEST(PinnedObjectRangeSource, OpeningRules) {
  TestTempDir dir;
  auto local = LocalFileObjectStore::open(dir.path());
  local->put(kPath, "0123456789");
  local_store_registry::register_store(local);
  ::unsetenv("ZELKRA_LOCAL_ETAG_PIN");
  auto by_path =
      PinnedObjectRangeSource::open_with_cache(local, local->head(kPath), memory_cache());
  // With the variable unset, a registered local store is pinned by its path rather than its ETag.
  EXPECT_EQ(by_path->identity().kind(), ObjectIdentity::Kind::ImmutablePath);
  EXPECT_TRUE(by_path->has_cache());
  ::setenv("ZELKRA_LOCAL_ETAG_PIN", " TRUE ", 1);
  // The padded upper-case value still switches the pin to the ETag, so the setting is read without
  // regard to case or surrounding spaces. It is unset again below because the environment is
  // shared by the whole test process.
  auto by_etag =
      PinnedObjectRangeSource::open_with_cache(local, local->head(kPath), memory_cache());
  EXPECT_EQ(by_etag->identity().kind(), ObjectIdentity::Kind::ETag);
  ::unsetenv("ZELKRA_LOCAL_ETAG_PIN");

  auto memory = std::make_shared<InMemoryObjectStore>();
  memory->put(kPath, "0123456789");
  ObjectMeta unpinnable = memory->head(kPath);
  // Without an ETag this object cannot be pinned, so the source ignores the cache it was given and
  // reads directly.
  unpinnable.etag.reset();
  auto direct = PinnedObjectRangeSource::open_with_cache(memory, unpinnable, memory_cache());
  EXPECT_FALSE(direct->has_cache());
  EXPECT_EQ(text(direct->read_range(2, 5)), "234");

  ObjectMeta empty_etag = memory->head(kPath);
  // An ETag that is present but empty is a different case from a missing one: asking for it as the
  // pin throws instead of falling back to uncached reads.
  empty_etag.etag = "";
  const StorageError e = storage_error_of([&] {
    PinnedObjectRangeSource::create(memory, empty_etag, ObjectIdentity::etag(""), nullptr);
  });
  EXPECT_EQ(e.kind(), StorageError::Kind::Precondition);
  EXPECT_EQ(e.message(),
            "invalid generation pin for ns/sst/table.bin: invalid immutable range key: "
            "object ETag must not be empty");
}

TEST(PinnedObjectRangeSource, ScopesSeparateStoresThatShareAPath) {
  auto a = std::make_shared<InMemoryObjectStore>();
  auto b = std::make_shared<InMemoryObjectStore>();
  a->put(kPath, std::string(5000, 'a'));
  b->put(kPath, std::string(5000, 'b'));
  auto cache = memory_cache();
  // Both objects carry the same first ETag; only the scope tells them apart.
  ASSERT_EQ(a->head(kPath).etag, b->head(kPath).etag);
  // Both sources share one cache, path, ETag and page range. Were the scope missing from the key,
  // the second read would find the first store's page and return "aaa".
  auto sa = PinnedObjectRangeSource::open_with_cache(a, a->head(kPath), cache);
  auto sb = PinnedObjectRangeSource::open_with_cache(b, b->head(kPath), cache);
  EXPECT_EQ(text(sa->read_range(0, 3)), "aaa");
  EXPECT_EQ(text(sb->read_range(0, 3)), "bbb");
  EXPECT_NE(store_cache_scope(a), store_cache_scope(b));
  // The scope must also be stable for one store, or its own cached pages could not be found again.
  EXPECT_EQ(store_cache_scope(a), store_cache_scope(a));
}

}  // namespace
}  // namespace zelkra::storage
