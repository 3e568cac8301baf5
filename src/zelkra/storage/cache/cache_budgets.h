// Cache budgets and switches: every cache of the storage layer is sized from ZELKRA_ variables,
// read once per process (CacheBudgets::global) and fitted into a whole-cache total.
//
// Byte-count variables are unsigned decimal integers with one optional leading "+". The budget
// readers here never fail: a malformed, negative, overflowing or non-UTF-8 value gives the
// variable's default. Every reader takes an EnvLookup so that tests can pass a table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::storage {

// Byte budgets of the process-wide caches. The field order is the order of the fitting pass.
struct CacheBudgets {
  uint64_t total = 0;                // ZELKRA_CACHE_MAX_BYTES: the whole-cache total
  uint64_t sst = 0;                  // whole-object bytes cache
  uint64_t decoded_node_rg = 0;      // decoded row groups
  uint64_t property_sidecar = 0;     // property side-cars
  uint64_t sst_metadata = 0;         // SST metadata
  uint64_t edge_stream = 0;          // edge streams
  uint64_t edge_reader = 0;          // edge readers
  uint64_t bloom_filter = 0;         // bloom side-cars
  uint64_t search_index = 0;         // text and vector segments
  uint64_t cache_path_registry = 0;  // cache path registry
  uint64_t ram_page_cache = 0;       // RAM tier of the byte-range cache
  uint64_t node_cache = 0;           // process-wide node cache
  uint64_t adjacency = 0;            // process-wide adjacency cache

  static constexpr size_t kBudgetCount = 12;  // sst .. adjacency

  // The process-wide value, computed from the real environment on first use (once, also
  // under concurrent first calls); it never changes afterwards.
  static const CacheBudgets& global();
  static CacheBudgets from_env(const core::EnvLookup& env);
  // Budgets whose sum does not exceed `total`: scaled proportionally when they exceed it, the
  // few bytes that rounding leaves handed out one at a time in field order.
  static CacheBudgets fit_to_total(const CacheBudgets& requested, uint64_t total);

  // The twelve budgets sst .. adjacency, in field order.
  uint64_t& budget(size_t i);
  uint64_t budget(size_t i) const { return const_cast<CacheBudgets*>(this)->budget(i); }

  friend bool operator==(const CacheBudgets&, const CacheBudgets&) = default;
};

namespace cache {

inline constexpr uint64_t kMiB = 1ull << 20;
inline constexpr uint64_t kDefaultTotalBytes = 1ull << 30;
inline constexpr uint64_t kDefaultRamPageCacheBytes = 64 * kMiB;

// An unsigned 64-bit decimal with one optional leading "+" and nothing else; on failure the
// reason as the integer parser states it ("cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type").
struct ParsedU64 {
  std::optional<uint64_t> value;
  const char* reason = nullptr;
};
ParsedU64 parse_u64_decimal(std::string_view text);

// The byte rule: unset; a value; or invalid (not UTF-8, malformed, or empty when
// `empty_is_unset` is false). The value is trimmed of Unicode white space first.
struct EnvU64 {
  enum class State : uint8_t { Unset, Value, Invalid };
  State state = State::Unset;
  uint64_t value = 0;
};
EnvU64 parse_env_u64(const core::EnvLookup& env, const char* name, bool empty_is_unset);

// The MiB rule: the default unless the untrimmed value is "+"? digits; values of 2^44 MiB or
// more saturate at the largest 64-bit value.
uint64_t budget_mib_from_env(const core::EnvLookup& env, const char* name, uint64_t default_mib);

// ZELKRA_CACHE_MAX_BYTES as read now (default 1 GiB).
uint64_t total_cache_budget(const core::EnvLookup& env);

// ZELKRA_ADJACENCY as read now: on for "1", "on", "yes" or "true" (trimmed, ASCII case ignored).
bool adjacency_enabled(const core::EnvLookup& env);

// A per-snapshot budget (ZELKRA_SNAPSHOT_*): unset gives 1 MiB when the total is at least
// 64 MiB, else total / 64; a malformed or non-UTF-8 value gives 0.
uint64_t snapshot_cache_budget(const core::EnvLookup& env, const char* name);

// The cache switches: off only for the exact value "0".
bool cache_switch_on(const core::EnvLookup& env, const char* name);

}  // namespace cache
}  // namespace zelkra::storage
