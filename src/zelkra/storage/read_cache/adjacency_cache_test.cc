/*
 * Checks which settings yield an instance, that the process-wide slot keeps its first answer, and
 * that keys compare by content. The settings cases read their variables from maps, so the
 * environment of the test process does not affect them; only the slot test goes through shared().
 */
#include "zelkra/storage/read_cache/adjacency_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelkra/storage/cache/cache_budgets.h"

namespace zelkra::storage {
namespace {

// The instance the process would create under these variables.
std::shared_ptr<AdjacencyCache> InstanceUnder(std::map<std::string, std::string> variables) {
  const core::EnvLookup env = core::env_from_map(std::move(variables));
  return AdjacencyCache::for_settings(cache::adjacency_enabled(env),
                                      CacheBudgets::from_env(env).adjacency);
}

TEST(AdjacencyCache, ExistsOnlyWithTheSwitchOnAndABudget) {
  // Spellings outside the accepted words, such as "enabled", leave the switch off. The last two
  // cases turn it on and still get no instance, because their variables bring the adjacency budget
  // to 0.
  const struct {
    std::map<std::string, std::string> variables;
    bool exists;
  } cases[] = {
      {{}, false},
      {{{"ZELKRA_ADJACENCY", "0"}}, false},
      {{{"ZELKRA_ADJACENCY", "off"}}, false},
      {{{"ZELKRA_ADJACENCY", "enabled"}}, false},
      {{{"ZELKRA_ADJACENCY", "1"}}, true},
      {{{"ZELKRA_ADJACENCY", "TRUE"}}, true},
      {{{"ZELKRA_ADJACENCY", "Yes"}}, true},
      {{{"ZELKRA_ADJACENCY", "on"}, {"ZELKRA_ADJACENCY_BUDGET_MIB", "0"}}, false},
      {{{"ZELKRA_ADJACENCY", "on"}, {"ZELKRA_CACHE_MAX_BYTES", "0"}}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.variables) name += k + "=" + v + " ";
    SCOPED_TRACE(name);
    const std::shared_ptr<AdjacencyCache> instance = InstanceUnder(c.variables);
    ASSERT_EQ(instance != nullptr, c.exists);
    if (!instance) continue;
    // The expected budget is computed from the same variables, so no default size is written down
    // here.
    EXPECT_EQ(instance->budget_bytes(),
              CacheBudgets::from_env(core::env_from_map(c.variables)).adjacency);
    EXPECT_EQ(instance->bytes_in_use(), 0u);
    EXPECT_EQ(instance->entry_count(), 0u);
    EXPECT_EQ(instance->stats()->hits + instance->stats()->misses + instance->stats()->builds +
                  instance->stats()->evictions,
              0u);
  }
}

TEST(AdjacencyCache, TheProcessWideSlotIsDecidedOnce) {
  // Two null results are equal too, so this holds whether or not the environment turns the cache
  // on.
  EXPECT_EQ(AdjacencyCache::shared().get(), AdjacencyCache::shared().get());
}

TEST(AdjacencyCache, KeysOfEqualSnapshotsMatchWhateverTheirRootCopies) {
  const AdjacencyKey a{"KNOWS", std::make_shared<const std::string>("ns"), 3,
                       AdjacencyDirection::Outgoing};
  AdjacencyKey b = a;
  // A second string object with the same text gets past the pointer comparison to the text itself.
  // The hashes must agree as well, or equal keys could miss each other in the map.
  b.root = std::make_shared<const std::string>("ns");
  EXPECT_EQ(a, b);
  const core::KeyedHash hash;
  EXPECT_EQ(hash(a), hash(b));
  b.direction = AdjacencyDirection::Incoming;
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace zelkra::storage
