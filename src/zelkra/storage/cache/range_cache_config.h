// RangeCacheConfig: the validated settings of the byte-range cache, read once from the
// environment when the cache is first needed.
//
//   ZELKRA_RANGE_CACHE_NAMESPACE          mixed into every entry key; required with a disk tier
//   ZELKRA_NVME_CACHE_PATH                directory of the disk tier; absent: memory-only
//   ZELKRA_NVME_CACHE_MAX_BYTES           disk tier capacity
//   ZELKRA_RANGE_CACHE_MAX_ENTRY_BYTES    largest cached range (4 MiB)
//   ZELKRA_RANGE_CACHE_PAGE_BYTES         page size of range reads (min(max entry, 256 KiB))
//   ZELKRA_NVME_CACHE_BLOCK_BYTES         disk block size (16 MiB)
//   ZELKRA_NVME_CACHE_WRITE_BUFFER_BYTES  disk write buffer (RAM / 4 rounded down to 4096,
//                                         at least 4096, at most 16 MiB and the RAM budget)
//
// The RAM budget is the ram_page_cache of CacheBudgets. Every setting error is a
// RangeCacheError::Configuration whose message names the variable or quantity at fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::storage {

inline constexpr uint64_t kRangeCacheAlignment = 4096;
inline constexpr uint64_t kRangeCacheEntryHeadroom = 4096;  // serialisation room per entry
inline constexpr uint64_t kRangeCacheMinBlocks = 8;
inline constexpr uint64_t kRangeCacheWriteBuffers = 2;
inline constexpr uint64_t kRangeCacheIndexBytesPerPage = 128;
inline constexpr uint64_t kRangeCacheIndexBaseBytes = 65536;
inline constexpr uint64_t kRangeCacheMaxNamespaceBytes = 1024;

struct RangeCacheConfig {
  std::string namespace_;
  std::optional<std::string> nvme_path;
  uint64_t ram_budget_bytes = 0;
  uint64_t disk_capacity_bytes = 0;
  uint64_t max_entry_bytes = 0;
  uint64_t page_bytes = 0;
  uint64_t block_bytes = 0;
  uint64_t write_buffer_bytes = 0;

  bool has_disk_tier() const noexcept { return nvme_path.has_value(); }

  // The settings from the environment, with `ram_budget_bytes` as the RAM budget: nullopt when
  // the process has no range cache (a RAM budget of 0). Throws RangeCacheError::Configuration.
  static std::optional<RangeCacheConfig> from_env(const core::EnvLookup& env,
                                                  uint64_t ram_budget_bytes);
  // The same with the process-wide CacheBudgets and the real environment.
  static std::optional<RangeCacheConfig> from_process_env();

  // Throws RangeCacheError::Configuration with the first failing check.
  void validate() const;

  // 2 × write buffer, saturating.
  uint64_t write_buffer_reservation() const noexcept;
  // ceil(capacity / page) × 128 + 65536 with a disk tier, saturating; else 0.
  uint64_t index_estimate() const noexcept;
  // RAM budget − write-buffer reservation − index estimate, each step stopping at 0.
  uint64_t usable_memory() const noexcept;

  friend bool operator==(const RangeCacheConfig&, const RangeCacheConfig&) = default;
};

}  // namespace zelkra::storage
