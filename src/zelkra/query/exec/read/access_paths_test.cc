// The read executor's access paths: the row budget of a LIMIT without ORDER BY reaching scans,
// index seeks and expansions, the batched property lookups, the DISTINCT expand step and the
// ordered-index TopN, each checked against what the general road reads and returns.
#include "zelkra/query/exec/read/access_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using plan::box;
using plan::PlanBox;
using testing::parse_expression;
using LP = plan::LogicalPlan;
using RV = RuntimeValue;

// Records what the executor asks of storage.
class RecordingGraphReads : public testing::InMemoryGraphReads {
 public:
  mutable std::vector<uint64_t> scan_budgets;
  mutable std::vector<std::vector<std::string>> batches;
  mutable std::vector<std::string> single_reads;
  mutable std::vector<uint64_t> seek_budgets;
  mutable uint64_t widened = 0;
  mutable bool in_batch = false;
  uint64_t index_candidates = 0;  // with an index: how many ids a seek holds
  std::optional<std::vector<core::NodeId>> ordered;

  std::vector<NodeValue> scan_nodes_limited(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates,
      const std::optional<std::vector<std::string>>& projection, uint64_t budget) const override {
    scan_budgets.push_back(budget);
    return InMemoryGraphReads::scan_nodes_limited(label, predicates, projection, budget);
  }
  std::optional<std::vector<std::vector<NodeValue>>> batch_nodes_by_property(
      const std::string& label, const std::string& property,
      const std::vector<std::string>& values) const override {
    batches.push_back(values);
    in_batch = true;  // the default batch asks nodes_by_properties per value
    auto out = InMemoryGraphReads::batch_nodes_by_property(label, property, values);
    in_batch = false;
    return out;
  }
  std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const override {
    if (!in_batch) {
      std::string text;
      testing::describe_into(text, values.front());
      single_reads.push_back(text);
    }
    return InMemoryGraphReads::nodes_by_properties(label, properties, values);
  }
  IndexSeek indexed_node_ids_by_property_value(const std::string& label,
                                               const std::string& property, const core::Value&,
                                               uint64_t, uint64_t budget) const override {
    if (index_candidates == 0) return NoUsableIndex{};
    seek_budgets.push_back(budget);
    if (index_candidates > budget) return CandidatesOverBudget{};
    IndexedIds ids;
    for (const NodeValue& n : nodes) {
      if (n.labels.count(label) != 0 && n.properties.count(property) != 0) ids.ids.push_back(n.id);
    }
    return ids;
  }
  void count_widened_lookup() const override { ++widened; }
  std::optional<std::vector<core::NodeId>> ordered_node_ids_by_string_property(
      const std::string&, const std::string&, uint64_t) const override {
    return ordered;
  }
};

class AccessPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint8_t i = 1; i <= 30; ++i) {
      graph.add_node(i, {"P"},
                     {{"name", RV::string(std::string(1, static_cast<char>('a' + i % 26)))},
                      {"k", RV::integer(i % 3)}});
    }
    for (uint8_t i = 1; i < 30; ++i) graph.add_edge("T", i, i + 1);
  }
  std::vector<Row> run(const PlanBox& plan) {
    const PlanVariables variables = analyze_plan_variables(*plan);
    return execute_read_plan(*plan, ReadContext{graph, params, variables});
  }

  RecordingGraphReads graph;
  Params params;
};

PlanBox node_scan(std::optional<std::string> label = "P") {
  return box(LP::NodeScan{std::move(label), "n", {}, std::nullopt});
}

PlanBox top_n(PlanBox input, uint64_t skip, uint64_t limit, std::vector<plan::SortKey> keys = {}) {
  return box(LP::TopN{std::move(input), std::move(keys), plan::CountValue::literal(skip),
                      plan::CountValue::literal(limit)});
}

PlanBox projection(PlanBox input, const char* expr, bool distinct = false) {
  return box(LP::Project{std::move(input), {{parse_expression(expr), "x"}}, distinct, true});
}

TEST_F(AccessPathsTest, ALimitWithoutOrderReachesTheScan) {
  // SKIP 5 LIMIT 10 through two plain projections: the scan is asked for 15 rows and the TopN
  // keeps rows 6 to 15.
  const std::vector<Row> rows = run(top_n(projection(projection(node_scan(), "n"), "x.k"), 5, 10));
  EXPECT_EQ(graph.scan_budgets, std::vector<uint64_t>{15});
  EXPECT_EQ(rows.size(), 10u);
  // A Filter runs its scan in full; a budget of 0 scans for nothing.
  graph.scan_budgets.clear();
  EXPECT_EQ(run(top_n(box(LP::Filter{node_scan(), parse_expression("n.k = 1")}), 0, 2)).size(), 2u);
  EXPECT_TRUE(graph.scan_budgets.empty());
  EXPECT_TRUE(run(top_n(node_scan(), 0, 0)).empty());
  EXPECT_EQ(graph.scan_budgets, std::vector<uint64_t>{0});
}

TEST_F(AccessPathsTest, PropertyLookupsBatchStringsAndReadOthersPerRow) {
  LP::NodeByPropertyValue lookup{testing::unwind_plan("['b', 5, null, 'b', 'c']", "v"),
                                 "P",
                                 "n",
                                 "name",
                                 parse_expression("v"),
                                 true};
  const std::vector<Row> rows = run(projection(box(std::move(lookup)), "n.name"));
  // One batch for every string row (repeats answered each time); 5 alone; Null reads nothing.
  EXPECT_EQ(graph.batches, (std::vector<std::vector<std::string>>{{"b", "b", "c"}}));
  EXPECT_EQ(graph.single_reads, std::vector<std::string>{"5"});
  EXPECT_EQ(testing::row_texts(rows),
            (std::vector<std::string>{"x='b'", "x='b'", "x='b'", "x='b'", "x='c'", "x='c'"}));
}

TEST_F(AccessPathsTest, IndexSeekWidensItsCandidateBudgetFourfold) {
  graph.index_candidates = 30;
  LP::NodeByPropertyValue lookup{
      testing::unwind_plan("[1, 2]", "v"), "P", "n", "k", parse_expression("v"), true};
  const std::vector<Row> rows = run(top_n(box(std::move(lookup)), 0, 3));
  // 3 wanted: 3, 12, 48 candidates; every node of the answer is kept, the TopN cuts.
  EXPECT_EQ(graph.seek_budgets, (std::vector<uint64_t>{3, 12, 48}));
  EXPECT_EQ(graph.widened, 2u);
  EXPECT_EQ(rows.size(), 3u);
  // Without an index the general read answers, cut to the rows still wanted.
  graph.index_candidates = 0;
  EXPECT_EQ(run(top_n(box(LP::NodeByPropertyValue{testing::unwind_plan("[1]", "v"), "P", "n", "k",
                                                  parse_expression("v"), true}),
                      0, 4))
                .size(),
            4u);
}

PlanBox var_expand(PlanBox input, uint32_t min, uint32_t max) {
  plan::VarLength range;
  range.min = min;
  range.max = max;
  LP::Expand e{std::move(input), "n", std::nullopt, parser::Direction::Right, std::nullopt, "b"};
  e.var_length = range;
  return box(std::move(e));
}

TEST_F(AccessPathsTest, ExpandStepShapes) {
  const auto shape = [&](const PlanBox& input, const char* item, std::optional<uint64_t> limit) {
    return expand_step_shape(*input, {{parse_expression(item), "x"}}, limit, params).has_value();
  };
  PlanBox sorted = top_n(var_expand(node_scan(), 1, 3), 0, plan::CountValue::kNoLimit,
                         {testing::sort_key("b.name")});
  EXPECT_TRUE(shape(var_expand(node_scan(), 1, 3), "b.name", std::nullopt));
  EXPECT_TRUE(shape(var_expand(node_scan(), 0, 2), "b.name", std::nullopt));
  EXPECT_TRUE(shape(sorted, "b.name", std::nullopt));
  EXPECT_FALSE(shape(sorted, "b.name", 5));  // sorts under a limit
  EXPECT_FALSE(shape(var_expand(node_scan(), 1, 3), "n.name + b.name", std::nullopt));  // two names
  EXPECT_FALSE(shape(var_expand(node_scan(), 1, 3), "1", std::nullopt));                // no name
  EXPECT_FALSE(shape(var_expand(node_scan(), 2, 3), "b.name", std::nullopt));  // starts at 2
  EXPECT_FALSE(shape(var_expand(node_scan(), 1, 1), "b.name", std::nullopt));  // ends at 1

  // The step's rows equal the general road's: DISTINCT over every path.
  for (const uint32_t max : {2u, 3u, 5u}) {
    const PlanBox plan = projection(var_expand(node_scan(), 1, max), "b.name", true);
    std::vector<Row> general =
        run(box(LP::Distinct{projection(var_expand(node_scan(), 1, max), "b.name")}));
    EXPECT_EQ(testing::row_texts(run(plan)), testing::row_texts(general)) << max;
  }
}

TEST_F(AccessPathsTest, OrderedIndexAnswersOnlyWhenComplete) {
  const PlanBox plan = top_n(node_scan(), 0, 2, {testing::sort_key("n.name")});
  const std::vector<std::string> general = testing::row_texts(run(plan));
  graph.ordered = std::vector<core::NodeId>{graph.nodes[25].id, graph.nodes[0].id};  // 'a', 'b'
  EXPECT_EQ(testing::row_texts(run(plan)), general);
  // A node missing from the answer's lookups, or one not holding a String there, sends the
  // TopN back to the scan; so does any shape but one ascending key over a plain labelled scan.
  core::NodeId missing;
  missing.bytes[0] = 0xEE;
  graph.nodes[3].properties["name"] = RV::integer(1);
  const std::vector<std::string> general_now = testing::row_texts(run(plan));
  const PlanBox descending = top_n(node_scan(), 0, 2, {testing::sort_key("n.name", true)});
  const std::vector<std::string> general_descending = testing::row_texts(run(descending));
  for (const auto& lie : {std::vector<core::NodeId>{graph.nodes[25].id, missing},
                          std::vector<core::NodeId>{graph.nodes[3].id, graph.nodes[0].id},
                          std::vector<core::NodeId>{graph.nodes[5].id, graph.nodes[6].id}}) {
    graph.ordered = lie;
    EXPECT_EQ(testing::row_texts(run(descending)), general_descending);
    if (lie[0] != graph.nodes[5].id) {
      EXPECT_EQ(testing::row_texts(run(plan)), general_now);
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
