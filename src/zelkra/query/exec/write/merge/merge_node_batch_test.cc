// The single-node MERGE batch: when it applies, what it reads ahead, and the state it leaves
// equal to that of the per-row MERGE without it on random rows with repeated keys.
#include "zelkra/query/exec/write/merge/merge_node_batch.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/exec/write/merge/merge_rows.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using plan::CreatePatternPart;
using testing::parse_expression;

// MERGE (n:L {k: r.k}) ON CREATE SET n.v = r.v ON MATCH SET n.seen = r.v
plan::LogicalPlan::Merge keyed_merge() {
  CreatePatternPart::Node node{"n", {"L"}, {}};
  node.properties.entries.push_back({"k", parse_expression("r.k")});
  plan::LogicalPlan::Merge merge;
  merge.parts.push_back({std::move(node)});
  merge.on_create.push_back({plan::SetItem::Property{"n", "v", parse_expression("r.v")}});
  merge.on_match.push_back({plan::SetItem::Property{"n", "seen", parse_expression("r.v")}});
  return merge;
}

// With `unique`, L is declared with its property k before any node is written; without it the
// schema stays without an entry for L, which sends the lookup of the same MERGE down another road.
std::unique_ptr<storage::WriterSession> open_session(bool unique) {
  auto session = storage::WriterSession::open(
      storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  if (unique) {
    catalog::Schema schema;
    catalog::LabelDef label{"L", {}};
    label.properties.push_back(
        storage::declared_property("k", catalog::DataType::Kind::Int64, true, false));
    schema.labels.emplace("L", label);
    session->publish_catalog_change(schema);
  }
  return session;
}

// k -> (v, seen) of every L node, and the number of L nodes.
std::pair<std::map<std::string, std::string>, size_t> state(storage::WriterSession& session) {
  // The staged snapshot shows merged nodes that no commit has stored yet. Two nodes with the same
  // k text fall into one map entry, so the node count is returned beside the map to expose a
  // duplicate.
  std::map<std::string, std::string> out;
  const auto nodes = session.snapshot_with_staged()->labels().scan(std::string("L"));
  for (const storage::NodeRecord& node : nodes) {
    std::string text;
    for (const auto& [name, value] : node.properties) text += name + "=" + value.debug() + " ";
    out[node.properties.at("k").debug()] = text;
  }
  return {out, nodes.size()};
}

TEST(MergeNodeBatch, AppliesOnlyToOneNodePatternOfAUniqueLabel) {
  auto session = open_session(true);
  Params params;
  WriteStats stats;
  const WriteContext context{*session, params, stats};
  // The row gives no r.v: preparation receives only the pattern parts, never the ON CREATE or ON
  // MATCH items that read it.
  const std::vector<Row> rows = {{{"r", RuntimeValue::map({{"k", RuntimeValue::integer(1)}})}}};
  const auto merge = keyed_merge();
  EXPECT_TRUE(prepare_single_node_merge_batch(merge.parts, rows, context));
  EXPECT_FALSE(prepare_single_node_merge_batch(merge.parts, {}, context));
  auto two = merge.parts;
  two.push_back({CreatePatternPart::Node{"m", {"L"}, {}}});
  EXPECT_FALSE(prepare_single_node_merge_batch(two, rows, context));
  auto other = merge.parts;
  // M has no definition in the schema, so no unique key covers the pattern.
  std::get<CreatePatternPart::Node>(other.front().part).labels = {"M"};
  EXPECT_FALSE(prepare_single_node_merge_batch(other, rows, context));

  // The same row and context are prepared again once a node holding k = 1 is staged; the node must
  // now be read ahead into the cache under its identifier.
  session->upsert_node("L", storage::test_node_id(7), {{{"k", core::Value::i64(1)}}, 1, {}});
  const auto batch = prepare_single_node_merge_batch(merge.parts, rows, context);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->patterns.size(), 1u);
  EXPECT_EQ(batch->cache.count(storage::test_node_id(7)), 1u);
}

TEST(MergeNodeBatch, LeavesTheStateOfThePerRowMerge) {
  // One fixed seed serves all rounds, so each round draws different rows while a failure can be
  // repeated.
  std::mt19937_64 random(58);
  for (int round = 0; round < 5; ++round) {
    std::vector<Row> rows;
    std::uniform_int_distribution<int> key(0, 40);
    for (int i = 0; i < 300; ++i) {
      // With k = 9, 10 and 11 the keys are 3.0, 3 and "3": the first two must share a node, the
      // third needs its own. The 41 draws give 14 numbers and 13 strings, at most 27 nodes for 300
      // rows.
      const int k = key(random);
      // Integers and floats of one number match each other; strings are apart.
      RuntimeValue value = k % 3 == 0   ? RuntimeValue::floating(k / 3)
                           : k % 3 == 1 ? RuntimeValue::integer(k / 3)
                                        : RuntimeValue::string(std::to_string(k / 3));
      rows.push_back(
          {{"r", RuntimeValue::map({{"k", std::move(value)}, {"v", RuntimeValue::integer(i)}})}});
    }
    // Only the first session declares the unique key the batch needs. The other has none for L, so
    // its lookups go by exact value and serve as the reference.
    auto batched = open_session(true);
    auto per_row = open_session(false);
    // A few keys stored and committed before the statement.
    for (auto* session : {batched.get(), per_row.get()}) {
      // Integers 0 to 3 are stored under the same identifiers in both sessions, so a Float row
      // such as 2.0 must match a stored Integer 2.
      for (uint64_t n = 0; n < 4; ++n) {
        session->upsert_node("L", storage::test_node_id(n + 1),
                             {{{"k", core::Value::i64(static_cast<int64_t>(n))}}, 1, {}});
      }
      session->commit_batch();
    }
    Params params;
    WriteStats batched_stats;
    WriteStats per_row_stats;
    const auto merge = keyed_merge();
    // Proves that the batch applies to these rows. Otherwise both sessions could run row by row
    // and the comparison below would show nothing.
    ASSERT_TRUE(
        prepare_single_node_merge_batch(merge.parts, rows, {*batched, params, batched_stats}));
    const auto a = merge_rows(merge, rows, {*batched, params, batched_stats}, true);
    const auto b = merge_rows(merge, rows, {*per_row, params, per_row_stats}, true);
    EXPECT_EQ(a.size(), rows.size());
    EXPECT_EQ(b.size(), rows.size());
    // Compares property text by key and the node count; identifiers of created nodes are not part
    // of the state.
    EXPECT_EQ(state(*batched), state(*per_row)) << "round " << round;
    EXPECT_EQ(batched_stats.nodes_created, per_row_stats.nodes_created);
    // The four stored nodes plus the created ones must account for every node, so none is lost or
    // created without being counted.
    EXPECT_EQ(state(*batched).second, 4 + batched_stats.nodes_created);
  }
}

}  // namespace
}  // namespace zelkra::query::exec::write
