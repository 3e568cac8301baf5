/*
 * Turns environment variables into byte budgets for the storage caches and scales them down to fit
 * one total. from_env collects the requested sizes through the parsing helpers and hands them to
 * fit_to_total, setting a search index share aside first if one is given in bytes. The helpers
 * differ on bad input: most fall back to a default, while snapshot_cache_budget returns 0. global
 * keeps the result for the whole process.
 */
#include "zelkra/storage/cache/cache_budgets.h"

#include <algorithm>
#include <limits>

#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {
namespace {

using core::kU64Max;

using core::saturating_add;

// A number that does not parse gives the default, but an explicit 0 is kept as a real budget.
uint64_t byte_budget(const core::EnvLookup& env, const char* name, bool empty_is_unset,
                     uint64_t default_value) {
  const cache::EnvU64 parsed = cache::parse_env_u64(env, name, empty_is_unset);
  return parsed.state == cache::EnvU64::State::Value ? parsed.value : default_value;
}

}  // namespace

// Gives the fields an index so that fit_to_total can loop over them; i must be below kBudgetCount.
// The order decides which caches receive leftover bytes first. A new budget has to be added here
// and to the count, or it escapes the total.
uint64_t& CacheBudgets::budget(size_t i) {
  uint64_t* fields[kBudgetCount] = {
      &sst,         &decoded_node_rg, &property_sidecar, &sst_metadata,        &edge_stream,
      &edge_reader, &bloom_filter,    &search_index,     &cache_path_registry, &ram_page_cache,
      &node_cache,  &adjacency};
  return *fields[i];
}

namespace cache {

ParsedU64 parse_u64_decimal(std::string_view text) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {std::nullopt, "invalid digit found in string"};
  uint64_t value = 0;
  // Scanning goes on after an overflow so that a later bad character still wins: twenty nines
  // followed by x report an invalid digit, not a number that is too large.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    if (!overflow && (__builtin_mul_overflow(value, 10, &value) ||
                      __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))) {
      overflow = true;
    }
  }
  if (overflow) return {std::nullopt, "number too large to fit in target type"};
  return {value, nullptr};
}

EnvU64 parse_env_u64(const core::EnvLookup& env, const char* name, bool empty_is_unset) {
  const std::optional<std::string> raw = env(name);
  if (!raw) return {};
  if (!core::is_valid_utf8(*raw)) return {EnvU64::State::Invalid, 0};
  const std::string_view trimmed = core::trim_unicode_whitespace(*raw);
  if (trimmed.empty() && empty_is_unset) return {};
  const ParsedU64 parsed = parse_u64_decimal(trimmed);
  if (!parsed.value) return {EnvU64::State::Invalid, 0};
  return {EnvU64::State::Value, *parsed.value};
}

uint64_t budget_mib_from_env(const core::EnvLookup& env, const char* name, uint64_t default_mib) {
  const std::optional<std::string> raw = env(name);
  if (!raw || !core::is_valid_utf8(*raw)) return default_mib * kMiB;
  const ParsedU64 parsed = parse_u64_decimal(*raw);  // deliberately untrimmed
  if (!parsed.value) return default_mib * kMiB;
  // 2^44 MiB is 2^64 bytes, one more than fits, so from there on the result saturates instead of
  // wrapping.
  if (*parsed.value >= (1ull << 44)) return kU64Max;
  return *parsed.value * kMiB;
}

uint64_t total_cache_budget(const core::EnvLookup& env) {
  return byte_budget(env, "ZELKRA_CACHE_MAX_BYTES", /*empty_is_unset=*/false, kDefaultTotalBytes);
}

// Off unless the value is 1, on, yes or true; " ON " counts, since whitespace and ASCII case are
// ignored.
bool adjacency_enabled(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_ADJACENCY");
  if (!raw || !core::is_valid_utf8(*raw)) return false;
  std::string value(core::trim_unicode_whitespace(*raw));
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

// Unset means 1/64 of the total, at most 1 MiB: a total of 32 MiB gives 512 KiB. A value that is
// set but blank or malformed gives 0, not this default.
uint64_t snapshot_cache_budget(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> raw = env(name);
  if (!raw) {
    const uint64_t total = total_cache_budget(env);
    return total > 64 * kMiB - 1 ? kMiB : total / 64;
  }
  if (!core::is_valid_utf8(*raw)) return 0;
  const ParsedU64 parsed = parse_u64_decimal(core::trim_unicode_whitespace(*raw));
  return parsed.value.value_or(0);
}

// Only the exact text 0 switches a cache off; "false" or " 0" leaves it on.
bool cache_switch_on(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> raw = env(name);
  return !(raw && *raw == "0");
}

}  // namespace cache

CacheBudgets CacheBudgets::fit_to_total(const CacheBudgets& requested, uint64_t total) {
  CacheBudgets result;
  result.total = total;
  if (total == 0) return result;
  // The sum of several 64-bit budgets, and the product of budget and total below, can exceed 64
  // bits.
  unsigned __int128 sum = 0;
  for (size_t i = 0; i < kBudgetCount; ++i) sum += requested.budget(i);
  if (sum <= total) {
    result = requested;
    result.total = total;
    return result;
  }
  unsigned __int128 scaled_sum = 0;
  for (size_t i = 0; i < kBudgetCount; ++i) {
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(requested.budget(i)) * total / sum;
    result.budget(i) = static_cast<uint64_t>(scaled);
    scaled_sum += scaled;
  }
  // Fewer than twelve bytes: each floor loses less than one byte.
  uint64_t shortfall = total - static_cast<uint64_t>(scaled_sum);
  // Hands the rounding loss back one byte at a time, never above a request. Requests of 3, 3 and 4
  // with a total of 5 scale to 1, 1 and 2; the missing byte goes to the first, giving 2, 1 and 2.
  while (shortfall > 0) {
    bool grew = false;
    for (size_t i = 0; i < kBudgetCount && shortfall > 0; ++i) {
      if (result.budget(i) < requested.budget(i)) {
        ++result.budget(i);
        --shortfall;
        grew = true;
      }
    }
    if (!grew) break;
  }
  return result;
}

CacheBudgets CacheBudgets::from_env(const core::EnvLookup& env) {
  using cache::budget_mib_from_env;
  CacheBudgets b;
  const uint64_t total = cache::total_cache_budget(env);
  const bool sst_on = cache::cache_switch_on(env, "ZELKRA_SST_CACHE");
  const bool node_on = cache::cache_switch_on(env, "ZELKRA_NODE_CACHE");
  const bool adjacency_on = cache::adjacency_enabled(env);
  // With this switch off, the variables inside are not read at all; the three budgets after the
  // block do not depend on it.
  if (sst_on) {
    b.sst = budget_mib_from_env(env, "ZELKRA_SST_CACHE_BUDGET_MIB", 256);
    b.decoded_node_rg = budget_mib_from_env(env, "ZELKRA_DECODED_NODE_RG_CACHE_BUDGET_MIB", 256);
    b.property_sidecar = budget_mib_from_env(env, "ZELKRA_PROPERTY_SIDECAR_CACHE_BUDGET_MIB", 512);
    b.sst_metadata = budget_mib_from_env(env, "ZELKRA_SST_METADATA_CACHE_BUDGET_MIB", 64);
    b.edge_stream = budget_mib_from_env(env, "ZELKRA_EDGE_STREAM_CACHE_BUDGET_MIB", 256);
    b.edge_reader = budget_mib_from_env(env, "ZELKRA_EDGE_READER_CACHE_BUDGET_MIB", 256);
    b.bloom_filter = budget_mib_from_env(env, "ZELKRA_BLOOM_FILTER_CACHE_BUDGET_MIB", 64);
    const uint64_t text = budget_mib_from_env(env, "ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB", 512);
    const uint64_t vector = budget_mib_from_env(env, "ZELKRA_VECTOR_INDEX_CACHE_BUDGET_MIB", 512);
    // Both parts can already be saturated, so a plain sum could wrap.
    b.search_index = saturating_add(text, vector);
    b.cache_path_registry = budget_mib_from_env(env, "ZELKRA_CACHE_PATH_REGISTRY_BUDGET_MIB", 32);
  }
  b.ram_page_cache = byte_budget(env, "ZELKRA_RAM_PAGE_CACHE_MAX_BYTES", /*empty_is_unset=*/true,
                                 cache::kDefaultRamPageCacheBytes);
  b.node_cache = node_on ? budget_mib_from_env(env, "ZELKRA_NODE_CACHE_BUDGET_MIB", 256) : 0;
  b.adjacency = adjacency_on ? budget_mib_from_env(env, "ZELKRA_ADJACENCY_BUDGET_MIB", 512) : 0;

  const cache::EnvU64 search_max =
      cache::parse_env_u64(env, "ZELKRA_SEARCH_INDEX_CACHE_MAX_BYTES", /*empty_is_unset=*/true);
  // The reserved share is taken whole, not scaled: with a total of 1024 MiB and a maximum of 256
  // MiB, the other caches are fitted into 768 MiB. search_index is zeroed first so that it does
  // not count twice, and total is restored because the fit recorded the reduced one.
  if (search_max.state == cache::EnvU64::State::Value && total != 0 && b.search_index != 0) {
    const uint64_t reserved = std::min(total, search_max.value);
    b.search_index = 0;
    CacheBudgets fitted = fit_to_total(b, total - reserved);
    fitted.total = total;
    fitted.search_index = reserved;
    return fitted;
  }
  return fit_to_total(b, total);
}

// Computed on first use; later changes to the environment have no effect.
const CacheBudgets& CacheBudgets::global() {
  static const CacheBudgets value = from_env(core::process_env());
  return value;
}

}  // namespace zelkra::storage
