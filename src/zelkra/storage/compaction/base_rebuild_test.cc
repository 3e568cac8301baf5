// The base rebuild driver over node tables written by the node table writer: which winners
// reach which job, the empty proof, the peak of resident inputs, and the errors of a fetch
// stream or catalog that disagrees with the plan.
#include "zelkra/storage/compaction/base_rebuild.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/node_sst_test_tables.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::compaction {
namespace {

namespace nt = sst::nodes::testing;
using core::Value;

// Label Doc (id 0) with the filter property "tag" and label Other (id 1); text index "docs" on
// Doc [title, body] and vector index "emb" on Doc.embedding (dimension 2, `metric`).
catalog::Manifest rebuild_basis(catalog::VectorMetric metric = catalog::VectorMetric::Cosine) {
  catalog::Manifest m;
  // The tests put raw label ids in their rows, so the order of these names matters: swapped, each
  // {0} row would belong to Other.
  m.label_dict = catalog::LabelDict::from_names({"Doc", "Other"});
  catalog::PropertyDef tag = nt::property("tag", catalog::DataType::Kind::Utf8);
  tag.indexed = true;
  m.schema.labels["Doc"] = catalog::LabelDef{"Doc", {tag}};
  catalog::VectorIndexDescriptor emb;
  emb.name = "emb";
  emb.label = "Doc";
  emb.property = "embedding";
  // Node 4 of the winners test has three components and so does not fit this index.
  emb.dim = 2;
  emb.metric = metric;
  emb.r = 8;
  emb.l_build = 16;
  emb.alpha = 1.2f;
  m.vector_indexes = {emb};
  m.text_indexes = {{"docs", "Doc", {"title", "body"}}};
  return m;
}

// Builds a plan whose identity is fixed except for kind, name, signature and generation. These
// four differ between the text and the vector plan, so the two digest differently even over the
// same winners.
PhysicalSearchLsmPlan base_plan_for(catalog::SearchIndexKind kind, const std::string& name) {
  PhysicalSearchLsmPlan plan;
  plan.selection = SearchLsmSelection::BasePrefix;
  plan.state.kind = kind;
  plan.state.index_name = name;
  plan.state.catalog_signature = "sig-" + name;
  plan.state.generation_id.bytes[0] = kind == catalog::SearchIndexKind::Text ? 7 : 9;
  plan.state.next_event_seq = 3;
  // The winners test expects these ranges back unchanged as the event ranges of the finished
  // segment.
  plan.owned_event_ranges = {{0, 3}};
  plan.coverage_digest = 0x1234;
  return plan;
}

PhysicalSearchLsmPlan base_text_plan() {
  return base_plan_for(catalog::SearchIndexKind::Text, "docs");
}
PhysicalSearchLsmPlan base_vector_plan() {
  return base_plan_for(catalog::SearchIndexKind::Vector, "emb");
}

// A row in short form: write_tables turns n into a node id and lets the presence of the record
// choose between a live row and a tombstone.
struct BaseRow {
  uint64_t n = 0;
  uint64_t lsn = 0;
  std::optional<core::NodeWriteRecord> record;  // none: a tombstone
};

BaseRow base_live(uint64_t n, uint64_t lsn, std::vector<uint32_t> labels,
                  std::map<std::string, Value> properties) {
  core::NodeWriteRecord r;
  r.labels = std::move(labels);
  // The binding is not const so that each value can be moved out of the by-value map; the key of a
  // map entry is const and is copied.
  for (auto& [k, v] : properties) r.properties[k] = std::move(v);
  return BaseRow{n, lsn, std::move(r)};
}

// A table needs at least one row, because write_tables takes min_key from the first one.
struct BaseTable {
  // The scope decides the label only of rows without label ids; a row with ids is judged by them.
  std::string label = "Doc";
  std::vector<BaseRow> rows;  // ascending n
  // The recorded size, not the length of the written bytes, so the tests can expect peaks in round
  // numbers.
  uint64_t size = 100;
};

// Both vectors are indexed by table: inputs[i] describes bodies[i], and i is the position sent
// with the fetched bytes.
struct WrittenTables {
  std::vector<BaseNodesInput> inputs;
  std::vector<Bytes> bodies;
};

WrittenTables write_tables(const std::vector<BaseTable>& tables) {
  WrittenTables out;
  for (const BaseTable& t : tables) {
    std::vector<sst::nodes::NodeSstRow> rows;
    for (const BaseRow& r : t.rows) {
      rows.push_back(
          r.record ? nt::live_row(nt::id_of(r.n), r.lsn, r.record->properties, r.record->labels)
                   : nt::tombstone_row(nt::id_of(r.n), r.lsn));
    }
    // No properties are declared here, and the input below is given an empty list too; the two
    // must stay in step.
    const catalog::LabelDef label{t.label, {}};
    out.bodies.push_back(nt::write_table(label, std::move(rows), 64).bytes);
    // The rows are ascending, so the first holds the smallest key and the manifest side agrees
    // with the table. The path keeps its default.
    out.inputs.push_back(BaseNodesInput{{}, t.label, nt::id_of(t.rows.front().n), t.size});
  }
  return out;
}

// Runs the rebuild with every table delivered in `order` (activation order when empty).
std::vector<PreparedSearchLsmOutput> rebuild_bases(
    const std::vector<PhysicalSearchLsmPlan>& plans, const std::vector<BaseTable>& tables,
    std::vector<size_t> order = {}, const catalog::Manifest& manifest = rebuild_basis(),
    std::map<std::string, std::string> env = {}) {
  WrittenTables w = write_tables(tables);
  // An empty order stands for the default, so this helper cannot be used to deliver no table at
  // all.
  if (order.empty()) {
    for (size_t i = 0; i < tables.size(); ++i) order.push_back(i);
    // The sort is by min_key, and being stable it leaves tables with equal keys in input order.
    // Tables starting at nodes 5 and 1 are sent as 1, 0; two tables that both start at node 1 are
    // sent as 0, 1.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return w.inputs[a].min_key < w.inputs[b].min_key; });
  }
  // All sends happen on this thread before the rebuild starts to receive, so the channel must hold
  // every table; a full one would have nobody to drain it.
  BaseFetchChannel channel(tables.size() + 1);
  for (const size_t i : order) channel.send(FetchedNodesInput{i, w.bodies[i]});
  // Closing lets a rebuild that still expects a table see the end of the stream instead of waiting
  // for more.
  channel.close_send();
  // Settings come from the map and not from the process environment, so a variable set on the
  // machine cannot change a result.
  return run_base_rebuilds(plans, manifest, w.inputs, channel, core::env_from_map(env));
}

// This and the next helper read through the segment or descriptor, so they must not be given an
// output that holds an empty proof.
uint64_t base_text_rows(const PreparedSearchLsmOutput& out) { return out.segment->mutation_count; }
uint64_t base_text_tokens(const PreparedSearchLsmOutput& out) {
  return std::get<catalog::TextIndexStats>(out.descriptor->kind_specific.variant).total_len;
}

// One table feeds both jobs, and each takes its own subset. Node 8 sits in a Doc table but carries
// the id of Other, so it reaches neither index; node 7 has no ids and is taken as Doc from its
// table.
TEST(BaseRebuild, WinnersReachEachJobAsItsIndexReadsThem) {
  // n 1: a number and a string (one token); n 2: two strings "a b"; n 3: VecI8; n 4: the wrong
  // length; n 5: a string; n 6: all zeros; n 7: no label ids, in a Doc table; n 8: label Other.
  const BaseTable table{
      "Doc",
      {base_live(1, 1, {0}, {{"title", Value::i64(5)}, {"body", Value::str("x")}}),
       base_live(2, 1, {0},
                 {{"title", Value::str("a")},
                  {"body", Value::str("b")},
                  {"embedding", Value::vec({1, 2})}}),
       base_live(3, 1, {0}, {{"embedding", Value::vec_i8({1, -2}, 0.5f)}}),
       base_live(4, 1, {0}, {{"embedding", Value::vec({1, 2, 3})}}),
       base_live(5, 1, {0}, {{"embedding", Value::str("1, 2")}}),
       base_live(6, 1, {0}, {{"embedding", Value::vec({0, -0.0f})}}),
       base_live(7, 1, {}, {{"body", Value::str("c d e")}, {"embedding", Value::vec({3, 1})}}),
       base_live(8, 1, {1}, {{"body", Value::str("f")}, {"embedding", Value::vec({1, 1})}})}};
  struct Case {
    const char* name;
    catalog::VectorMetric metric;
    // Nodes 2, 3 and 7 hold usable vectors, which gives 3 under cosine. Dot also accepts the zero
    // vector of node 6, which gives 4. Nodes 4 and 5 count under neither.
    uint64_t vectors;  // rows of the vector base
  };
  for (const Case& c : {Case{"cosine drops the zero vector", catalog::VectorMetric::Cosine, 3},
                        Case{"dot keeps it", catalog::VectorMetric::Dot, 4}}) {
    // The vector plan goes first, so outs[0] is the vector base and outs[1] the text base: outputs
    // follow plan order.
    const auto outs =
        rebuild_bases({base_vector_plan(), base_text_plan()}, {table}, {}, rebuild_basis(c.metric));
    ASSERT_EQ(outs.size(), 2u) << c.name;
    EXPECT_EQ(outs[0].descriptor->row_count, c.vectors) << c.name;
    EXPECT_EQ(outs[0].segment->format, catalog::SearchSegmentFormat::VectorV5Base);
    // No row sets tag, yet the property is still expected to be listed as complete.
    EXPECT_EQ(outs[0].segment->complete_filter_properties, std::vector<std::string>{"tag"});
    EXPECT_EQ(base_text_rows(outs[1]), 3u) << c.name << ": nodes 1, 2 and 7";
    // One term for each of nodes 1, 2 and 7. The number in the title of node 1 adds no token, so
    // that node gives only the 1 from its body.
    EXPECT_EQ(base_text_tokens(outs[1]), 1u + 2u + 3u) << c.name;
    for (const PreparedSearchLsmOutput& out : outs) {
      EXPECT_FALSE(out.empty_proof);
      EXPECT_EQ(out.file->file_length(), out.descriptor->size_bytes);
      EXPECT_EQ(out.segment->event_ranges, out.plan.owned_event_ranges);
      EXPECT_EQ(out.descriptor->level, 1u);
    }
    EXPECT_TRUE(outs[0].descriptor->path.ends_with("-vector-graph-emb.vg")) << c.name;
    EXPECT_TRUE(outs[1].descriptor->path.ends_with("-text-index-docs.ft4")) << c.name;
    EXPECT_TRUE(outs[0].descriptor->path.starts_with("sst/level1/")) << c.name;
  }
}

// The first half checks that older versions stay out of a base, the second that they stay out of
// the digest that proves a base empty.
TEST(BaseRebuild, OnlyTheNewestVersionOfANodeCounts) {
  // Node 1 at LSN 5 in one table and LSN 9 in another; node 2 deleted at LSN 9 over LSN 4.
  const std::vector<BaseTable> tables{
      {"Doc",
       {base_live(1, 5, {0}, {{"body", Value::str("old words here")}}),
        base_live(2, 4, {0}, {{"body", Value::str("gone")}})}},
      {"Doc", {base_live(1, 9, {0}, {{"body", Value::str("new")}}), BaseRow{2, 9, std::nullopt}}}};
  const auto outs = rebuild_bases({base_text_plan()}, tables);
  ASSERT_EQ(outs.size(), 1u);
  // Only node 1 remains: the tombstone of node 2 at LSN 9 beats its live row at LSN 4.
  EXPECT_EQ(base_text_rows(outs[0]), 1u);
  // The superseded body of node 1 has three tokens, so a total of 3 would mean the old version was
  // indexed, and 4 that both were.
  EXPECT_EQ(base_text_tokens(outs[0]), 1u);
  EXPECT_EQ(outs[0].segment->max_lsn, 9u);

  // With nothing of the index's label, the proof is the digest of exactly the winners.
  const std::vector<BaseTable> others{
      {"Other", {base_live(1, 5, {1}, {{"body", Value::str("a")}}), BaseRow{2, 4, std::nullopt}}},
      {"Other", {base_live(1, 9, {1}, {{"body", Value::str("b")}})}}};
  // Each live row carries label id 1 in a table of scope Other, so neither job indexes a winner
  // and both must return a proof.
  const auto empty = rebuild_bases({base_text_plan(), base_vector_plan()}, others);
  ASSERT_EQ(empty.size(), 2u);
  for (const PreparedSearchLsmOutput& out : empty) {
    EXPECT_FALSE(out.segment);
    EXPECT_FALSE(out.descriptor);
    EXPECT_FALSE(out.file);
    // The digest is a running stream, so the winners are pushed in the order of the merge, node 1
    // before node 2. The version of node 1 at LSN 5 lost and must not be pushed.
    std::unique_ptr<core::Xxh3Stream> expected = winner_digest(out.plan);
    // A live winner is digested even when the job did not index it; the missing fingerprint
    // records that.
    winner_digest_push(*expected, nt::id_of(1), 9, std::nullopt);
    winner_digest_push_tombstone(*expected, nt::id_of(2), 4);
    ASSERT_TRUE(out.empty_proof);
    EXPECT_EQ(*out.empty_proof, expected->digest());
    EXPECT_NE(*out.empty_proof, 0u);
  }
  EXPECT_NE(*empty[0].empty_proof, *empty[1].empty_proof) << "the plan's identity is digested";
}

// Tables get sizes 100, 200 in input order, so the peak tells which of them were resident
// together.
TEST(BaseRebuild, InputsAreResidentOnlyWhileTheMergeNeedsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first and last n of each table
    // Disjoint: the 100 is released before node 3 opens the 200, so the peak is 200. Overlapping:
    // both are open from node 2, so it is 100 + 200 = 300. In the last case the 200 comes first
    // and is gone before the 100 opens, so it is 200 again.
    uint64_t peak;
  };
  for (const Case& c :
       {Case{"disjoint", {{1, 2}, {3, 4}}, 200}, Case{"overlapping", {{1, 3}, {2, 4}}, 300},
        Case{"the second table first", {{5, 6}, {1, 2}}, 200}}) {
    std::vector<BaseTable> tables;
    uint64_t size = 100;
    for (const auto& [first, last] : c.ranges) {
      BaseTable t;
      t.size = size;
      size += 100;
      // The range includes its last node, and each node has its own number as LSN, so a node in
      // two tables has equal versions there.
      for (uint64_t n = first; n <= last; ++n) {
        t.rows.push_back(base_live(n, n, {0}, {{"body", Value::str("w")}}));
      }
      tables.push_back(std::move(t));
    }
    // A peak of 300 in the disjoint case would mean an exhausted input was kept.
    const auto outs = rebuild_bases({base_text_plan()}, tables);
    ASSERT_EQ(outs.size(), 1u) << c.name;
    EXPECT_EQ(outs[0].peak_active_input_bytes, c.peak) << c.name;
    // The overlapping case writes six rows, but nodes 2 and 3 are in both tables and count once,
    // which leaves 4 as in the other cases.
    EXPECT_EQ(base_text_rows(outs[0]), 4u) << c.name;
  }
}

TEST(BaseRebuild, RefusesWhatDisagreesWithThePlan) {
  // The min keys are nodes 1 and 2, so the activation order is 0, 1 and a delivery of 1, 0 is
  // wrong.
  const std::vector<BaseTable> two{{"Doc", {base_live(1, 1, {0}, {{"body", Value::str("a")}})}},
                                   {"Doc", {base_live(2, 1, {0}, {{"body", Value::str("b")}})}}};
  catalog::Manifest no_text = rebuild_basis();
  no_text.text_indexes.clear();
  catalog::Manifest two_vectors = rebuild_basis();
  // A second entry with the same name makes the lookup of the vector index ambiguous.
  two_vectors.vector_indexes.push_back(two_vectors.vector_indexes[0]);
  struct Case {
    const char* name;
    std::vector<PhysicalSearchLsmPlan> plans;
    std::vector<size_t> order;
    catalog::Manifest manifest;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Each case departs from a working setup in one respect. The early end sends only table 0 of
  // two, and the small share gives two jobs 100000 bytes between them.
  const std::vector<Case> cases{
      {"no plan", {}, {}, rebuild_basis(), {}, "Search-LSM compaction has no build memory share"},
      {"text entry missing",
       {base_text_plan()},
       {},
       no_text,
       {},
       "text Search-LSM compaction catalog entry is missing or ambiguous"},
      {"vector entry ambiguous",
       {base_vector_plan()},
       {},
       two_vectors,
       {},
       "vector Search-LSM compaction catalog entry is missing or ambiguous"},
      {"stream ends early",
       {base_text_plan()},
       {0},
       rebuild_basis(),
       {},
       "Search-LSM base fetch stream ended before all planned Nodes SSTs arrived"},
      {"wrong delivery",
       {base_text_plan()},
       {1, 0},
       rebuild_basis(),
       {},
       "Search-LSM base fetch delivery disagrees with activation order"},
      {"share too small",
       {base_text_plan(), base_vector_plan()},
       {},
       rebuild_basis(),
       {{"ZELKRA_INDEX_BUILD_MEMORY_BYTES", "100000"}},
       "cannot fund 2 concurrent search-index collectors"},
  };
  for (const Case& c : cases) {
    try {
      rebuild_bases(c.plans, two, c.order, c.manifest, c.env);
      // This records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const core::StorageError& e) {
      // The message is searched for and not compared whole, since the error text may carry more
      // around it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }

  // A table whose first key is not its manifest min_key.
  WrittenTables w = write_tables(two);
  // The table really starts at node 2. Node 3 is still above the first table's key, so the
  // activation order stays 0, 1 and the delivery is accepted; only the check of the first key can
  // fail.
  w.inputs[1].min_key = nt::id_of(3);
  // The channel is filled by hand because rebuild_bases writes its own inputs and would put the
  // correct min_key back.
  BaseFetchChannel channel(4);
  channel.send(FetchedNodesInput{0, w.bodies[0]});
  channel.send(FetchedNodesInput{1, w.bodies[1]});
  channel.close_send();
  try {
    run_base_rebuilds({base_text_plan()}, rebuild_basis(), w.inputs, channel,
                      core::env_from_map({}));
    ADD_FAILURE() << "no error";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::Corrupted);
    EXPECT_NE(std::string(e.what()).find("Nodes SST first key disagrees with manifest min_key"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("<search-lsm-compaction-input>"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(channel.send(FetchedNodesInput{})) << "a failed rebuild closes its end";
}

// Label ids decide whenever a row has some, even against the table's label: {1, 0} matches in an
// Other table, {1} does not in a Doc table. Without ids the table's label decides, even when the
// index's label id is unknown; an unknown id never matches a row that has ids.
TEST(BaseRebuild, LabelOfARow) {
  struct Case {
    std::optional<uint32_t> label_id;
    std::vector<uint32_t> row;
    const char* input_label;
    bool labelled;
  };
  for (const Case& c :
       {Case{0, {1, 0}, "Other", true}, Case{0, {1}, "Doc", false}, Case{0, {}, "Doc", true},
        Case{0, {}, "Other", false}, Case{std::nullopt, {}, "Doc", true},
        Case{std::nullopt, {0}, "Doc", false}}) {
    EXPECT_EQ(base_row_has_label(c.label_id, "Doc", c.row, c.input_label), c.labelled)
        << c.input_label << " " << c.row.size();
  }
  core::PropertyMap props{{"b", Value::i64(1)}, {"a", Value::str("x")}};
  // The names are out of order and c is not among the properties; each name still gets an entry,
  // so the result has three.
  const auto projected = project_filter_properties(props, std::vector<std::string>{"c", "a", "b"});
  ASSERT_EQ(projected.size(), 3u);
  EXPECT_EQ(projected.at("c").kind(), Value::Kind::Null);
  // An Integer cannot be a native filter value: it filters as Null.
  EXPECT_EQ(projected.at("b").kind(), Value::Kind::Null);
  // A null pointer here would mean the value is not a string, so this must stop the test before
  // the next line dereferences it.
  ASSERT_NE(projected.at("a").get_if<std::string>(), nullptr);
  EXPECT_EQ(*projected.at("a").get_if<std::string>(), "x");
}

}  // namespace
}  // namespace zelkra::storage::compaction
