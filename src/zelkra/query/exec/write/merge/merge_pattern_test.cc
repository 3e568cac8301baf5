// MERGE of one pattern for one row, and the batched relationship lookup of MERGE between bound
// nodes: the refusals, the batch's shapes, and the batch answering as the per-row lookups do.
#include "zelkra/query/exec/write/merge/merge_pattern.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/exec/write/merge/merge_relationship_batch.h"
#include "zelkra/query/exec/write/merge/merge_rows.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using plan::CreatePatternPart;
using plan::Direction;
using storage::test_node_id;
using testing::parse_expression;
using Merge = plan::LogicalPlan::Merge;

CreatePatternPart merge_node_part(std::string variable, std::vector<std::string> labels) {
  return {CreatePatternPart::Node{std::move(variable), std::move(labels), {}}};
}

// The type is fixed to "R", the one that edges() scans.
CreatePatternPart merge_rel_part(std::string left, std::string right, Direction direction,
                                 plan::PropertyMap properties = {},
                                 std::optional<std::string> variable = std::nullopt) {
  CreatePatternPart::Relationship rel;
  rel.edge_type = "R";
  rel.variable = std::move(variable);
  rel.left = std::move(left);
  rel.right = std::move(right);
  rel.direction = direction;
  rel.properties = std::move(properties);
  return {std::move(rel)};
}

// Both item lists stay empty, so the statistics reflect matching and creation alone.
Merge merge_clause(std::vector<CreatePatternPart> parts) {
  Merge merge;
  merge.parts = std::move(parts);
  return merge;
}

// A bound node as an earlier clause would leave it in the row. Its label and empty properties
// agree with the nodes SetUp stages.
RuntimeValue merge_node_value(uint64_t n) {
  return RuntimeValue::node({test_node_id(n), {"P"}, {}});
}

class MergePatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    // Nodes 1 to 4 are staged, not committed, and have no properties.
    for (uint64_t n = 1; n <= 4; ++n) session_->upsert_node("P", test_node_id(n), {{}, 1, {}});
  }

  // Each call wraps the same session, parameters and statistics, so the counters add up over the
  // calls of one test.
  WriteContext context() { return {*session_, params_, stats_}; }

  // Returns the refusal text, or "(merged)" when nothing was thrown, so a case that unexpectedly
  // succeeds shows up as a readable mismatch.
  std::string error(const std::vector<CreatePatternPart>& parts, const Row& row) {
    try {
      execute_merge(merge_clause(parts), row, context());
    } catch (const plan::ExecError& e) {
      return e.what();
    }
    return "(merged)";
  }

  // Counts staged relationships as well as committed ones.
  size_t edges() { return session_->snapshot_with_staged()->edges().scan("R").size(); }

  std::unique_ptr<storage::WriterSession> session_;
  Params params_;
  WriteStats stats_;
};

// Each case departs from a working MERGE in one respect and checks the full text, including the
// variable it names.
TEST_F(MergePatternTest, RefusalsNameTheirVariable) {
  params_["m"] = RuntimeValue::map({{"_id", RuntimeValue::string("x")}});
  // `s` is bound, but to a string. It must be refused with the same words as a name that is not
  // bound at all.
  const Row bound{
      {"a", merge_node_value(1)}, {"b", merge_node_value(2)}, {"s", RuntimeValue::string("x")}};
  plan::PropertyMap id_entry;
  id_entry.entries.push_back({"_id", parse_expression("1")});
  // The spread hides `_id` inside a parameter, so this refusal can only come once the map has been
  // evaluated.
  plan::PropertyMap id_spread;
  id_spread.spread = parse_expression("$m");
  struct Case {
    const char* name;
    std::vector<CreatePatternPart> parts;
    const char* message;
  };
  const Case cases[] = {
      {"two nodes",
       {merge_node_part("x", {"P"}), merge_node_part("y", {"P"})},
       "runtime: MERGE pattern must contain at least one node"},
      {"head unbound",
       {merge_rel_part("z", "b", Direction::Right)},
       "runtime: MERGE head `z` not found in pattern or outer scope"},
      {"head not a node",
       {merge_rel_part("s", "b", Direction::Right)},
       "runtime: MERGE head `s` not found in pattern or outer scope"},
      {"tail unbound",
       {merge_rel_part("a", "z", Direction::Right)},
       "runtime: MERGE tail `z` not found in pattern or outer scope"},
      {"_id entry",
       {merge_rel_part("a", "b", Direction::Right, id_entry)},
       "runtime: _id is not valid on a relationship MERGE"},
      {"_id spread",
       {merge_rel_part("a", "b", Direction::Right, id_spread)},
       "runtime: _id is not valid on a relationship MERGE"},
      {"undirected",
       {merge_rel_part("a", "b", Direction::Undirected)},
       "runtime: MERGE relationship must be directed"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.parts, bound), c.message) << c.name;
  // The cases share one session, so this shows that none of the refused patterns left a
  // relationship behind.
  EXPECT_EQ(edges(), 0u);
}

// A label-less node pattern looks at every node, never at the label named "".
TEST_F(MergePatternTest, ALabelLessNodeMatchesAnyNode) {
  // Node 9 alone has k, and under a label other than P. The pattern (n {k: 1}) can find it only by
  // looking across labels.
  session_->upsert_node("Q", test_node_id(9), {{{"k", core::Value::i64(1)}}, 1, {}});
  CreatePatternPart part = merge_node_part("n", {});
  std::get<CreatePatternPart::Node>(part.part).properties.entries.push_back(
      {"k", parse_expression("1")});
  const std::vector<Row> rows = execute_merge(merge_clause({part}), {}, context());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().at("n").as_node()->id, test_node_id(9));
  // Had the lookup missed node 9, MERGE would have created a node and still returned one row, so
  // the counter is checked too.
  EXPECT_EQ(stats_.nodes_created, 0u);
}

// The row a = 1, b = 2 is fit for the batch, so each case is declined for the one thing it
// changes. A single unsuitable row is enough: the string case has a good row in front of it.
TEST_F(MergePatternTest, BoundRelationshipBatchDeclinesOtherShapes) {
  const std::vector<Row> rows = {{{"a", merge_node_value(1)}, {"b", merge_node_value(2)}}};
  struct Case {
    const char* name;
    std::vector<CreatePatternPart> parts;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"no rows", {merge_rel_part("a", "b", Direction::Right)}, {}},
      {"undirected", {merge_rel_part("a", "b", Direction::Undirected)}, rows},
      {"two relationships",
       {merge_rel_part("a", "b", Direction::Right), merge_rel_part("b", "a", Direction::Right)},
       rows},
      {"tail is a node part",
       {merge_rel_part("a", "c", Direction::Right), merge_node_part("c", {"P"})},
       rows},
      {"tail bound to a string",
       {merge_rel_part("a", "b", Direction::Right)},
       {rows[0], {{"a", merge_node_value(1)}, {"b", RuntimeValue::string("x")}}}},
      {"a node pattern", {merge_node_part("a", {"P"})}, rows},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(prepare_bound_relationship_merge_batch(c.parts, c.rows, *session_)) << c.name;
  }
}

TEST_F(MergePatternTest, BoundRelationshipBatchKeysEveryRow) {
  // The relationship runs 2->1, which the pattern (a)<-[:R]-(b) reaches from a = 1 and b = 2.
  session_->upsert_edge("R", test_node_id(2), test_node_id(1), {{{"w", core::Value::i64(3)}}, 1});
  const std::vector<Row> rows = {{{"a", merge_node_value(1)}, {"b", merge_node_value(2)}},
                                 {{"a", merge_node_value(1)}, {"b", merge_node_value(3)}},
                                 {{"a", merge_node_value(1)}, {"b", merge_node_value(2)}}};
  const auto batch = prepare_bound_relationship_merge_batch(
      {merge_rel_part("a", "b", Direction::Left)}, rows, *session_);
  ASSERT_TRUE(batch);
  // Keys are kept per row, duplicates included, while the cache holds one entry per distinct
  // relationship: three rows, but two entries, for 2->1 and 3->1.
  ASSERT_EQ(batch->keys.size(), 3u);
  EXPECT_EQ(batch->keys[0], (RelationshipKey{"R", test_node_id(2), test_node_id(1)}));  // `<-`
  EXPECT_EQ(batch->cache.size(), 2u);
  const auto& found = batch->cache.at(batch->keys[0]);
  ASSERT_TRUE(found);
  EXPECT_NE(found->properties.at("w").get_if<int64_t>(), nullptr);
  // 3->1 does not exist and is still in the cache, recorded as absent; at() would throw if the
  // entry were missing.
  EXPECT_FALSE(batch->cache.at(batch->keys[1]));
}

// The batch answers what per-row lookups would: each row refreshes the shared cache with what it
// staged, so a later row with the same endpoints matches instead of creating again, and a rerun
// without the batch finds everything in place.
TEST_F(MergePatternTest, BatchedAndPerRowMergeStageTheSameRelationships) {
  session_->upsert_edge("R", test_node_id(1), test_node_id(2), {{}, 1});
  std::vector<Row> rows;
  // Traced by the target node: 2, 3 and 4 are each created at their first appearance, and the
  // second 3, the second 2 and the second 4 match, which gives three creations for six rows.
  for (uint64_t n : {2, 3, 3, 4, 2, 4})
    rows.push_back({{"a", merge_node_value(1)}, {"b", merge_node_value(n)}});
  plan::PropertyMap weight;
  weight.entries.push_back({"w", parse_expression("1")});
  // The property and the variable together force the probe to load the relationship; a bare
  // pattern would test existence only.
  const Merge merge = merge_clause({merge_rel_part("a", "b", Direction::Right, weight, "r")});
  const std::vector<Row> out = merge_rows(merge, rows, context(), true);
  ASSERT_EQ(out.size(), rows.size());
  // (1,2) existed without w: the first row re-creates it with w; later rows match.
  EXPECT_EQ(stats_.relationships_created, 3u);
  for (const Row& row : out) EXPECT_NE(row.at("r").as_rel(), nullptr);
  const auto staged = session_->snapshot_with_staged()->edges().scan("R");
  // Creating 1->2 again replaced the stored relationship instead of adding a second one, since
  // type and endpoints are its identity.
  ASSERT_EQ(staged.size(), 3u);
  for (const auto& edge : staged) EXPECT_EQ(edge.properties.size(), 1u);

  // The same rows again, one at a time and without the batch: nothing new.
  for (Row& row : rows) execute_merge(merge, std::move(row), context());
  EXPECT_EQ(stats_.relationships_created, 3u);
}

// The batch's cache answers the probe before storage; a version the statement staged since
// answers before the cache.
TEST_F(MergePatternTest, TheEdgeCacheAnswersUnlessTheStatementStagedTheRelationship) {
  session_->upsert_edge("R", test_node_id(1), test_node_id(2), {{}, 1});
  // Committing takes the relationship out of the staged writes, which would otherwise answer
  // before the cache.
  session_->commit_batch();
  const Merge merge = merge_clause({merge_rel_part("a", "b", Direction::Right)});
  const Row row{{"a", merge_node_value(1)}, {"b", merge_node_value(2)}};
  const RelationshipKey key{"R", test_node_id(1), test_node_id(2)};
  // A key with an empty value says known to be absent. An empty cache would say nothing and the
  // stored relationship would be found.
  MergeEdgeCache cache{{key, std::nullopt}};
  // The batch refers to the cache rather than copying it, so the reset further down reaches the
  // second call.
  const MergeEdgeBatch batch{key, cache};
  // Stored, but the cache says absent: the cache is believed.
  execute_merge(merge, row, context(), nullptr, &batch);
  EXPECT_EQ(stats_.relationships_created, 1u);
  // The creation above is staged now: later rows match whatever the cache held.
  cache[key] = std::nullopt;
  // The first call had refreshed the entry, and it was set back to absent on purpose. The staged
  // version is asked first, so this call matches and the counter stays at one.
  execute_merge(merge, row, context(), nullptr, &batch);
  EXPECT_EQ(stats_.relationships_created, 1u);
}

}  // namespace
}  // namespace zelkra::query::exec::write
