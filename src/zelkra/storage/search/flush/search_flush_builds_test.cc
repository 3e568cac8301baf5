/*
 * Sets up vector index builds by hand, pushes node mutations through them and checks the states,
 * descriptors and uploads that finishing returns. The helpers agree on one schema: label ID 0 is
 * Doc, and property e holds the vector. Failures and the classifier's progress live in the build,
 * so a test pushes and then finishes the same vector of builds. The outcomes covered are a proof
 * of no change, a new delta, a refusal at the segment limit, and a failed push that leaves its
 * neighbour working.
 */
#include "zelkra/storage/search/flush/search_flush_builds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/search/flush/search_flush_support.h"
#include "zelkra/storage/search/lsm/segment_digests.h"

namespace zelkra::storage::search_flush {
namespace {

using catalog::SearchIndexKind;

// Only the last of the 16 bytes varies, so node 1 orders before node 2 bytewise; the min_key and
// max_key checks depend on that order.
core::NodeId flushed_node(uint8_t n) {
  core::NodeId id;
  id.bytes[15] = n;
  return id;
}

// The second property lies outside the index definition, so a test can change a node without
// changing what is indexed.
core::PropertyMap with_vector(std::vector<float> v) {
  return {{"e", core::Value::vec(std::move(v))}, {"other", core::Value::i64(1)}};
}

// The default label 0 must equal the label_id set in vector_build; another number makes a node the
// index does not cover. FlushNodeMutation::after is only a view, so callers keep the returned
// string in a local that outlives the push.
std::string after_json(core::PropertyMap properties, uint32_t label = 0) {
  return core::NodeWriteRecord::to_json(core::NodeWriteRecord{std::move(properties), 0, {label}});
}

// A stored version names its label as text while an after-image carries a number, which is why a
// build holds both label and label_id.
NodeRecord stored(uint8_t n, core::PropertyMap properties) {
  return NodeRecord{flushed_node(n), {"Doc"}, std::move(properties), 1, 0};
}

// An active vector index "emb" on Doc(e), dimension 2, holding `segments` deltas, whose flush
// owns event 3.
SearchFlushBuild vector_build(size_t segments, uint64_t max_segments) {
  SearchFlushBuild b;
  b.kind = SearchIndexKind::Vector;
  b.index_name = "emb";
  b.label = "Doc";
  b.label_id = 0;
  b.vector = {"emb",
              "Doc",
              "e",
              2,
              catalog::VectorMetric::Cosine,
              16,
              32,
              1.2f,
              catalog::VectorQuantization::None};
  b.state.index_name = "emb";
  b.state.kind = SearchIndexKind::Vector;
  b.state.catalog_signature = "sig";
  b.state.generation_id = core::Uuid::new_v4();
  b.state.status = catalog::SearchLsmStatus::Active;
  b.state.next_event_seq = 3;
  for (size_t i = 0; i < segments; ++i) {
    // Only the ID is filled in: the tests count the old segments and look for their IDs among the
    // retired ones.
    catalog::SearchSegmentRef g;
    g.sst_id = core::Uuid::new_v4();
    b.state.segments.push_back(g);
  }
  // The range is half-open: 3 to 4 holds event 3 alone. It starts at the state's next_event_seq,
  // and a successful flush moves that to 4.
  b.start = 3;
  b.end = 4;
  b.max_segments = max_segments;
  // Chosen before the builder exists, because the generation handed to the builder carries it; the
  // finished delta must show the same ID.
  b.segment_id = core::Uuid::new_v4();
  vector_v6::VectorV6BuildLimits limits;
  limits.memory_budget = 1 << 20;
  // The fifth argument stays empty for a flush. The last test passes 0 there to get a builder that
  // refuses a plain push.
  b.vector_builder = vector_v6::VectorV6ExternalBuilder::create(
      b.state, b.vector, vector_v6::VectorV6Generation{{{3, 4}}, {}, b.segment_id}, limits,
      std::nullopt, core::env_from_map({}));
  b.classifier = search_flush_classifier_prefix(SearchIndexKind::Vector);
  return b;
}

// The max_lsn of 9 lies above the LSNs the tests push, the highest being 8.
catalog::SstDescriptor node_table() {
  catalog::SstDescriptor d;
  d.id = core::Uuid::new_v4();
  d.max_lsn = 9;
  return d;
}

// Must give the same value as the push computes for this vector, since the expected classifier
// digest is made from it.
uint64_t fingerprint(std::vector<float> v) { return search::vector_v6_payload_fingerprint(v, {}); }

// Neither mutation alters the index: one has equal vectors before and after, the other has none on
// either side. The builder records nothing, so finishing has to declare event 3 proven empty and
// back that with the classifier digest.
TEST(SearchFlushBuilds, UnchangedVectorsAreProvenEmptyWithBothFingerprintsClassified) {
  std::vector<SearchFlushBuild> builds;
  builds.push_back(vector_build(1, 8));
  const std::string after = after_json(with_vector({1, 0}));
  // The stored version differs only in a property the index does not hold.
  core::PropertyMap before = with_vector({1, 0});
  before["other"] = core::Value::i64(2);
  std::vector<FlushNodeMutation> mutations;
  mutations.push_back(FlushNodeMutation{flushed_node(1), 7, after, stored(1, before)});
  // A node of another label: both sides absent.
  const std::string unlabelled = after_json(with_vector({0, 1}), 5);
  mutations.push_back(FlushNodeMutation{flushed_node(2), 8, unlabelled, std::nullopt});
  push_search_flush_mutations(mutations, builds);
  ASSERT_FALSE(builds[0].failed()) << *builds[0].failure;

  // The expected digest is rebuilt by hand in push order. Node 2 has to be included although it
  // has no payload on either side: leaving it out, or swapping the two calls, would hash different
  // bytes.
  auto expected = search_flush_classifier_prefix(SearchIndexKind::Vector);
  classify_search_mutation(*expected, flushed_node(1), 7, fingerprint({1, 0}), fingerprint({1, 0}));
  classify_search_mutation(*expected, flushed_node(2), 8, std::nullopt, std::nullopt);

  const catalog::SstDescriptor nodes = node_table();
  const IndexBuildOutputs out = finish_search_flush_builds(builds, nodes, NamespacePaths{"", "ns"});
  ASSERT_EQ(out.states.size(), 1u);
  const catalog::SearchLsmState& s = out.states[0];
  // The one segment is the old one; a proof of no change adds none.
  EXPECT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.next_event_seq, 4u);
  EXPECT_EQ(s.proven_empty_event_ranges, (std::vector<catalog::SearchEventRange>{{3, 4}}));
  ASSERT_EQ(s.coverage.size(), 1u);
  EXPECT_EQ(s.coverage[0].node_sst_id, nodes.id);
  EXPECT_EQ(s.coverage[0].disposition.variant,
            (catalog::CoverageDisposition{
                catalog::ProvenEmptyDisposition{1, classifier_digest(*expected)}}
                 .variant));
  ASSERT_EQ(out.uploads.size(), 1u);  // the state object only
  EXPECT_EQ(out.descriptors.size(), 1u);
}

// The limit is compared with the segments already held: with 7 and a limit of 8 the delta becomes
// the eighth, while with 8 there is no room and the index is reset.
TEST(SearchFlushBuilds, ChangedVectorsMakeOneDeltaUnderTheSegmentLimit) {
  struct Case {
    size_t segments;
    bool fits;
  };
  for (const Case c : {Case{7, true}, Case{8, false}}) {
    SCOPED_TRACE(c.segments);
    std::vector<SearchFlushBuild> builds;
    builds.push_back(vector_build(c.segments, 8));
    // Copied before finishing, so the retired IDs can be checked whatever happens to the build's
    // own state.
    const std::vector<catalog::SearchSegmentRef> old_segments = builds[0].state.segments;
    const std::string added = after_json(with_vector({0.6f, 0.8f}));
    std::vector<FlushNodeMutation> mutations;
    mutations.push_back(FlushNodeMutation{flushed_node(1), 7, added, std::nullopt});  // new: live
    // An empty after-image is a tombstone. Because a stored vector stood before it, the delta
    // needs a suppress row for the node, not a live payload.
    mutations.push_back(FlushNodeMutation{
        flushed_node(2), 8, {}, stored(2, with_vector({1, 0}))});  // deleted: suppress
    push_search_flush_mutations(mutations, builds);
    // This holds for the index with 8 segments too: the limit is enforced by finishing, not by the
    // push.
    ASSERT_FALSE(builds[0].failed()) << *builds[0].failure;
    const IndexBuildOutputs out =
        finish_search_flush_builds(builds, node_table(), NamespacePaths{"", "ns"});
    ASSERT_EQ(out.states.size(), 1u);
    const catalog::SearchLsmState& s = out.states[0];
    if (!c.fits) {
      EXPECT_EQ(*builds[0].failure,
                "precondition failed: search index 'emb' has 8 active segments and "
                "ZELKRA_SEARCH_LSM_MAX_SEGMENTS=8; compact it before flushing another delta");
      EXPECT_EQ(s.status, catalog::SearchLsmStatus::Building);
      EXPECT_TRUE(s.segments.empty() && s.coverage.empty());
      for (const auto& g : old_segments) EXPECT_TRUE(out.retired_sst_ids.contains(g.sst_id));
      EXPECT_EQ(out.uploads.size(), 1u);  // no segment object
      continue;
    }
    ASSERT_EQ(s.segments.size(), 8u);
    const catalog::SearchSegmentRef& delta = s.segments.back();
    EXPECT_EQ(delta.sst_id, builds[0].segment_id);
    EXPECT_EQ(delta.live_payload_count, 1u);
    EXPECT_EQ(delta.suppress_count, 1u);
    // The new node adds one vector and the deleted node removes one, so the net change is 1 - 1 =
    // 0.
    EXPECT_EQ(delta.stats.variant,
              (catalog::SearchSegmentStats{
                  catalog::VectorSegmentStats{catalog::SearchStatValue::delta(0)}}
                   .variant));
    ASSERT_EQ(out.uploads.size(), 2u);
    ASSERT_EQ(out.descriptors.size(), 2u);
    const catalog::SstDescriptor& d = out.descriptors[0];
    EXPECT_EQ(d.id, delta.sst_id);
    EXPECT_EQ(d.kind, catalog::SstKind::VectorGraph);
    EXPECT_EQ(d.scope, "emb");
    EXPECT_TRUE(d.path.starts_with("sst/level0/") && d.path.ends_with("-vector-graph-emb.vg6"))
        << d.path;
    // Rows count live and suppress entries together, 1 + 1 = 2, and the key range spans both
    // nodes. The point count below covers only the live vector and stays at 1.
    EXPECT_EQ(d.row_count, 2u);
    EXPECT_EQ(d.min_key, flushed_node(1).bytes);
    EXPECT_EQ(d.max_key, flushed_node(2).bytes);
    EXPECT_EQ(std::get<catalog::VectorGraphStats>(d.kind_specific.variant).point_count, 1u);
    EXPECT_EQ(s.coverage.back().disposition.variant,
              catalog::CoverageDisposition{catalog::SegmentDisposition{}}.variant);
  }
}

// Two ways to fail a push: a mutation that both builds refuse, and a builder that cannot take
// plain pushes. Only the second part goes on to finishing, where the reset index and the working
// one appear side by side.
TEST(SearchFlushBuilds, AFailedPushResetsOnlyItsIndex) {
  std::vector<SearchFlushBuild> builds;
  builds.push_back(vector_build(2, 8));
  builds.push_back(vector_build(0, 8));
  // The build and its state each hold the name, so both are changed together.
  builds[1].index_name = builds[1].state.index_name = "emb2";
  const std::string after = after_json(with_vector({1, 1}));
  std::vector<FlushNodeMutation> mutations;
  mutations.push_back(FlushNodeMutation{flushed_node(1), 0, after, std::nullopt});  // LSN 0 refused
  push_search_flush_mutations(mutations, builds);
  ASSERT_TRUE(builds[0].failed() && builds[1].failed());
  EXPECT_NE(builds[0].failure->find("reserved LSN zero"), std::string::npos) << *builds[0].failure;

  // Only the first index fails (its builder belongs to a merge run); the second flushes.
  std::vector<SearchFlushBuild> second;
  // Both builds are named emb here, so the results are told apart by position: states come back in
  // the order of the builds.
  second.push_back(vector_build(0, 8));
  second.push_back(vector_build(0, 8));
  vector_v6::VectorV6BuildLimits limits;
  limits.memory_budget = 1 << 20;
  // Passing 0 where vector_build passes nullopt yields a builder that demands push_reconciled, so
  // the ordinary push fails in this index alone.
  second[0].vector_builder = vector_v6::VectorV6ExternalBuilder::create(
      second[0].state, second[0].vector,
      vector_v6::VectorV6Generation{{{3, 4}}, {}, second[0].segment_id}, limits, 0,
      core::env_from_map({}));
  std::vector<FlushNodeMutation> one;
  // The LSN is nonzero this time, which leaves the replaced builder as the only cause of failure.
  one.push_back(FlushNodeMutation{flushed_node(1), 6, after, std::nullopt});
  push_search_flush_mutations(one, second);
  EXPECT_TRUE(second[0].failed());
  EXPECT_NE(second[0].failure->find("requires push_reconciled"), std::string::npos);
  EXPECT_FALSE(second[1].failed());
  const IndexBuildOutputs out =
      finish_search_flush_builds(second, node_table(), NamespacePaths{"", "ns"});
  ASSERT_EQ(out.states.size(), 2u);
  // A failed index still returns a state, the empty building one, so there are two states for two
  // builds.
  EXPECT_EQ(out.states[0].status, catalog::SearchLsmStatus::Building);
  EXPECT_EQ(out.states[1].status, catalog::SearchLsmStatus::Active);
  ASSERT_EQ(out.states[1].segments.size(), 1u);
  EXPECT_EQ(out.states[1].segments[0].live_payload_count, 1u);
}

}  // namespace
}  // namespace zelkra::storage::search_flush
