/*
 * Pins the row estimates of the cost model for small hand-built plans. Each test fills a
 * PlannerStats, builds a plan whose leaves are scans or arguments, and compares the root's rows,
 * and in places its children and bindings, with figures worked out by hand. The leaves made by
 * rows_of write their node counts into the same statistics the estimate later reads, so plans must
 * be built before they are estimated.
 */
#include "zelkra/query/optimize/cost/cost_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::optimize::cost {
namespace {

using plan::CountValue;
using plan::LogicalPlan;
using plan::PlanBox;
using plan::testing::argument;
using plan::testing::scan;
using testing::parse_expr;
using LP = LogicalPlan;

// A leaf of `rows` rows: a scan of a label with that many nodes.
PlanBox rows_of(double rows, PlannerStats& stats, const std::string& variable = "x") {
  // The count times 1000 names the label, so leaves of different sizes do not overwrite each
  // other: 5 rows give "R5000" and 100 rows give "R100000". Two leaves of equal size share a
  // label, which is harmless because both store the same count.
  const std::string label = "R" + std::to_string(static_cast<uint64_t>(rows * 1000));
  stats.labels[label].node_count = static_cast<uint64_t>(rows);
  return scan(variable, label);
}

// Leaving out the types means an edge of any type, which is a different case from an empty list.
// Leaving out the length means a single hop.
PlanBox expand_of(PlanBox input, std::optional<std::vector<std::string>> types,
                  std::optional<plan::VarLength> var_length = {}) {
  LP::Expand e;
  e.input = std::move(input);
  e.source = "a";
  e.target = "b";
  e.edge_types = std::move(types);
  e.var_length = var_length;
  return plan::box(std::move(e));
}

double rows(const PlanBox& p, const PlannerStats& s) { return estimate(*p, s).rows; }

TEST(CostModel, EmptyStatisticsDefaults) {
  const PlannerStats s;
  // A scan without statistics is expected to give 0 rows, and an expansion of nothing stays 0. An
  // argument supplies one row, so the lines after it show the default fan-out itself: 2 for each
  // named type, hence 4 for T and U, and 2 when no type is named.
  EXPECT_EQ(rows(scan("a"), s), 0.0);
  EXPECT_EQ(rows(scan("a", "Ghost"), s), 0.0);
  EXPECT_EQ(rows(expand_of(scan("a"), std::vector<std::string>{"T"}), s), 0.0);
  EXPECT_EQ(rows(expand_of(argument({"a"}), std::vector<std::string>{"T"}), s), 2.0);
  EXPECT_EQ(rows(expand_of(argument({"a"}), std::vector<std::string>{"T", "U"}), s), 4.0);
  EXPECT_EQ(rows(expand_of(argument({"a"}), std::nullopt), s), 2.0);
}

TEST(CostModel, VarLengthFanOutIsCappedAndAnUnboundedMaximumIsNoNegativePower) {
  PlannerStats s;
  s.edge_types["T"].avg_out_degree = 30;
  plan::VarLength five;
  five.max = 5;
  // 30 to the power 5 is 24,300,000, far above the expected cap of 10,000 rows for one input row.
  EXPECT_EQ(rows(expand_of(argument({"a"}), std::vector<std::string>{"T"}, five), s), 10000.0);
  plan::VarLength unbounded;  // max = 2^32 - 1
  EXPECT_EQ(rows(expand_of(argument({"a"}), std::vector<std::string>{"T"}, unbounded), s), 10000.0);
  // A degree below 1 shrinks with each hop, and 0.5 to the power 2^32 - 1 underflows to exactly 0.
  // Read as a signed 32-bit number the maximum would be -1, and 0.5 to the power -1 would give 2
  // instead.
  s.edge_types["T"].avg_out_degree = 0.5;
  EXPECT_EQ(rows(expand_of(argument({"a"}), std::vector<std::string>{"T"}, unbounded), s), 0.0);
}

TEST(CostModel, OperatorTable) {
  PlannerStats s;
  // The builders capture the statistics by reference because rows_of has to register the label of
  // every leaf it makes.
  auto topn = [&](double in, uint64_t skip, uint64_t limit) {
    return plan::box(
        LP::TopN{rows_of(in, s), {}, CountValue::literal(skip), CountValue::literal(limit)});
  };
  auto unwind = [&](const char* list) {
    return plan::box(LP::Unwind{rows_of(2, s), parse_expr(list), "u"});
  };
  auto join = [&](std::vector<plan::JoinKey> keys) {
    return plan::box(
        LP::HashJoin{rows_of(100, s, "l"), rows_of(1000, s, "r"), std::move(keys), std::nullopt});
  };
  auto semi = [&](double right, bool anti) {
    return plan::box(LP::HashSemiJoin{rows_of(100, s), rows_of(right, s), {}, std::nullopt, anti});
  };
  // These two labels serve the keyed join at the end of the test. They cannot clash with the
  // leaves of rows_of, whose labels always have digits after the R.
  s.labels["L"].node_count = 10;
  s.labels["L"].properties["k"].ndv = 10;
  s.labels["R"].node_count = 50;
  s.labels["R"].properties["k"].ndv = 50;

  struct Case {
    const char* name;
    PlanBox plan;
    double rows;
  };
  std::vector<Case> cases;
  cases.push_back({"distinct of 1", plan::box(LP::Distinct{rows_of(1, s)}), 1});
  // The bare variable q says nothing about its truth, so the filter halves its single row.
  // Distinct may not exceed its input: 0.5 to the power 0.7 is about 0.62, yet 0.5 is expected.
  cases.push_back({"distinct of 0.5",
                   plan::box(LP::Distinct{plan::box(LP::Filter{rows_of(1, s), parse_expr("q")})}),
                   0.5});
  cases.push_back(
      {"distinct of 10000", plan::box(LP::Distinct{rows_of(10000, s)}), std::pow(1e4, 0.7)});
  cases.push_back({"limit 10 of 5", topn(5, 0, 10), 5});
  cases.push_back({"limit 10 of 100", topn(100, 0, 10), 10});
  // The skip is taken off before the limit applies, so 5 rows less 3 leave 2, and skipping 10 of 5
  // stops at 0 instead of going negative.
  cases.push_back({"skip 3 of 5", topn(5, 3, CountValue::kNoLimit), 2});
  cases.push_back({"skip 10 of 5", topn(5, 10, CountValue::kNoLimit), 0});
  cases.push_back({"union", plan::box(LP::Union{rows_of(100, s), rows_of(40, s), false}), 120});
  cases.push_back({"union all", plan::box(LP::Union{rows_of(100, s), rows_of(40, s), true}), 140});
  // The input has 2 rows, so three list items give 6 and a Null list gives none. A parameter's
  // length is unknown at planning time, and the expected 10 amounts to 5 items per row.
  cases.push_back({"unwind list", unwind("[1, 2, 3]"), 6});
  cases.push_back({"unwind null", unwind("NULL"), 0});
  cases.push_back({"unwind parameter", unwind("$p"), 10});
  // No label records a property zz, so nothing divides the full product of 100 x 1000.
  cases.push_back({"join unknown keys", join({{parse_expr("l.zz"), parse_expr("r.zz")}}), 100000});
  // A semi join keeps at most its left side, here the smaller of 100 and the right side's rows.
  // The anti form keeps what is left over: 100 - 30 = 70, and 0 once the right side is larger.
  cases.push_back({"semi", semi(30, false), 30});
  cases.push_back({"anti semi", semi(30, true), 70});
  cases.push_back({"semi of a larger right", semi(300, false), 100});
  cases.push_back({"anti semi of a larger right", semi(300, true), 0});
  cases.push_back(
      {"vector k",
       plan::box(LP::VectorSearch{
           std::nullopt, "v", "p", parse_expr("1"), CountValue::literal(5), "s", {}, {}}),
       5});
  cases.push_back(
      {"vector parameter k",
       plan::box(LP::VectorSearch{
           std::nullopt, "v", "p", parse_expr("1"), CountValue::parameter("k"), "s", {}, {}}),
       10});
  LP::CallProcedure call;
  call.name = "proc";
  cases.push_back({"procedure", plan::box(std::move(call)), 1000});
  // Both aggregates read 500 rows and are expected to give 1, whether the group key has no known
  // count or there is no key at all.
  LP::Aggregate unknown_keys;
  unknown_keys.input = rows_of(500, s);
  unknown_keys.group_keys.push_back({parse_expr("q"), "q"});
  cases.push_back({"aggregate unknown keys", plan::box(std::move(unknown_keys)), 1});
  LP::Aggregate no_keys;
  no_keys.input = rows_of(500, s);
  cases.push_back({"aggregate without keys", plan::box(std::move(no_keys)), 1});

  // Estimation starts only after all plans exist, when the shared statistics hold every leaf's
  // label. The trace names the failing case, since all of them share one assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(rows(c.plan, s), c.rows, 1e-9);
  }

  // Join keys with counts 10 and 50: 100 x 1000 / 50.
  LP::HashJoin keyed;
  keyed.left = scan("l", "L");
  keyed.right = scan("r", "R");
  keyed.keys.push_back({parse_expr("l.k"), parse_expr("r.k")});
  // Only the node counts change in this copy. The distinct counts stay at 10 and 50, and the
  // larger one divides the product.
  PlannerStats join_stats = s;
  join_stats.labels["L"].node_count = 100;
  join_stats.labels["R"].node_count = 1000;
  EXPECT_EQ(rows(plan::box(std::move(keyed)), join_stats), 2000.0);
}

TEST(CostModel, ScanPredicatesFiltersAndBindings) {
  PlannerStats s;
  s.node_count = 1000;
  LabelStats& person = s.labels["Person"];
  person.node_count = 100;
  person.properties["age"].min = catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(20);
  person.properties["age"].max = catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(40);
  person.properties["name"].ndv = 50;

  LP::NodeScan ns{"Person", "n", {}, {}};
  // The range 20 to 40 is stored as Int64 and the bound 30 as Int32, so the two must be compared
  // as plain numbers: 30 lies halfway, which leaves 0.5. Nothing is recorded for nick, so the
  // not-null test keeps the default 0.95.
  ns.predicates.push_back(plan::PropertyPredicate::compare(
      plan::PropertyPredicate::Op::Gt, "age",
      catalog::StatScalar::of<catalog::StatScalar::Type::Int32>(30)));
  ns.predicates.push_back(plan::PropertyPredicate::is_null("nick", true));
  EXPECT_NEAR(rows(plan::box(ns), s), 100 * 0.5 * 0.95, 1e-9);

  // The filter sees the scan's label through the bindings.
  const CostRow filtered =
      estimate(*plan::box(LP::Filter{scan("n", "Person"), parse_expr("n.name = 'x'")}), s);
  // 100 persons over 50 distinct names leave 2 rows. Without the label in the bindings the default
  // equality share would apply instead.
  EXPECT_EQ(filtered.rows, 2.0);
  EXPECT_EQ(filtered.op, "Filter");
  ASSERT_EQ(filtered.children.size(), 1u);
  EXPECT_EQ(filtered.children[0].op, "NodeScan");
  EXPECT_EQ(filtered.bindings.at("n").label, "Person");

  // Projection keeps a variable's binding under its alias; a dropped input loses the rest.
  LP::Project project{
      scan("n", "Person"), {{parse_expr("n"), "m"}, {parse_expr("1"), "one"}}, false, true};
  const CostRow projected = estimate(*plan::box(std::move(project)), s);
  // Just the two aliases remain: n itself is gone, m keeps its label, and the literal carries an
  // empty binding.
  EXPECT_EQ(projected.bindings.size(), 2u);
  EXPECT_EQ(projected.bindings.at("m").label, "Person");
  EXPECT_EQ(projected.bindings.at("one"), BindingInfo{});
}

TEST(CostModel, MultiwayTriangleAndForeach) {
  PlannerStats s;
  s.edge_types["E"].edge_count = 100;
  LP::MultiwayJoin j;
  j.vars = {{"a", std::nullopt, {}}, {"b", std::nullopt, {}}, {"c", std::nullopt, {}}};
  // The two numbers of each edge are positions in vars, so the three edges close a cycle. The
  // expected 1000 is the square root of 100 x 100 x 100, the usual bound for a triangle.
  j.edges = {{{"E"}, 0, 1}, {{"E"}, 1, 2}, {{"E"}, 2, 0}};
  EXPECT_NEAR(rows(plan::box(j), s), 1000.0, 1e-6);
  // Without edges nothing ties the variables together, and the expected 1e9 is 1000 for each of
  // the three, cubed.
  j.edges.clear();
  EXPECT_NEAR(rows(plan::box(j), s), 1e9, 1e-3);

  LP::Foreach f;
  f.input = argument({"a"});
  f.variable = "x";
  f.list = parse_expr("[1]");
  f.body = argument({"x"});
  const CostRow row = estimate(*plan::box(std::move(f)), s);
  // A Foreach holds an input and a body, yet its estimate carries one child, and the single input
  // row passes through.
  EXPECT_EQ(row.children.size(), 1u);
  EXPECT_EQ(row.rows, 1.0);
}

}  // namespace
}  // namespace zelkra::query::optimize::cost
