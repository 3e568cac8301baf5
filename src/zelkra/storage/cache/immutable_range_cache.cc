/*
 * Sets up the process-wide cache of byte ranges from its configuration and decides which ranges
 * are worth keeping. global() forwards to one RangeCacheCell, whose get() reads the settings,
 * calls build() and keeps the result. build() validates, sizes the memory tier and, when a disk
 * tier is configured, locks the directory before opening the engine; the lock is released only
 * after the cache is gone.
 */
#include "zelkra/storage/cache/immutable_range_cache.h"

#include <arrow/buffer.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/storage/cache/hybrid_cache_error.h"
#include "zelkra/storage/cache/range_cache_error.h"

namespace zelkra::storage {
namespace {

using core::kU64Max;

using core::saturating_sub;

// Divides usable memory by the weight of the largest entry and clamps to 1..8, so that an equal
// share still holds one such entry. With 100 MiB usable and a largest weight of 30 MiB that gives
// 3 shards; with 1 GiB the quotient 34 becomes 8. The lower bound of 1 on per_shard prevents
// division by zero.
size_t shard_count_for(const RangeCacheConfig& c) {
  const uint64_t usable = c.usable_memory();
  if (saturating_sub(c.ram_budget_bytes, c.write_buffer_reservation()) <= c.index_estimate())
    return 1;
  const uint64_t largest = saturating_weight(c.max_entry_bytes, kRangeCacheEntryKeyBytes);
  const uint64_t per_shard = std::max<uint64_t>(1, std::min(usable, largest));
  return static_cast<size_t>(std::clamp<uint64_t>(usable / per_shard, 1, 8));
}

}  // namespace

// Closing the descriptor is what releases the lock, which belongs to the open file and not to the
// process.
CacheDirLock::~CacheDirLock() { ::close(fd_); }

std::unique_ptr<CacheDirLock> acquire_cache_dir_lock(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / kRangeCacheLockFileName;
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and, with it, the
  // lock.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw RangeCacheError::io(core::IoError::from_errno(errno, file.string()));
  // An open-file-description lock: it also excludes other opens of the file in this process.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // through the largest possible offset
  // Does not wait: a conflicting lock makes the call fail at once. Linux requires l_pid to be zero
  // here, which the {} above ensures.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    throw RangeCacheError::directory_busy(directory.string(), core::IoError::from_errno(code));
  }
  return std::make_unique<CacheDirLock>(fd);
}

ImmutableRangeCache::ImmutableRangeCache(RangeCacheConfig config,
                                         std::unique_ptr<HybridCache> cache,
                                         std::unique_ptr<CacheDirLock> lock)
    : config_(std::move(config)), cache_(std::move(cache)), lock_(std::move(lock)) {}

ImmutableRangeCache::~ImmutableRangeCache() {
  cache_.reset();  // flushes the disk tier while the directory is still locked
  lock_.reset();
}

std::shared_ptr<ImmutableRangeCache> ImmutableRangeCache::build(RangeCacheConfig config) {
  config.validate();
  if (config.has_disk_tier()) {
    // The block size is rounded up and the capacity down, so the file stays within the configured
    // capacity. With an alignment of 4096, a block size of 5000 becomes 8192 and a capacity of
    // 10,000 becomes 8192.
    config.block_bytes = (config.block_bytes + kRangeCacheAlignment - 1) / kRangeCacheAlignment *
                         kRangeCacheAlignment;  // validate() proved this cannot overflow
    config.disk_capacity_bytes -= config.disk_capacity_bytes % kRangeCacheAlignment;
  }
  const uint64_t usable = config.usable_memory();
  const uint64_t max_entry = config.max_entry_bytes;

  HybridCache::Options options;
  options.memory.capacity = usable == 0 ? 1 : usable;
  options.memory.shards = shard_count_for(config);
  options.memory.weigher = [](const std::string& key, const Bytes& value) {
    return saturating_weight(key.size(), static_cast<uint64_t>(value->size()));
  };
  // The value alone is held against max_entry, the weight with the key against usable. With usable
  // at 0 the capacity above is 1, and this test refuses every entry. The limits are captured by
  // value because the lambda outlives this call.
  options.memory.admission = [usable, max_entry](const std::string&, const Bytes& value,
                                                 uint64_t weight) {
    return usable != 0 && static_cast<uint64_t>(value->size()) <= max_entry && weight <= usable;
  };
  if (!config.has_disk_tier()) {
    return std::shared_ptr<ImmutableRangeCache>(new ImmutableRangeCache(
        std::move(config), std::make_unique<HybridCache>(std::move(options)), nullptr));
  }

  options.name = kRangeCacheDiskName;
  const std::filesystem::path directory(*config.nvme_path);
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) throw RangeCacheError::io(core::IoError::from_errno(ec.value(), directory.string()));
  // Taken before the engine opens, so that no other holder of this lock is using the data file
  // during recovery or writing.
  std::unique_ptr<CacheDirLock> lock = acquire_cache_dir_lock(directory);
  DiskBlockEngine::Options disk;
  disk.directory = directory;
  disk.capacity_bytes = config.disk_capacity_bytes;
  disk.block_bytes = config.block_bytes;
  disk.write_buffer_bytes = config.write_buffer_bytes;
  disk.namespace_ = config.namespace_;
  try {
    options.disk = DiskBlockEngine::open(std::move(disk));
  } catch (const core::IoError& e) {
    throw RangeCacheError::hybrid_cache(std::make_exception_ptr(HybridCacheError::io(e)));
  }  // the lock closes on the way out
  return std::shared_ptr<ImmutableRangeCache>(new ImmutableRangeCache(
      std::move(config), std::make_unique<HybridCache>(std::move(options)), std::move(lock)));
}

// Expects start <= end, as the subtraction is unsigned. With a disk tier, ranges shorter than
// page_bytes are left out: at 4096, a length of 4095 is refused and 4096 accepted. Without one,
// the range plus its key must fit usable memory.
bool ImmutableRangeCache::should_cache(const RangeCacheKey& key) const {
  const uint64_t length = key.end - key.start;
  if (length == 0 || length > config_.max_entry_bytes) return false;
  if (config_.has_disk_tier()) return length >= config_.page_bytes;
  return saturating_weight(length, kRangeCacheEntryKeyBytes) <= config_.usable_memory();
}

// The mutex is held through build(), so concurrent first callers wait and share one cache. Only
// success or absent settings settle the cell; after an exception the next call reads the settings
// again.
std::shared_ptr<ImmutableRangeCache> RangeCacheCell::get(const std::string& location) {
  std::lock_guard lock(mutex_);
  if (settled_) return cache_;
  try {
    std::optional<RangeCacheConfig> config = settings_();
    if (!config) {
      // cache_ is still null, so later calls return null without asking for settings again.
      settled_ = true;
      return nullptr;
    }
    cache_ = ImmutableRangeCache::build(std::move(*config));
    settled_ = true;
    return cache_;
  } catch (const RangeCacheError& e) {
    if (!e.is_cache_fault()) throw e.into_storage_error(location);
    return nullptr;  // run without the cache this time; the next open tries again
  }
}

bool RangeCacheCell::settled() const {
  std::lock_guard lock(mutex_);
  return settled_;
}

std::shared_ptr<ImmutableRangeCache> ImmutableRangeCache::global(const std::string& location) {
  // Never deleted, so a cache kept by the cell is not destroyed at process exit. location does not
  // select a cache; it only goes into the error get() may throw.
  static RangeCacheCell* cell =
      new RangeCacheCell([] { return RangeCacheConfig::from_process_env(); });
  return cell->get(location);
}

}  // namespace zelkra::storage
