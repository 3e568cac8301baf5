/*
 * Checks that a prepared compaction output is accepted or refused for the right reason, using an
 * in-memory fixture with no stored object behind it. The tests start from a DeltaRun output that
 * both checks accept, alter the manifest, the plan or the output, and compare the projected index
 * state or the exact error text. Manifest and plan hold separate copies of the index state, so a
 * change to one alone looks like a move after the capture; a change meant to pass that comparison
 * is made to both.
 */
#include "zelkra/storage/search/compaction/delta_run/prepared_output_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"
#include "zelkra/storage/search/lsm/coverage_digest.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::compaction {
namespace {

using catalog::Manifest;
using catalog::SearchLsmState;
using core::StorageError;

// The fixture's eight text deltas, the DeltaRun plan over 2..7 and an output bound to it.
struct PreparedDeltaRun {
  Manifest manifest = testing::text_index_with_deltas(8);
  PreparedSearchLsmOutput output;

  PreparedDeltaRun() {
    auto plans = plan_search_compaction(manifest, SearchLsmSettings{});
    // ASSERT_EQ returns from its function and cannot be used in a constructor, so a wrong count is
    // only recorded here; with no plan at all, at(0) on the next line throws.
    EXPECT_EQ(plans.size(), 1u);
    output.plan = plans.at(0);
    // Segments 0 and 1 stay and the six at 2 to 7 are replaced; the sizes and indexes expected by
    // the tests below rest on this.
    EXPECT_EQ(output.plan.first_selected, 2u);
    catalog::SstDescriptor d;
    d.id = testing::fixture_uid(7, 1);
    d.kind = catalog::SstKind::TextIndex;
    d.level = 1;
    d.scope = "docs";
    d.path = "sst/level1/merged.ft4";
    d.min_lsn = 21;
    d.max_lsn = 80;
    d.row_count = 30;
    catalog::SearchSegmentRef s;
    s.sst_id = d.id;
    s.role = catalog::SearchSegmentRole::Delta;
    s.format = catalog::SearchSegmentFormat::TextV4;
    // Taken from the plan because the segment must own exactly the selection's events; a missing
    // range is refused as an inconsistent binding.
    s.event_ranges = output.plan.owned_event_ranges;
    s.min_lsn = d.min_lsn;
    s.max_lsn = d.max_lsn;
    s.mutation_count = 30;
    s.live_payload_count = 24;
    s.suppress_count = 6;
    // A merged delta carries the sum over its six sources, here 6 documents and a total length of
    // 60; a 5 in place of the 6 is refused below.
    s.stats.variant = catalog::TextSegmentStats{catalog::SearchStatValue::delta(6),
                                                catalog::SearchStatValue::delta(60), 0};
    output.segment = s;
    output.descriptor = d;
  }

  SearchLsmState& current() { return manifest.search_lsm.at(0); }
  // Uses the captured state as the working state, which can be accepted only while the manifest
  // entry still equals it outside its coverage.
  SearchLsmState project() {
    return check_prepared_against_captured(manifest, output, output.plan.state);
  }
};

// The output takes the place of the selection, so the order is kept prefix, output, late arrivals.
// Without growth 8 - 6 + 1 = 3 segments remain; with a ninth delta there are 4, and its index
// moves from 8 to 3.
TEST(PreparedOutputChecks, AStateThatGrewAfterTheCaptureIsProjectedAroundTheOutput) {
  PreparedDeltaRun p;
  const SearchLsmState unchanged = p.project();
  ASSERT_EQ(unchanged.segments.size(), 3u);
  EXPECT_EQ(unchanged.segments[1], p.current().segments[1]);
  EXPECT_EQ(unchanged.segments[2], *p.output.segment);
  EXPECT_EQ(unchanged.coverage, p.current().coverage);

  // One more delta flushed after the capture stays behind the new segment.
  p.manifest.ssts.push_back(
      testing::add_covering_text_delta(p.current(), p.manifest.ssts.at(0), 8));
  p.current().next_event_seq = 9;
  // The current entry serves as working state here, because the captured one lacks the ninth
  // segment and its event number and would count as drift.
  const SearchLsmState grown = check_prepared_against_captured(p.manifest, p.output, p.current());
  ASSERT_EQ(grown.segments.size(), 4u);
  EXPECT_EQ(grown.segments[0], p.current().segments[0]);
  EXPECT_EQ(grown.segments[2], *p.output.segment);
  EXPECT_EQ(grown.segments[3], p.current().segments[8]);
  EXPECT_EQ(grown.next_event_seq, 9u);
}

// Each case makes one change to an accepted output and expects the whole message, which fixes the
// check that answers for it. Changes to the manifest end as failed preconditions, while a shifted
// selection or an altered digest contradicts the plan itself and ends as an invariant violation.
TEST(PreparedOutputChecks, AMovedBasisIsRefusedWithItsText) {
  struct Case {
    const char* name;
    std::function<void(PreparedDeltaRun&)> change;
    std::string error;
  };
  const std::string selected_id = PreparedDeltaRun().output.plan.descriptors[0].id.to_string();
  const Case cases[] = {
      {"a captured segment changed",
       [](PreparedDeltaRun& p) { p.current().segments[3].mutation_count += 1; },
       "precondition failed: abandoning prepared compaction: Search-LSM generation 'docs' did "
       "not advance append-only from the captured prefix"},
      {"a selected descriptor changed",
       [](PreparedDeltaRun& p) {
         for (auto& d : p.manifest.ssts) {
           if (d.id == p.output.plan.descriptors[0].id) d.size_bytes += 1;
         }
       },
       "precondition failed: abandoning physical Search-LSM compaction: selected descriptor " +
           selected_id + " changed, disappeared, or became ambiguous"},
      {"the index disappeared", [](PreparedDeltaRun& p) { p.manifest.search_lsm.clear(); },
       "precondition failed: abandoning physical Search-LSM compaction: generation 'docs' "
       "disappeared or became ambiguous"},
      {"the output is already visible",
       [](PreparedDeltaRun& p) { p.manifest.ssts.push_back(*p.output.descriptor); },
       "precondition failed: abandoning physical Search-LSM compaction: output UUID " +
           PreparedDeltaRun().output.descriptor->id.to_string() + " is already visible"},
      {"descriptors shifted by one", [](PreparedDeltaRun& p) { p.output.plan.first_selected = 1; },
       "invariant violation: prepared Search-LSM descriptor selection does not match its "
       "captured segments"},
      {"a hard cap below the projection", [](PreparedDeltaRun& p) { p.output.plan.hard_cap = 2; },
       "precondition failed: abandoning physical Search-LSM compaction: rebased generation "
       "'docs' would retain 3 segments above hard cap 2"},
      {"a coverage digest of another state",
       [](PreparedDeltaRun& p) { p.output.plan.coverage_digest ^= 1; },
       "invariant violation: prepared Search-LSM coverage digest disagrees with its captured "
       "state"},
  };
  // A fresh fixture per case keeps one change from reaching the next.
  for (const Case& c : cases) {
    PreparedDeltaRun p;
    c.change(p);
    EXPECT_THROW_MESSAGE(p.project(), StorageError, c.error) << c.name;
  }
  // The working state must equal the current entry outside its coverage.
  PreparedDeltaRun p;
  // Manifest and captured state stay equal here, so the refusal can come only from the working
  // copy's changed event number.
  SearchLsmState working = p.output.plan.state;
  working.next_event_seq += 1;
  EXPECT_THROW_MESSAGE(
      check_prepared_against_captured(p.manifest, p.output, working), StorageError,
      "precondition failed: abandoning physical Search-LSM compaction: working state drifted "
      "outside a logical Nodes coverage rewrite");
}

TEST(PreparedOutputChecks, AnOutputOnItsOwn) {
  struct Case {
    const char* name;
    std::function<void(PreparedSearchLsmOutput&)> change;
    std::string error;  // empty: accepted
  };
  // Clears every captured segment, so the selected ones also sum to zero and an empty output has
  // no statistics to lose.
  const auto zero_sources = [](PreparedSearchLsmOutput& o) {
    for (auto& s : o.plan.state.segments) {
      s.stats.variant = catalog::TextSegmentStats{catalog::SearchStatValue::delta(0),
                                                  catalog::SearchStatValue::delta(0), 0};
    }
  };
  const Case cases[] = {
      {"bound", [](PreparedSearchLsmOutput&) {}, ""},
      {"rows differ from mutations",
       [](PreparedSearchLsmOutput& o) { o.descriptor->row_count = 29; },
       "invariant violation: prepared physical Search-LSM output descriptor/segment binding is "
       "inconsistent"},
      {"another scope", [](PreparedSearchLsmOutput& o) { o.descriptor->scope = "other"; },
       "invariant violation: prepared physical Search-LSM output descriptor/segment binding is "
       "inconsistent"},
      {"other event ranges", [](PreparedSearchLsmOutput& o) { o.segment->event_ranges.pop_back(); },
       "invariant violation: prepared physical Search-LSM output descriptor/segment binding is "
       "inconsistent"},
      {"a base role",
       [](PreparedSearchLsmOutput& o) { o.segment->role = catalog::SearchSegmentRole::Base; },
       "invariant violation: prepared physical Search-LSM output descriptor/segment binding is "
       "inconsistent"},
      {"statistics off the source sum",
       [](PreparedSearchLsmOutput& o) {
         o.segment->stats.variant = catalog::TextSegmentStats{
             catalog::SearchStatValue::delta(5), catalog::SearchStatValue::delta(60), 0};
       },
       "invariant violation: prepared DeltaRun statistics do not equal the authenticated source "
       "sum"},
      {"a segment with a proof", [](PreparedSearchLsmOutput& o) { o.empty_proof = 7; },
       "invariant violation: physical Search-LSM payload unexpectedly also carries an empty "
       "proof"},
      {"empty without a proof",
       [](PreparedSearchLsmOutput& o) {
         // The sources' statistics are still non-zero, yet the expected message names the missing
         // proof, so the proof is examined before the statistics.
         o.segment.reset();
         o.descriptor.reset();
       },
       "invariant violation: empty physical Search-LSM output lacks a non-zero winner proof"},
      {"empty over non-zero statistics",
       [](PreparedSearchLsmOutput& o) {
         o.segment.reset();
         o.descriptor.reset();
         o.empty_proof = 7;
       },
       "invariant violation: empty DeltaRun output would discard non-zero authenticated "
       "statistics"},
      {"empty over zero statistics",
       [&](PreparedSearchLsmOutput& o) {
         zero_sources(o);
         o.segment.reset();
         o.descriptor.reset();
         o.empty_proof = 7;
       },
       ""},
  };
  for (const Case& c : cases) {
    PreparedDeltaRun p;
    c.change(p.output);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_prepared_outputs(p.output)) << c.name;
    } else {
      EXPECT_THROW_MESSAGE(check_prepared_outputs(p.output), StorageError, c.error) << c.name;
    }
  }
}

// With no segment to install, the projection drops the six selected segments and records their
// events as proven empty, both in the state's range list and in the coverage entries.
TEST(PreparedOutputChecks, AnEmptyDeltaRunProvesItsEventsEmpty) {
  PreparedDeltaRun p;
  // Sources whose statistics sum to zero, in the manifest and in the captured plan alike.
  for (SearchLsmState* state : {&p.current(), &p.output.plan.state}) {
    for (auto& s : state->segments) {
      s.stats.variant = catalog::TextSegmentStats{catalog::SearchStatValue::delta(0),
                                                  catalog::SearchStatValue::delta(0), 0};
    }
  }
  p.output.segment.reset();
  p.output.descriptor.reset();
  p.output.empty_proof = 77;
  const SearchLsmState projected = p.project();
  ASSERT_EQ(projected.segments.size(), 2u);
  // The range is half-open: {2, 8} stands for events 2 to 7.
  EXPECT_EQ(projected.proven_empty_event_ranges, (std::vector<catalog::SearchEventRange>{{2, 8}}));
  for (size_t i = 0; i < projected.coverage.size(); ++i) {
    const auto* proven =
        std::get_if<catalog::ProvenEmptyDisposition>(&projected.coverage[i].disposition.variant);
    EXPECT_EQ(proven != nullptr, i >= 2) << i;
    if (proven) {
      EXPECT_EQ(*proven, (catalog::ProvenEmptyDisposition{3, 77}));
    }
  }
  // An owned range that cuts a segment-backed coverage entry in two cannot be proven empty.
  PreparedDeltaRun split = p;
  // Entry 2 now spans events 1 and 2, but the selection owns events only from 2 on, so event 1
  // would have to stay with its segment while event 2 became empty. Both copies get the same range
  // so that the captured state still matches the manifest.
  split.current().coverage[2].event_ranges = {{1, 3}};
  split.output.plan.state.coverage[2].event_ranges = {{1, 3}};
  // The digest must follow the edited coverage, or the call would be refused for a digest mismatch
  // and not for the split.
  split.output.plan.coverage_digest =
      search::nodes_coverage_rewrite_digest(split.output.plan.state.coverage);
  EXPECT_THROW_MESSAGE(split.project(), StorageError,
                       "precondition failed: empty DeltaRun cannot split one Segment coverage "
                       "entry across retained and proven-empty events");
}

}  // namespace
}  // namespace zelkra::storage::compaction
