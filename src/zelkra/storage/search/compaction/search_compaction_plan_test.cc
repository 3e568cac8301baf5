/*
 * Table-driven checks of two steps: turning environment variables into settings, and turning a
 * manifest plus settings into plans. The settings test goes through `SearchEnv`, which gives each
 * case a cleared set of variables. The planner tests build their manifest from a fixture with a
 * chosen number of delta segments and then compare the whole plan or the exact error text. The
 * environment is shared by the process, so cases run one after another inside the guard's scope.
 */
#include "zelkra/storage/search/compaction/search_compaction_plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

// Both the constructor and the destructor clear by this list, so a variable left out of it could
// carry a value from the surrounding shell or from an earlier case into the next one.
const char* const kSearchVariables[] = {
    "ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "ZELKRA_SEARCH_LSM_COMPACT_SEGMENTS",
    "ZELKRA_SEARCH_LSM_BASE_COMPACT_BYTES", "ZELKRA_SEARCH_LSM_BASE_STALE_PERCENT",
    "ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION"};

// Sets the variables of one case for its scope and clears the rest.
class SearchEnv {
 public:
  // Clearing comes before setting, so a case with an empty map sees pure defaults even if the
  // process was started with some of these variables set.
  explicit SearchEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : kSearchVariables) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The variables are unset, not restored: values the process started with are gone after the
  // first case.
  ~SearchEnv() {
    for (const char* name : kSearchVariables) ::unsetenv(name);
  }
};

TEST(SearchCompactionSettings, ReadFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<SearchLsmSettings> settings;  // none: the error below
    std::string error;
  };
  // 8 * 1024^3 = 8589934592, the default of `base_compact_bytes`.
  const uint64_t gib8 = 8589934592ull;
  // With only the cap set, the expected compact count is the cap minus two: 8 gives 6, 12 gives
  // 10, and 100 is first lowered to 32 and gives 30. A cap of 3 would give 1, so the lower bound
  // of 2 applies. A compact count of 20 is lowered to the cap of 8. Values that are too low are
  // refused instead of raised, as the row with a cap of 1 shows.
  const Case cases[] = {
      {{}, SearchLsmSettings{6, 8, gib8, 800, false}, ""},
      {{{"ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "3"}}, SearchLsmSettings{2, 3, gib8, 800, false}, ""},
      {{{"ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "100"}},
       SearchLsmSettings{30, 32, gib8, 800, false},
       ""},
      {{{"ZELKRA_SEARCH_LSM_MAX_SEGMENTS", " +12 "}},
       SearchLsmSettings{10, 12, gib8, 800, false},
       ""},
      {{{"ZELKRA_SEARCH_LSM_COMPACT_SEGMENTS", "20"}},
       SearchLsmSettings{8, 8, gib8, 800, false},
       ""},
      {{{"ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", "TRUE"}},
       SearchLsmSettings{6, 8, gib8, 800, true},
       ""},
      {{{"ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", "On"}},
       SearchLsmSettings{6, 8, gib8, 800, true},
       ""},
      {{{"ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "1"}},
       std::nullopt,
       "precondition failed: ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be at least 2"},
      {{{"ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "-5"}},
       std::nullopt,
       "precondition failed: ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid "
       "digit found in string"},
      {{{"ZELKRA_SEARCH_LSM_BASE_COMPACT_BYTES", "0"}},
       std::nullopt,
       "precondition failed: ZELKRA_SEARCH_LSM_BASE_COMPACT_BYTES must be greater than zero"},
      {{{"ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION", "y"}},
       std::nullopt,
       "precondition failed: ZELKRA_SEARCH_LSM_FORCE_BASE_COMPACTION must be one of 1/0, "
       "true/false, yes/no, or on/off"},
      // The first malformed variable in reading order is the one reported.
      {{{"ZELKRA_SEARCH_LSM_MAX_SEGMENTS", "x"}, {"ZELKRA_SEARCH_LSM_COMPACT_SEGMENTS", "1"}},
       std::nullopt,
       "precondition failed: ZELKRA_SEARCH_LSM_MAX_SEGMENTS must be an exact integer: invalid "
       "digit found in string"},
  };
  for (const Case& c : cases) {
    SearchEnv env(c.env);
    if (c.settings) {
      EXPECT_EQ(SearchLsmSettings::from_env(), *c.settings) << c.env.size();
    } else {
      EXPECT_THROW_MESSAGE(SearchLsmSettings::from_env(), StorageError, c.error);
    }
  }
}

TEST(SearchCompactionPlan, ChoosesTheFormByCountsAndCap) {
  // The planner refuses an invalid catalog, so a broken fixture would otherwise show up as
  // confusing planner errors in the cases below.
  ASSERT_EQ(search::validate_catalog(testing::text_index_with_deltas(8)), std::nullopt);
  struct Case {
    const char* name;
    uint32_t segments;
    SearchLsmSettings settings;
    std::optional<SearchLsmSelection> selection;
    uint64_t first_selected;
    std::vector<catalog::SearchEventRange> owned;
  };
  const SearchLsmSettings defaults;
  SearchLsmSettings forced;
  forced.force_base_compaction = true;
  SearchLsmSettings small_bytes;
  // Five deltas are fewer than the six needed for a run and give no plan under the defaults, so
  // only this lowered byte limit can produce the base in the last case.
  small_bytes.base_compact_bytes = 500;
  // A run replaces six segments by one. Eight segments become 8 - 6 + 1 = 3, so a run starting at
  // position 8 - 6 = 2 is enough. Thirteen become 13 - 6 + 1 = 8, which is still the cap of 8, so
  // the whole index is rebuilt. Each fixture segment owns one event, hence positions 2 to 7 own
  // the range {2, 8}.
  const Case cases[] = {
      {"five deltas, compact six", 5, defaults, std::nullopt, 0, {}},
      {"eight deltas: a run of the newest six",
       8,
       defaults,
       SearchLsmSelection::DeltaRun,
       2,
       {{2, 8}}},
      {"thirteen segments cannot get below the cap",
       13,
       defaults,
       SearchLsmSelection::BasePrefix,
       0,
       {{0, 13}}},
      {"forced base", 2, forced, SearchLsmSelection::BasePrefix, 0, {{0, 2}}},
      {"delta bytes reach the base size",
       5,
       small_bytes,
       SearchLsmSelection::BasePrefix,
       0,
       {{0, 5}}},
  };
  for (const Case& c : cases) {
    const catalog::Manifest m = testing::text_index_with_deltas(c.segments);
    const auto plans = plan_search_compaction(m, c.settings);
    // The fixture has a single index, so there is one plan or none; the assert also guards the
    // access to `plans[0]`.
    ASSERT_EQ(plans.size(), c.selection ? 1u : 0u) << c.name;
    if (!c.selection) continue;
    const PhysicalSearchLsmPlan& plan = plans[0];
    EXPECT_EQ(plan.selection, *c.selection) << c.name;
    EXPECT_EQ(plan.first_selected, c.first_selected) << c.name;
    // Both forms select up to the newest segment, so the count is what remains after
    // `first_selected`: 8 - 2 = 6 for the run, all 13 for the base.
    EXPECT_EQ(plan.descriptors.size(), c.segments - c.first_selected) << c.name;
    EXPECT_EQ(plan.descriptors.front().id, m.search_lsm[0].segments[c.first_selected].sst_id)
        << c.name;
    EXPECT_EQ(plan.owned_event_ranges, c.owned) << c.name;
    EXPECT_EQ(plan.hard_cap, c.settings.max_segments) << c.name;
    EXPECT_EQ(plan.state, m.search_lsm[0]) << c.name;
  }
}

TEST(SearchCompactionPlan, RefusesBadSettingsAndStates) {
  struct Case {
    const char* name;
    std::function<void(catalog::Manifest&, SearchLsmSettings&)> change;
    std::string message;  // empty: no plan and no error
  };
  // Eight deltas under default settings give a run, so each result here comes from the one change
  // made. The planner refuses a cap of 33, whereas `from_env` lowers too large a cap to 32. A
  // building state is no error; it is just left out of the plans.
  const Case cases[] = {
      {"compact above the cap", [](auto&, auto& s) { s.compact_segments = 9; },
       "precondition failed: Search-LSM compaction policy has invalid segment bounds"},
      {"cap above 32", [](auto&, auto& s) { s.max_segments = 33; },
       "precondition failed: Search-LSM compaction policy has invalid segment bounds"},
      {"zero stale percent", [](auto&, auto& s) { s.base_stale_percent = 0; },
       "precondition failed: Search-LSM compaction policy has invalid segment bounds"},
      {"invalid catalog", [](auto& m, auto&) { m.search_lsm[0].generation_id = {}; },
       "precondition failed: cannot plan physical Search-LSM compaction from invalid state: "
       "search LSM invariant 1 failed for 'docs': generation UUID is nil"},
      {"building state",
       [](auto& m, auto&) { m.search_lsm[0].status = catalog::SearchLsmStatus::Building; }, ""},
  };
  for (const Case& c : cases) {
    catalog::Manifest m = testing::text_index_with_deltas(8);
    SearchLsmSettings settings;
    c.change(m, settings);
    if (c.message.empty()) {
      EXPECT_TRUE(plan_search_compaction(m, settings).empty()) << c.name;
    } else {
      EXPECT_THROW_MESSAGE(plan_search_compaction(m, settings), StorageError, c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
