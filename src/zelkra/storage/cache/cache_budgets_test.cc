/*
 * Checks how a table of environment strings becomes cache budgets, from the single-value parsers
 * up to the fitting pass. The cases build their lookup with core::env_from_map, so the process's
 * real environment and the once-computed global value play no part. Several assert that the
 * budgets add up to the total to the byte. The expected numbers depend on the default requests and
 * the field order, so a change to either moves them.
 */
#include "zelkra/storage/cache/cache_budgets.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace zelkra::storage {
namespace {

using Env = std::map<std::string, std::string>;
using cache::kMiB;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

CacheBudgets budgets(Env env) { return CacheBudgets::from_env(core::env_from_map(std::move(env))); }

uint64_t budget_sum(const CacheBudgets& b) {
  unsigned __int128 sum = 0;
  for (size_t i = 0; i < CacheBudgets::kBudgetCount; ++i) sum += b.budget(i);
  return static_cast<uint64_t>(sum);
}

TEST(CacheBudgets, FitHandsTheRoundingShortfallOutInFieldOrder) {
  CacheBudgets requested;
  requested.sst = 5;
  requested.decoded_node_rg = 5;
  requested.property_sidecar = 10;
  // The requests sum to 20. 5 * 7 / 20 rounds down to 1 twice and 10 * 7 / 20 to 3, which makes 5;
  // the missing 2 bytes go to the first two fields, giving 2, 2, 3.
  const CacheBudgets fitted = CacheBudgets::fit_to_total(requested, 7);
  EXPECT_EQ(fitted.total, 7u);
  EXPECT_EQ(fitted.sst, 2u);
  EXPECT_EQ(fitted.decoded_node_rg, 2u);
  EXPECT_EQ(fitted.property_sidecar, 3u);

  // A sum within the total is kept; a total of 0 zeroes everything.
  EXPECT_EQ(CacheBudgets::fit_to_total(requested, 100).property_sidecar, 10u);
  const CacheBudgets zero = CacheBudgets::fit_to_total(requested, 0);
  EXPECT_EQ(budget_sum(zero), 0u);
}

TEST(CacheBudgets, DefaultsFillOneGibExactlyWithTheTwoSpareBytesFirst) {
  const CacheBudgets b = budgets({});
  EXPECT_EQ(b.total, 1ull << 30);
  EXPECT_EQ(b.adjacency, 0u);  // switch off by default
  EXPECT_EQ(budget_sum(b), 1ull << 30);
  // Requests: 256, 256, 512, 64, 256, 256, 64, 1024, 32 MiB, RAM 64 MiB, node 256 MiB.
  const unsigned __int128 sum =
      (256 + 256 + 512 + 64 + 256 + 256 + 64 + 1024 + 32 + 64 + 256) * kMiB;
  // The requests come to 3040 MiB, so a 256 MiB request shrinks to about 86.2 MiB. Rounding the
  // eleven shares down loses two bytes in sum, which is why the first two fields below carry a +
  // 1.
  auto share = [&](uint64_t request) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(request) * (1ull << 30) / sum);
  };
  EXPECT_EQ(b.sst, share(256 * kMiB) + 1);
  EXPECT_EQ(b.decoded_node_rg, share(256 * kMiB) + 1);
  EXPECT_EQ(b.property_sidecar, share(512 * kMiB));
  EXPECT_EQ(b.ram_page_cache, share(64 * kMiB));
}

TEST(CacheBudgets, SwitchesGateTheirBudgets) {
  const CacheBudgets zero_total = budgets({{"ZELKRA_CACHE_MAX_BYTES", "0"}});
  EXPECT_EQ(zero_total, CacheBudgets{});

  // With the switches at their defaults the requests exceed the total and the node cache is cut to
  // about a third; with these caches off the rest fits and its requests come through unchanged.
  const CacheBudgets sst_off = budgets({{"ZELKRA_SST_CACHE", "0"}});
  EXPECT_EQ(sst_off.sst + sst_off.search_index + sst_off.cache_path_registry, 0u);
  EXPECT_EQ(sst_off.node_cache, 256 * kMiB);  // within the total, unscaled
  EXPECT_EQ(sst_off.ram_page_cache, 64 * kMiB);

  EXPECT_GT(budgets({{"ZELKRA_SST_CACHE", " 0"}}).sst, 0u);
  EXPECT_EQ(budgets({{"ZELKRA_NODE_CACHE", "0"}}).node_cache, 0u);

  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{" Yes ", true}, Case{"1", true}, Case{"TRUE", true}, Case{"2", false},
                        Case{"enabled", false}, Case{"\xff", false}}) {
    const Env env = {{"ZELKRA_ADJACENCY", c.value}, {"ZELKRA_CACHE_MAX_BYTES", "1"}};
    EXPECT_EQ(cache::adjacency_enabled(core::env_from_map(env)), c.on) << c.value;
  }
  const CacheBudgets adjacency = budgets({{"ZELKRA_ADJACENCY", "on"}, {"ZELKRA_SST_CACHE", "0"}});
  EXPECT_EQ(adjacency.adjacency, 512 * kMiB);
}

TEST(CacheBudgets, MibAndByteRules) {
  struct Case {
    const char* value;
    uint64_t bloom;
  };
  // The default of 64 differs from the 32 in the table, so a row shows whether its text was read
  // or rejected. 2^44 MiB is 2^64 bytes, one more than fits; one MiB less is 2^64 - 2^20 and is
  // still exact.
  const Case cases[] = {
      {" 32", 64 * kMiB},  // the MiB rule does not trim
      {"+32", 32 * kMiB},
      {"-1", 64 * kMiB},
      {"", 64 * kMiB},
      {"+", 64 * kMiB},
      {"32MiB", 64 * kMiB},
      {"17592186044416", kMax},  // 2^44 MiB saturates
      {"17592186044415", 17592186044415ull * kMiB},
      {"99999999999999999999", 64 * kMiB},  // overflow: default
  };
  for (const Case& c : cases) {
    const auto env = core::env_from_map({{"X", c.value}});
    EXPECT_EQ(cache::budget_mib_from_env(env, "X", 64), c.bloom) << c.value;
  }

  using State = cache::EnvU64::State;
  struct ByteCase {
    const char* value;
    bool empty_is_unset;
    State state;
    uint64_t parsed;
  };
  // White space is trimmed before the empty check, so two spaces count as empty, and the flag then
  // decides between Unset and Invalid.
  const ByteCase byte_cases[] = {
      {" +42\t", false, State::Value, 42},
      {"", true, State::Unset, 0},
      {"  ", false, State::Invalid, 0},
      {"-0", true, State::Invalid, 0},
      {"18446744073709551615", true, State::Value, kMax},
      {"18446744073709551616", true, State::Invalid, 0},
      {"\xc3", true, State::Invalid, 0},
  };
  for (const ByteCase& c : byte_cases) {
    const auto env = core::env_from_map({{"X", c.value}});
    const cache::EnvU64 r = cache::parse_env_u64(env, "X", c.empty_is_unset);
    EXPECT_EQ(r.state, c.state) << c.value;
    EXPECT_EQ(r.value, c.parsed) << c.value;
  }
  EXPECT_EQ(cache::parse_env_u64(core::env_from_map({}), "X", false).state, State::Unset);
  // A malformed total falls back to 1 GiB.
  EXPECT_EQ(budgets({{"ZELKRA_CACHE_MAX_BYTES", "lots"}}).total, 1ull << 30);
}

TEST(CacheBudgets, SaturatedRequestsStillFitTheTotal) {
  // This request saturates at 2^64 - 1, so a 64-bit sum of the requests would wrap; the exact 1
  // GiB result needs wider arithmetic in the fitting pass.
  const CacheBudgets b = budgets({{"ZELKRA_SST_CACHE_BUDGET_MIB", "17592186044416"}});
  EXPECT_EQ(budget_sum(b), 1ull << 30);
  EXPECT_GT(b.sst, 1ull << 29);
}

TEST(CacheBudgets, SearchIndexReservationIsTakenOffTheTopFirst) {
  // 5000000000 is above 2^30, so the reservation is cut to the total and nothing is left to share.
  const CacheBudgets all = budgets({{"ZELKRA_SEARCH_INDEX_CACHE_MAX_BYTES", "5000000000"}});
  EXPECT_EQ(all.total, 1ull << 30);
  EXPECT_EQ(all.search_index, 1ull << 30);
  EXPECT_EQ(budget_sum(all), 1ull << 30);  // every other budget is 0

  const CacheBudgets part = budgets({{"ZELKRA_SEARCH_INDEX_CACHE_MAX_BYTES", "100"}});
  EXPECT_EQ(part.search_index, 100u);
  EXPECT_EQ(budget_sum(part), 1ull << 30);

  // Without a search budget to replace, the variable is ignored.
  const CacheBudgets no_search =
      budgets({{"ZELKRA_SEARCH_INDEX_CACHE_MAX_BYTES", "100"}, {"ZELKRA_SST_CACHE", "0"}});
  EXPECT_EQ(no_search.search_index, 0u);
}

TEST(CacheBudgets, SnapshotBudgets) {
  const char* name = "ZELKRA_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES";
  auto read = [&](Env env) { return cache::snapshot_cache_budget(core::env_from_map(env), name); };
  EXPECT_EQ(read({{"ZELKRA_CACHE_MAX_BYTES", "16777216"}}), 262144u);
  EXPECT_EQ(read({}), 1048576u);
  // One byte below 64 MiB the division applies: 67108863 / 64 is 1048575, one less than the fixed
  // 1 MiB.
  EXPECT_EQ(read({{"ZELKRA_CACHE_MAX_BYTES", "67108863"}}), 67108863u / 64);
  EXPECT_EQ(read({{name, "abc"}}), 0u);
  EXPECT_EQ(read({{name, " 77 "}}), 77u);
  EXPECT_EQ(read({{name, ""}}), 0u);
}

}  // namespace
}  // namespace zelkra::storage
