/*
 * Builds and checks the settings of the range cache, which has a RAM tier and an optional NVMe
 * tier. from_env reads the variables, fills gaps with defaults derived from the RAM budget, and
 * passes the finished object to validate, which throws a configuration error at the first broken
 * rule. An empty optional means that the process runs without a range cache, which is not an
 * error. The size calculations saturate instead of wrapping, so an absurd setting looks too large
 * rather than small.
 */
#include "zelkra/storage/cache/range_cache_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/cache/cache_budgets.h"
#include "zelkra/storage/cache/range_cache_error.h"

namespace zelkra::storage {
namespace {

using core::kU64Max;
constexpr uint64_t kDefaultMaxEntryBytes = 4 * cache::kMiB;
constexpr uint64_t kDefaultPageBytes = 256 * 1024;
// The default block has room for the default 4 MiB entry, since validate needs a block to hold the
// largest entry plus headroom.
constexpr uint64_t kDefaultBlockBytes = 16 * cache::kMiB;
constexpr uint64_t kMaxDefaultWriteBuffer = 16 * cache::kMiB;

// Being noreturn, it lets callers go on after a failed check without a return of their own, as
// optional_bytes does before it uses the parsed value.
[[noreturn]] void fail(std::string message) {
  throw RangeCacheError::configuration(std::move(message));
}

// A variable that is unset and one that holds only whitespace both count as not given, so the
// caller's default applies. Text that is not valid UTF-8 throws instead.
std::optional<std::string> optional_text(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> raw = env(name);
  if (!raw) return std::nullopt;
  if (!core::is_valid_utf8(*raw)) fail(fmt::format("{} is not valid UTF-8", name));
  const std::string_view trimmed = core::trim_unicode_whitespace(*raw);
  if (trimmed.empty()) return std::nullopt;
  // Copies the text, because the trimmed view points into raw, which ends with this function.
  return std::string(trimmed);
}

// Malformed numbers throw and do not fall back to a default. An explicit 0 is a value, so value_or
// keeps it and leaves the verdict to later checks.
std::optional<uint64_t> optional_bytes(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> text = optional_text(env, name);
  if (!text) return std::nullopt;
  const cache::ParsedU64 parsed = cache::parse_u64_decimal(*text);
  if (!parsed.value) fail(fmt::format("{} must be an exact byte count: {}", name, parsed.reason));
  return parsed.value;
}

using core::saturating_sub;

}  // namespace

// Saturates on overflow, so the result can only look too big for the RAM budget.
uint64_t RangeCacheConfig::write_buffer_reservation() const noexcept {
  uint64_t r;
  return __builtin_mul_overflow(write_buffer_bytes, kRangeCacheWriteBuffers, &r) ? kU64Max : r;
}

uint64_t RangeCacheConfig::index_estimate() const noexcept {
  // Returns before the division when the page size is zero, as it may be in a configuration that
  // was not validated.
  if (!has_disk_tier() || disk_capacity_bytes == 0 || page_bytes == 0) return 0;
  // Counts a partly filled last page as a full one: 1000000 bytes in 4096-byte pages are 244 whole
  // pages and 576 bytes, so 245.
  const uint64_t pages = disk_capacity_bytes / page_bytes + (disk_capacity_bytes % page_bytes != 0);
  uint64_t r;
  if (__builtin_mul_overflow(pages, kRangeCacheIndexBytesPerPage, &r)) return kU64Max;
  if (__builtin_add_overflow(r, kRangeCacheIndexBaseBytes, &r)) return kU64Max;
  return r;
}

// What remains of the RAM budget after the write buffers and the index, stopping at zero: a budget
// of 100 with 60 and 50 reserved gives 0.
uint64_t RangeCacheConfig::usable_memory() const noexcept {
  return saturating_sub(saturating_sub(ram_budget_bytes, write_buffer_reservation()),
                        index_estimate());
}

void RangeCacheConfig::validate() const {
  if (ram_budget_bytes == 0) fail("range cache RAM budget must be non-zero");
  if (max_entry_bytes == 0) fail("range cache max entry bytes must be non-zero");
  if (page_bytes < kRangeCacheAlignment)
    fail(fmt::format("range cache page bytes must be at least {}", kRangeCacheAlignment));
  if (page_bytes % kRangeCacheAlignment != 0)
    fail(fmt::format("range cache page bytes must be aligned to {}", kRangeCacheAlignment));
  if (max_entry_bytes < page_bytes)
    fail(fmt::format("range cache page size {} exceeds max entry {}", page_bytes, max_entry_bytes));
  if (namespace_.empty()) fail("range cache namespace must not be empty");
  if (namespace_.size() > kRangeCacheMaxNamespaceBytes)
    fail("range cache namespace must be at most 1024 bytes");

  // Without a disk path, leftover disk settings are refused rather than ignored, and the function
  // returns before the NVMe rules, which would reject the zero sizes.
  if (!has_disk_tier()) {
    if (disk_capacity_bytes != 0 || block_bytes != 0 || write_buffer_bytes != 0)
      fail("memory-only range cache must have zero disk capacity, block size, and write buffer");
    if (ram_budget_bytes < max_entry_bytes)
      fail(fmt::format("memory-only max entry {} exceeds RAM budget {}", max_entry_bytes,
                       ram_budget_bytes));
    return;
  }

  if (nvme_path->empty()) fail("NVMe cache path must not be empty");
  if (disk_capacity_bytes < kRangeCacheAlignment)
    fail(fmt::format("NVMe cache capacity must be at least {} bytes", kRangeCacheAlignment));
  if (block_bytes < kRangeCacheAlignment)
    fail(fmt::format("NVMe cache block size must be at least {} bytes", kRangeCacheAlignment));
  uint64_t aligned_block;
  // Rounds the block up to the alignment. If that were 4096, a block of 10000 would become 14095,
  // then lose the remainder 1807 and end at 12288.
  if (__builtin_add_overflow(block_bytes, kRangeCacheAlignment - 1, &aligned_block))
    fail("alignment calculation overflow");
  aligned_block -= aligned_block % kRangeCacheAlignment;
  // Checks by division first, so that the product in the capacity check below cannot wrap.
  if (aligned_block > kU64Max / kRangeCacheMinBlocks) fail("NVMe block-size calculation overflow");
  if (disk_capacity_bytes < kRangeCacheMinBlocks * aligned_block)
    fail(fmt::format("NVMe cache capacity {} must hold at least eight blocks ({})",
                     disk_capacity_bytes, kRangeCacheMinBlocks * aligned_block));
  // Guards the sum in the next check in the same way.
  if (max_entry_bytes > kU64Max - kRangeCacheEntryHeadroom)
    fail("range cache max-entry calculation overflow");
  if (aligned_block < max_entry_bytes + kRangeCacheEntryHeadroom)
    fail(fmt::format("max entry {} plus serialization headroom exceeds NVMe block size {}",
                     max_entry_bytes, aligned_block));
  if (write_buffer_bytes < kRangeCacheAlignment)
    fail(fmt::format("NVMe write buffer must be at least {} bytes", kRangeCacheAlignment));
  if (write_buffer_bytes % kRangeCacheAlignment != 0)
    fail(fmt::format("NVMe write buffer must be aligned to {}", kRangeCacheAlignment));
  const uint64_t reservation = write_buffer_reservation();
  const uint64_t index = index_estimate();
  uint64_t total;
  // The reservation saturates and so cannot itself report an overflow; the division tests the
  // original input instead.
  if (write_buffer_bytes > kU64Max / kRangeCacheWriteBuffers ||
      __builtin_add_overflow(reservation, index, &total))
    fail("NVMe cache RAM reservation overflows usize");
  // An equal total is refused as well, so a valid disk configuration leaves usable_memory above
  // zero.
  if (total >= ram_budget_bytes)
    fail(fmt::format(
        "{}'s {} NVMe write buffers reserve {} bytes and its persistent index is "
        "estimated at {} bytes; their {}-byte total must be smaller than the "
        "range-cache RAM budget {}",
        "HybridCache", kRangeCacheWriteBuffers, reservation, index, total, ram_budget_bytes));
}

std::optional<RangeCacheConfig> RangeCacheConfig::from_env(const core::EnvLookup& env,
                                                           uint64_t ram_budget_bytes) {
  RangeCacheConfig c;
  c.ram_budget_bytes = ram_budget_bytes;
  c.nvme_path = optional_text(env, "ZELKRA_NVME_CACHE_PATH");
  c.disk_capacity_bytes = optional_bytes(env, "ZELKRA_NVME_CACHE_MAX_BYTES").value_or(0);
  // Path and capacity must come together. This is checked before the zero-RAM return, so a
  // mismatched pair is reported even when no cache would be built.
  if (!c.nvme_path) {
    if (c.disk_capacity_bytes != 0)
      fail("ZELKRA_NVME_CACHE_MAX_BYTES requires ZELKRA_NVME_CACHE_PATH");
  } else if (c.disk_capacity_bytes == 0) {
    fail("ZELKRA_NVME_CACHE_PATH requires a non-zero ZELKRA_NVME_CACHE_MAX_BYTES");
  }
  if (ram_budget_bytes == 0) return std::nullopt;  // the disk tier alone is never built

  // A memory-only entry limit is capped by the RAM budget, so 1 MiB of RAM gives a 1 MiB limit
  // instead of 4 MiB and passes validate.
  const uint64_t default_max_entry =
      c.nvme_path ? kDefaultMaxEntryBytes : std::min(ram_budget_bytes, kDefaultMaxEntryBytes);
  c.max_entry_bytes =
      optional_bytes(env, "ZELKRA_RANGE_CACHE_MAX_ENTRY_BYTES").value_or(default_max_entry);
  // The default page is rounded down to the alignment, so that a RAM budget fitted from the
  // total (any number of bytes) still gives a valid page; a budget below one aligned page
  // leaves a memory-only process without a range cache, as a zero budget does.
  uint64_t default_page = std::min(c.max_entry_bytes, kDefaultPageBytes);
  default_page -= default_page % kRangeCacheAlignment;
  const std::optional<uint64_t> page = optional_bytes(env, "ZELKRA_RANGE_CACHE_PAGE_BYTES");
  // Only a memory-only setup with no explicit page size is dropped quietly. With a disk path, the
  // zero page goes on to validate and is refused there.
  if (!page && default_page == 0 && !c.nvme_path) return std::nullopt;
  c.page_bytes = page.value_or(default_page);

  if (c.nvme_path) {
    c.block_bytes =
        optional_bytes(env, "ZELKRA_NVME_CACHE_BLOCK_BYTES").value_or(kDefaultBlockBytes);
    // RAM / 4 rounded down to the alignment, so that the default always passes the alignment
    // check (an unaligned default would make a correct configuration unusable).
    uint64_t quarter = ram_budget_bytes / 4;
    quarter -= quarter % kRangeCacheAlignment;
    // With 1 GiB of RAM the quarter is 256 MiB and the cap gives 16 MiB; with 32 MiB it is 8 MiB.
    // The inner max keeps a tiny budget from rounding down to a zero buffer.
    const uint64_t default_write_buffer = std::min(
        {kMaxDefaultWriteBuffer, ram_budget_bytes, std::max(quarter, kRangeCacheAlignment)});
    c.write_buffer_bytes =
        optional_bytes(env, "ZELKRA_NVME_CACHE_WRITE_BUFFER_BYTES").value_or(default_write_buffer);
  }

  std::optional<std::string> ns = optional_text(env, "ZELKRA_RANGE_CACHE_NAMESPACE");
  // A disk cache needs an explicit namespace, while a memory-only one gets a fixed name.
  if (!ns) {
    if (c.nvme_path)
      fail(
          "ZELKRA_RANGE_CACHE_NAMESPACE is required with ZELKRA_NVME_CACHE_PATH; use a stable "
          "deployment+bucket identity");
    ns = "memory-only";
  }
  c.namespace_ = std::move(*ns);
  // Runs last, when all fields are set, so explicit values and defaults meet the same rules.
  c.validate();
  return c;
}

std::optional<RangeCacheConfig> RangeCacheConfig::from_process_env() {
  return from_env(core::process_env(), CacheBudgets::global().ram_page_cache);
}

}  // namespace zelkra::storage
