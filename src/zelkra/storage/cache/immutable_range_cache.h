// ImmutableRangeCache: the process-wide cache of pages of immutable stored objects, in memory
// and optionally in a disk tier that a later process reuses. Built once per process on first
// use from RangeCacheConfig; every PinnedObjectRangeSource shares it.
//
// The disk tier's directory is held with an exclusive lock on ".zelkra-range-cache.lock" for
// the life of the cache (until the process ends): a second process that points at the same
// directory runs without a range cache and tries again at its next open.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelkra/storage/cache/hybrid_cache.h"
#include "zelkra/storage/cache/object_identity.h"
#include "zelkra/storage/cache/range_cache_config.h"

namespace zelkra::storage {

inline constexpr const char* kRangeCacheLockFileName = ".zelkra-range-cache.lock";
inline constexpr const char* kRangeCacheDiskName = "zelkra-range-cache";

struct RangeCacheStats {
  std::atomic<uint64_t> memory_hits{0};    // pages served from the memory tier
  std::atomic<uint64_t> disk_hits{0};      // pages served from the disk tier
  std::atomic<uint64_t> fetched_pages{0};  // pages produced by the requesting read's fetch
  std::atomic<uint64_t> store_fetches{0};
  std::atomic<uint64_t> not_admitted{0};
  std::atomic<uint64_t> length_mismatches{0};
  std::atomic<uint64_t> memory_probes{0};  // memory-tier lookups of resident reads (a key each)
};

// An open file holding an exclusive lock over the whole file; closing it releases the lock.
class CacheDirLock {
 public:
  explicit CacheDirLock(int fd) : fd_(fd) {}
  ~CacheDirLock();
  CacheDirLock(const CacheDirLock&) = delete;
  CacheDirLock& operator=(const CacheDirLock&) = delete;

 private:
  int fd_;
};

// Opens (creating, never truncating) `directory`/.zelkra-range-cache.lock and locks it without
// waiting. Throws RangeCacheError Io (open) or DirectoryBusy (the lock is held elsewhere, by
// another process or another open file of this one).
std::unique_ptr<CacheDirLock> acquire_cache_dir_lock(const std::filesystem::path& directory);

class ImmutableRangeCache {
 public:
  // Throws RangeCacheError (Configuration, Io, DirectoryBusy, HybridCache).
  static std::shared_ptr<ImmutableRangeCache> build(RangeCacheConfig config);

  // The process-wide cache: nullptr when the process has none. Throws StorageError as the
  // failure policy decides (see RangeCacheCell::get).
  static std::shared_ptr<ImmutableRangeCache> global(const std::string& location);

  ~ImmutableRangeCache();

  const RangeCacheConfig& settings() const noexcept { return config_; }
  RangeCacheStats& stats() noexcept { return stats_; }
  HybridCache& cache() noexcept { return *cache_; }
  size_t shard_count() const noexcept { return cache_->memory().shard_count(); }

  std::string entry_key(const RangeCacheKey& key) const {
    return range_cache_entry_key(config_.namespace_, key);
  }
  // The shared part of the entry keys of one object's ranges, under this cache's namespace.
  RangeCacheKeyPrefix key_prefix(std::string_view path, std::string_view generation_pin) const {
    return RangeCacheKeyPrefix(config_.namespace_, path, generation_pin);
  }
  // Whether a just-fetched range may be offered to the cache.
  bool should_cache(const RangeCacheKey& key) const;

 private:
  ImmutableRangeCache(RangeCacheConfig config, std::unique_ptr<HybridCache> cache,
                      std::unique_ptr<CacheDirLock> lock);

  RangeCacheConfig config_;
  RangeCacheStats stats_;
  std::unique_ptr<HybridCache> cache_;
  std::unique_ptr<CacheDirLock> lock_;  // released after the cache is gone
};

// The once-settled cell behind ImmutableRangeCache::global, with its settings source
// injectable so that tests can run the construction policy without the real environment.
class RangeCacheCell {
 public:
  using Settings = std::function<std::optional<RangeCacheConfig>()>;
  explicit RangeCacheCell(Settings settings) : settings_(std::move(settings)) {}

  // Settled: the cache or nullptr. Otherwise one caller builds while the others wait:
  // - no settings (RAM budget 0): settles as no cache;
  // - built: settles with the cache;
  // - Configuration, InvalidKey, ResponseValidation, Fetch errors and an external HybridCache
  //   error: thrown as StorageError (into_storage_error with `location`), cell stays empty;
  // - ValueLengthMismatch, DirectoryBusy, Io and other HybridCache errors: nullptr for this
  //   call, cell stays empty so the next call tries again.
  std::shared_ptr<ImmutableRangeCache> get(const std::string& location);
  bool settled() const;

 private:
  Settings settings_;
  mutable std::mutex mutex_;
  bool settled_ = false;
  std::shared_ptr<ImmutableRangeCache> cache_;
};

}  // namespace zelkra::storage
