/*
 * Tests how the range cache is sized, which ranges it admits, what happens when its directory is
 * locked, and how the disk tier carries pages from one process to the next. The single-process
 * tests build caches from two config helpers or drive a RangeCacheCell with an injected settings
 * function, counting calls to see whether the cell settled. The cross-process test spawns this
 * same binary as a child, which rebuilds the cache over a shared directory and returns its GET
 * count as exit status. Parent and children agree only through fixed values: the config, the
 * object path and the seeded object bytes.
 */
#include "zelkra/storage/cache/immutable_range_cache.h"

#include <arrow/buffer.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/cache_budgets.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/cache/range_cache_error.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/test_temp_dir.h"

// POSIX leaves the declaration of this variable to the program; run_child copies the environment
// from it.
extern char** environ;

namespace zelkra::storage {
namespace {

using cache::kMiB;
using core::StorageError;

// The entry limit is capped at the RAM budget, so a budget under 4 MiB still gives a limit that
// the memory tier could hold.
RangeCacheConfig memory_config(uint64_t ram) {
  RangeCacheConfig c;
  c.namespace_ = "memory-only";
  c.ram_budget_bytes = ram;
  c.max_entry_bytes = std::min<uint64_t>(ram, 4 * kMiB);
  c.page_bytes = 256 * 1024;
  return c;
}

// Capacity and block size are deliberately not page multiples, so the sizing test can watch
// build() adjust them. The namespace is part of each entry key, so it has to be the same in each
// child for stored pages to be found again.
RangeCacheConfig disk_config(const std::filesystem::path& dir) {
  RangeCacheConfig c;
  c.namespace_ = "test-deployment";
  c.nvme_path = dir.string();
  c.ram_budget_bytes = 16 * kMiB;
  c.disk_capacity_bytes = 10'000'000;
  c.max_entry_bytes = 4096;
  c.page_bytes = 4096;
  c.block_bytes = 5000;
  c.write_buffer_bytes = 1 << 20;
  return c;
}

TEST(ImmutableRangeCache, SizingAndAdjustedDiskSettings) {
  // Eight shards of a 64 MiB budget have 8 MiB each, above the 4 MiB entry limit. Halving 5 MiB
  // would leave 2.5 MiB, less than one largest entry, and the expected count there is one.
  EXPECT_EQ(ImmutableRangeCache::build(memory_config(64 * kMiB))->shard_count(), 8u);
  EXPECT_EQ(ImmutableRangeCache::build(memory_config(5 * kMiB))->shard_count(), 1u);

  TestTempDir dir;
  const auto nested = dir.path() / "a" / "b";
  auto cache = ImmutableRangeCache::build(disk_config(nested));
  // The block size goes up to whole 4096-byte pages (5000 becomes 8192), while the capacity goes
  // down (10,000,000 becomes 9,998,336), so it stays within the configured amount.
  EXPECT_EQ(cache->settings().block_bytes, 8192u);
  EXPECT_EQ(cache->settings().disk_capacity_bytes, 10'000'000u - 10'000'000u % 4096);
  EXPECT_TRUE(std::filesystem::exists(nested / kRangeCacheLockFileName));
  ASSERT_NE(cache->cache().disk(), nullptr);
  EXPECT_EQ(cache->cache().name(), "zelkra-range-cache");

  // Admission: with a disk tier only whole pages; memory-only while key and value fit.
  const RangeCacheKey whole{"p", "g", 0, 4096}, partial{"p", "g", 4096, 5000};
  EXPECT_TRUE(cache->should_cache(whole));
  EXPECT_FALSE(cache->should_cache(partial));
  auto tight = ImmutableRangeCache::build(memory_config(4 * kMiB));
  // The 102-byte entry key counts against the 4 MiB limit. A 4 MiB value is therefore refused, and
  // one of 4 MiB - 102 bytes fills the limit exactly.
  EXPECT_FALSE(tight->should_cache({"p", "g", 0, 4 * kMiB}));
  EXPECT_TRUE(tight->should_cache({"p", "g", 0, 4 * kMiB - 102}));
  EXPECT_FALSE(tight->should_cache({"p", "g", 7, 7}));
}

// The lock conflicts even inside one process because each call opens the lock file anew, so the
// test can play the other process itself.
TEST(ImmutableRangeCache, ABusyDirectoryMeansNoCacheUntilItIsFree) {
  TestTempDir dir;
  auto held = acquire_cache_dir_lock(dir.path());
  try {
    acquire_cache_dir_lock(dir.path());
    ADD_FAILURE() << "second lock taken";
  } catch (const RangeCacheError& e) {
    EXPECT_EQ(e.kind(), RangeCacheError::Kind::DirectoryBusy);
  }
  int attempts = 0;
  RangeCacheCell cell([&] {
    ++attempts;
    return std::optional(disk_config(dir.path()));
  });
  // A busy directory gives nullptr rather than an exception and leaves the cell empty, which is
  // why the settings are read again after the release.
  EXPECT_EQ(cell.get("ns/a"), nullptr);
  EXPECT_FALSE(cell.settled());
  // Destroying the lock closes its descriptor, and that frees the directory for the next get().
  held.reset();
  EXPECT_NE(cell.get("ns/a"), nullptr);
  EXPECT_TRUE(cell.settled());
  cell.get("ns/a");
  // One attempt failed and one built the cache. The third get() came from the settled cell without
  // calling the settings function.
  EXPECT_EQ(attempts, 2);
}

TEST(ImmutableRangeCache, CellPolicy) {
  int attempts = 0;
  RangeCacheCell none([&] {
    ++attempts;
    return std::optional<RangeCacheConfig>();
  });
  EXPECT_EQ(none.get("x"), nullptr);
  EXPECT_EQ(none.get("x"), nullptr);
  EXPECT_EQ(attempts, 1);  // settled as no cache: the settings are not read again

  RangeCacheCell misconfigured([]() -> std::optional<RangeCacheConfig> {
    throw RangeCacheError::configuration(
        "ZELKRA_NVME_CACHE_MAX_BYTES requires ZELKRA_NVME_CACHE_PATH");
  });
  // The second pass shows that the error is not remembered as "no cache": the cell stays empty and
  // throws again.
  for (int i = 0; i < 2; ++i) {
    try {
      misconfigured.get("ns/a.parquet");
      ADD_FAILURE() << "accepted";
    } catch (const StorageError& e) {
      ASSERT_EQ(e.kind(), StorageError::Kind::ObjectStore);
      const auto* store = e.cause_as<ObjectStoreError>();
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(store->source_text(),
                "invalid immutable range cache configuration: ZELKRA_NVME_CACHE_MAX_BYTES "
                "requires ZELKRA_NVME_CACHE_PATH");
    }
  }
  EXPECT_FALSE(misconfigured.settled());
}

// --- Disk tier across processes -------------------------------------------------------------
// The parent runs this test binary again as a child with a role; each child builds the cache
// over the shared directory (taking its lock), reads the whole object and reports the number
// of GETs through its exit status.

constexpr const char* kRoleVar = "ZELKRA_TEST_RANGE_CACHE_ROLE";
constexpr const char* kDirVar = "ZELKRA_TEST_RANGE_CACHE_DIR";
const ObjectPath kObject = ObjectPath::from_text("ns/sst/0001.bin");

// The fixed seed makes parent and children produce identical bytes, since the standard defines the
// mt19937 sequence. The size is 64 pages of 4096 bytes, which is where the expected 64 GETs come
// from.
std::string object_bytes() {
  std::mt19937 rng(11);
  std::string s(64 * 4096, '\0');
  for (char& c : s) c = static_cast<char>(rng() % 16);  // compressible
  return s;
}

// Returns the child's exit status, or -1 if it could not be spawned or was ended by a signal.
// Waiting for the child also means that its directory lock is gone before the next child starts.
int run_child(const std::filesystem::path& dir) {
  const char* self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=ImmutableRangeCacheChild.Role"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kRoleVar) + "=reader");
  env.push_back(std::string(kDirVar) + "=" + dir.string());
  // The pointers are taken only after both string vectors are complete, because a later push_back
  // could move the strings and leave the pointers dangling. Both arrays must end in a null
  // pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Leaves through std::_Exit so that the exit status carries the result instead of gtest's own
// verdict: 0 to 199 is the GET count and 200 means wrong bytes.
TEST(ImmutableRangeCacheChild, Role) {
  const char* role = std::getenv(kRoleVar);
  if (role == nullptr) GTEST_SKIP() << "runs only as a child of DiskTierServesALaterProcess";
  const std::filesystem::path dir = std::getenv(kDirVar);
  auto local = LocalFileObjectStore::open(dir / "store");
  auto store = std::make_shared<CountingObjectStore>(local);
  // The scope is built from the store's root directory, so it is the same text in each child that
  // runs over the same directory.
  set_store_cache_scope(store, "file:" + local->canonical_root().string());
  auto cache = ImmutableRangeCache::build(disk_config(dir / "cache"));
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(kObject), cache);
  const std::string expected = object_bytes();
  if (source->read_range(0, expected.size())->ToString() != expected) std::_Exit(200);
  // std::_Exit runs no destructors, so the pages must be flushed to the disk tier here for the
  // next child to find them.
  cache->cache().disk()->flush();
  // The cap at 199 keeps a large count from being read as the code 200, or from wrapping in the
  // 8-bit exit status.
  std::_Exit(static_cast<int>(std::min<uint64_t>(store->gets.load(), 199)));
}

TEST(ImmutableRangeCache, DiskTierServesALaterProcessAndRefetchesDamagedPages) {
  TestTempDir dir;
  LocalFileObjectStore::open(dir.path() / "store")->put(kObject, object_bytes());
  EXPECT_EQ(run_child(dir.path()), 64);  // every page fetched once
  EXPECT_EQ(run_child(dir.path()), 0);   // every page from the disk tier

  // Damage one stored entry: that page alone is refetched, and the bytes are still right.
  const auto file = dir.path() / "cache" / kDiskBlockFileName;
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char c;
  // Blocks are 8192 bytes after the adjustment, so byte 8492 lies 300 bytes into the second block.
  const off_t offset = 8192 + 300;  // inside the second block's first entry
  ASSERT_EQ(::pread(fd, &c, 1, offset), 1);
  // Flipping one bit guarantees that the byte changes, whatever it held.
  c ^= 0x01;
  ASSERT_EQ(::pwrite(fd, &c, 1, offset), 1);
  ::close(fd);
  // One GET shows that the damaged page was detected and dropped while the other 63 still came
  // from disk. The child also compares the bytes, so a damaged page served as valid would give
  // 200.
  EXPECT_EQ(run_child(dir.path()), 1);
  EXPECT_EQ(run_child(dir.path()), 0);  // the refetched page was stored again
}

}  // namespace
}  // namespace zelkra::storage
