// The Search-LSM side of an install on a fixture catalog: the coverage of rewritten Nodes tables
// moves onto the output, on the catalog of install time, or the install is refused with the
// reason; a rebased barrier is a new state object that decodes to the rebased state.
#include "zelkra/storage/search/compaction/search_rewrite_install.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"
#include "zelkra/storage/search/lsm/coverage_digest.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::compaction {
namespace {

using catalog::SearchCoverage;
using catalog::SearchEventRange;
using catalog::SearchLsmState;
using core::StorageError;
using testing::fixture_uid;

// Looks the table up by the fixture's id scheme, group 1 and position `i`. A position the fixture
// lacks gives a default descriptor instead of failing here.
catalog::SstDescriptor nodes_table(const catalog::Manifest& m, uint32_t i) {
  for (const catalog::SstDescriptor& d : m.ssts) {
    if (d.id == fixture_uid(1, i)) return d;
  }
  return {};
}

// Id group 7 keeps the output apart from the fixture's tables in group 1. The commit reads only
// the id and `max_lsn` of an output, so the other fields can stay at their defaults.
catalog::SstDescriptor output_table(uint64_t max_lsn) {
  catalog::SstDescriptor d;
  d.id = fixture_uid(7, 1);
  d.kind = catalog::SstKind::Nodes;
  d.max_lsn = max_lsn;
  return d;
}

// Builds the expected entry for an output. `inputs` must be given in the order of the rewrite's
// sources, because that is the order in which the commit passes them to the digest.
SearchCoverage rewritten(core::Uuid id, uint64_t max_lsn, std::vector<SearchEventRange> ranges,
                         const std::vector<SearchCoverage>& inputs) {
  return {id, max_lsn, std::move(ranges),
          catalog::CoverageDisposition{
              catalog::LogicalRewriteDisposition{search::nodes_coverage_rewrite_digest(inputs)}}};
}

TEST(SearchRewriteInstall, CommitMovesInputCoverageOntoTheOutput) {
  const catalog::Manifest m = testing::text_index_with_deltas(4);
  const SearchLsmState captured = m.search_lsm[0];
  const std::vector<SearchCoverage>& cov = captured.coverage;
  const NodesRewrite first_two{{nodes_table(m, 0), nodes_table(m, 1)}, output_table(20)};

  struct Case {
    const char* name;
    std::vector<NodesRewrite> rewrites;
    // Changes both states in place before the commit; null means that the catalog did not move and
    // both are plain copies of the fixture.
    std::function<void(SearchLsmState& captured, SearchLsmState& current)> edit;
    // The coverage of the one rewritten state, from the captured and the current state.
    std::function<std::vector<SearchCoverage>(const SearchLsmState&, const SearchLsmState&)>
        coverage;
  };
  // Wraps a result that does not depend on the edited states. The vector is captured by value
  // because the parameter ends with the call.
  const auto fixed = [](std::vector<SearchCoverage> v) {
    return [v](const SearchLsmState&, const SearchLsmState&) { return v; };
  };
  // The middle case lists table 2 before table 1: the digest follows that order, yet the entry
  // lands in the place of table 1, the first input in the coverage. A refresh also gets a rewrite
  // entry, although its id and range stay the same. In the last case the second rewrite works on
  // the coverage the first one left behind.
  const Case cases[] = {
      // (0, 1) and (1, 2) touch and merge; the new entry takes the first input's place.
      {"two inputs",
       {first_two},
       nullptr,
       fixed({rewritten(fixture_uid(7, 1), 20, {{0, 2}}, {cov[0], cov[1]}), cov[2], cov[3]})},
      {"inputs in the middle",
       {{{nodes_table(m, 2), nodes_table(m, 1)}, output_table(30)}},
       nullptr,
       fixed({cov[0], rewritten(fixture_uid(7, 1), 30, {{1, 3}}, {cov[2], cov[1]}), cov[3]})},
      {"ranges apart stay apart, sorted",
       {first_two},
       [](SearchLsmState& c, SearchLsmState& s) {
         // The first input has the later range, so the expected {1, 4}, {5, 9} needs sorting. The
         // gap between 4 and 5 keeps the two from merging, as ranges merge only when one starts at
         // or before the other's end.
         c.coverage[0].event_ranges = {{5, 9}};
         c.coverage[1].event_ranges = {{1, 4}};
         // Both sides get the same edit; otherwise the commit would refuse the current state for
         // not extending the captured one.
         s.coverage = c.coverage;
       },
       [&](const SearchLsmState& c, const SearchLsmState&) {
         return std::vector<SearchCoverage>{
             rewritten(fixture_uid(7, 1), 20, {{1, 4}, {5, 9}}, {c.coverage[0], c.coverage[1]}),
             cov[2], cov[3]};
       }},
      {"coverage a flush appended after the capture survives in its place",
       {first_two},
       [](SearchLsmState&, SearchLsmState& s) {
         // Stands in for a flush between prepare and install: the entry goes at the end of the
         // current state only, which the append-only check accepts.
         s.coverage.push_back({fixture_uid(1, 9), 99, {{4, 5}}, {catalog::SegmentDisposition{}}});
         // The counter moves with the appended range, whose end is 5; a counter below the captured
         // one would be refused.
         s.next_event_seq = 5;
       },
       [&](const SearchLsmState&, const SearchLsmState& s) {
         // Two inputs become one entry, so the appended entry moves from the fifth place to the
         // fourth but stays last.
         return std::vector<SearchCoverage>{
             rewritten(fixture_uid(7, 1), 20, {{0, 2}}, {cov[0], cov[1]}), cov[2], cov[3],
             s.coverage.back()};
       }},
      {"an empty output drops the inputs' coverage",
       {{{nodes_table(m, 0), nodes_table(m, 1)}, std::nullopt}},
       nullptr,
       fixed({cov[2], cov[3]})},
      {"a refresh keeps the table's id",
       {{{nodes_table(m, 3)}, nodes_table(m, 3)}},
       nullptr,
       fixed({cov[0], cov[1], cov[2], rewritten(fixture_uid(1, 3), 40, {{3, 4}}, {cov[3]})})},
      {"two rewrites of one generation",
       {first_two, {{nodes_table(m, 3)}, nodes_table(m, 3)}},
       nullptr,
       fixed({rewritten(fixture_uid(7, 1), 20, {{0, 2}}, {cov[0], cov[1]}), cov[2],
              rewritten(fixture_uid(1, 3), 40, {{3, 4}}, {cov[3]})})},
  };
  for (const Case& c : cases) {
    SearchLsmState before = captured;
    SearchLsmState now = captured;
    if (c.edit) c.edit(before, now);
    // Computed after the edit, because some expectations read the edited coverage, and kept apart
    // from the commit's own result.
    const std::vector<SearchCoverage> expected = c.coverage(before, now);
    const std::vector<SearchLsmState> out = commit_prepared_compaction({before}, {now}, c.rewrites);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].coverage, expected) << c.name;
    // Only the coverage may differ from the current state. The barrier id stays the old one here,
    // since giving out a new one is the job of `rebase_compat_barrier`.
    EXPECT_EQ(out[0].segments, now.segments) << c.name;
    EXPECT_EQ(out[0].compat_barrier_sst_id, now.compat_barrier_sst_id) << c.name;
  }
}

TEST(SearchRewriteInstall, CommitRefusesACatalogThatMoved) {
  const catalog::Manifest m = testing::text_index_with_deltas(3);
  const SearchLsmState captured = m.search_lsm[0];
  const NodesRewrite first_two{{nodes_table(m, 0), nodes_table(m, 1)}, output_table(20)};
  const std::string id0 = fixture_uid(1, 0).to_string();
  // The kind of error followed by the start that all abandoned installs share. Cases without it
  // expect an invariant error, where the captured data itself is wrong.
  const std::string abandon = "precondition failed: abandoning prepared compaction: ";

  struct Case {
    const char* name;
    // The current side is a list, so a case can remove the generation or repeat it; the captured
    // side is always one state.
    std::function<void(SearchLsmState& captured, std::vector<SearchLsmState>& current)> edit;
    std::string error;
    NodesRewrite rewrite;
  };
  // The checks run in a fixed order: the set of generations, the append-only prefix, then the
  // coverage of the inputs. Cases meant for a later check copy the edited captured state over the
  // current one, so that the earlier checks pass and the expected text comes from the intended
  // place.
  const Case cases[] = {
      {"generation gone", [](SearchLsmState&, auto& s) { s.clear(); },
       abandon + "Search-LSM generation set changed after prepare", first_two},
      {"generation doubled", [](SearchLsmState&, auto& s) { s.push_back(s[0]); },
       abandon + "Search-LSM generation set changed after prepare", first_two},
      {"new generation id",
       [](SearchLsmState&, auto& s) { s[0].generation_id = fixture_uid(9, 5); },
       abandon +
           "Search-LSM generation 'docs' did not advance append-only from the captured prefix",
       first_two},
      {"segment dropped", [](SearchLsmState&, auto& s) { s[0].segments.pop_back(); },
       abandon +
           "Search-LSM generation 'docs' did not advance append-only from the captured prefix",
       first_two},
      {"event counter lowered", [](SearchLsmState&, auto& s) { s[0].next_event_seq = 1; },
       abandon +
           "Search-LSM generation 'docs' did not advance append-only from the captured prefix",
       first_two},
      {"active generation misses an input",
       [](SearchLsmState& c, auto& s) {
         // Removes the entry of table 0, the first source. An active generation must cover every
         // input, so the first miss already ends the commit and names that table.
         c.coverage.erase(c.coverage.begin());
         s[0] = c;
       },
       abandon + "active Search-LSM 'docs' did not cover Nodes input " + id0 + " at prepare time",
       first_two},
      {"building generation covers part of the inputs",
       [](SearchLsmState& c, auto& s) {
         // The same gap as in the case before, but under Building: table 0 is missing and table 1
         // is found, which counts as partial coverage and gives a different error.
         c.status = catalog::SearchLsmStatus::Building;
         c.coverage.erase(c.coverage.begin());
         s[0] = c;
       },
       abandon + "Building Search-LSM 'docs' has partial coverage for the selected Nodes inputs",
       first_two},
      {"duplicate captured coverage",
       [](SearchLsmState& c, auto& s) {
         // The copy goes at the end, so the lookup finds table 0 twice; stopping at the first
         // match would miss it.
         c.coverage.push_back(c.coverage[0]);
         s[0] = c;
       },
       "invariant violation: captured Search-LSM has duplicate Nodes coverage", first_two},
      {"output already covered",
       [](SearchLsmState&, auto& s) {
         // Added to the current state only, which is a legal append, so it passes the prefix check
         // and is refused solely because the output's id is already taken.
         s[0].coverage.push_back({fixture_uid(7, 1), 5, {{3, 4}}, {catalog::SegmentDisposition{}}});
         s[0].next_event_seq = 4;
       },
       abandon + "Nodes output UUID " + fixture_uid(7, 1).to_string() +
           " already has unrelated coverage",
       first_two},
      {"input without event range",
       [](SearchLsmState& c, auto& s) {
         // Both inputs are cleared because the ranges of all inputs are pooled: with only one
         // cleared, the other would still supply a valid range.
         c.coverage[0].event_ranges.clear();
         c.coverage[1].event_ranges.clear();
         s[0] = c;
       },
       "invariant violation: Nodes rewrite input coverage has no valid event range", first_two},
  };
  for (const Case& c : cases) {
    SearchLsmState before = captured;
    std::vector<SearchLsmState> now{captured};
    // The edit works on fresh copies, so no case sees the changes of another.
    c.edit(before, now);
    EXPECT_THROW_MESSAGE(commit_prepared_compaction({before}, now, {c.rewrite}), StorageError,
                         c.error)
        << c.name;
  }
  // A current entry of an input that differs from the captured one: only appends are absorbed,
  // and this is caught as a moved prefix before the input is looked at.
  std::vector<SearchLsmState> now{captured};
  now[0].coverage[0].node_sst_max_lsn += 1;
  EXPECT_THROW(commit_prepared_compaction({captured}, now, {first_two}), StorageError);
}

TEST(SearchRewriteInstall, BuildingGenerationsWithoutTheInputsAreLeftAlone) {
  const catalog::Manifest m = testing::text_index_with_deltas(3);
  SearchLsmState building = m.search_lsm[0];
  // Needed together with the empty coverage: an active generation that misses an input is refused
  // instead of skipped.
  building.status = catalog::SearchLsmStatus::Building;
  building.coverage.clear();
  const NodesRewrite rewrite{{nodes_table(m, 0)}, output_table(20)};
  // No error and no result: states the rewrites do not touch are left out of the returned list, so
  // the caller keeps its own. The next line has no rewrites at all and returns before comparing
  // anything.
  EXPECT_TRUE(commit_prepared_compaction({building}, {building}, {rewrite}).empty());
  EXPECT_TRUE(commit_prepared_compaction({building}, {building}, {}).empty());
}

TEST(SearchRewriteInstall, RebasedBarrierIsANewStateObject) {
  const NamespacePaths paths{"", "ns"};
  SearchLsmState state = testing::text_index_with_deltas(2).search_lsm[0];
  std::optional<RebasedBarrier> rebased = rebase_compat_barrier(paths, state);
  ASSERT_TRUE(rebased);
  EXPECT_EQ(rebased->old_barrier_id, *state.compat_barrier_sst_id);
  ASSERT_TRUE(rebased->state.compat_barrier_sst_id);
  const core::Uuid id = *rebased->state.compat_barrier_sst_id;
  EXPECT_NE(id, *state.compat_barrier_sst_id);
  // Comparing whole states shows that the barrier id is the only field the rebase changes.
  SearchLsmState expected = state;
  expected.compat_barrier_sst_id = id;
  EXPECT_EQ(rebased->state, expected);
  const std::string name = sst_id_hex(id) + "-text-index-docs.slb";
  EXPECT_EQ(rebased->descriptor.path, "sst/level0/" + name);
  // The descriptor's path is relative to the namespace, while the object path also carries the
  // leading "ns/".
  EXPECT_EQ(rebased->path.text(), "ns/sst/level0/" + name);
  EXPECT_EQ(rebased->descriptor.id, id);
  EXPECT_EQ(rebased->descriptor.size_bytes, rebased->bytes.size());
  // The bytes must match the rebased state including its new id, so encoding before the id was
  // replaced would fail here.
  EXPECT_EQ(search::check_state_object(rebased->state, rebased->bytes), std::nullopt);

  // The fixture state is active, and an active state without a barrier is an error. The missing
  // barrier carries over to the last check, where changing the status to Building is enough to get
  // an empty result instead.
  state.compat_barrier_sst_id.reset();
  EXPECT_THROW_MESSAGE(rebase_compat_barrier(paths, state), StorageError,
                       "invariant violation: active Search-LSM rewrite has no compatibility "
                       "barrier");
  state.status = catalog::SearchLsmStatus::Building;
  EXPECT_FALSE(rebase_compat_barrier(paths, state).has_value());
}

}  // namespace
}  // namespace zelkra::storage::compaction
