/*
 * Checks when the inputs of a hash join change sides and which subplans the pass enters. The plans
 * are built by hand from two labelled scans, so their estimates follow from the label counts in
 * sized_labels(). Where nothing may change, a clone goes through the pass and the result is
 * compared with the original.
 */
#include "zelkra/query/optimize/rewrite/order_hash_join_inputs.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize {
namespace {

using LP = plan::LogicalPlan;
using plan::PlanBox;
using testing::parse_expr;

// The counts, 1000 and 10, lie far apart, so the larger side is never in doubt.
PlannerStats sized_labels() {
  PlannerStats s;
  s.labels["Big"] = LabelStats{"Big", 1000, {}};
  s.labels["Small"] = LabelStats{"Small", 10, {}};
  return s;
}

PlanBox sized_scan(std::string variable, std::string label) {
  return plan::box(LP::NodeScan{std::move(label), std::move(variable), {}, std::nullopt});
}

// The residual names both variables and is the same in each join, which lets a test see that a
// swap leaves it alone.
LP join(PlanBox left, PlanBox right, const char* a, const char* b) {
  return LP{LP::HashJoin{std::move(left),
                         std::move(right),
                         {{parse_expr(a), parse_expr(b)}},
                         parse_expr("x.k < y.k")}};
}

TEST(OrderHashJoinInputs, SmallerInputBuilds) {
  const PlannerStats stats = sized_labels();
  const LP out = order_hash_join_inputs(
      join(sized_scan("x", "Big"), sized_scan("y", "Small"), "x.a", "y.b"), stats);
  const auto& j = *out.as<LP::HashJoin>();
  EXPECT_EQ(j.left->as<LP::NodeScan>()->variable, "y");
  EXPECT_EQ(j.keys[0].left.to_text(), "y.b");
  EXPECT_EQ(j.keys[0].right.to_text(), "x.a");
  EXPECT_EQ(j.residual->to_text(), "(x.k < y.k)");
  // The small scan is on the left by now, and 10 > 1000 is false, so a second run keeps the order.
  EXPECT_TRUE(order_hash_join_inputs(out.clone(), stats) == out);

  const LP equal = join(sized_scan("x", "Big"), sized_scan("y", "Big"), "x.a", "y.b");
  EXPECT_TRUE(order_hash_join_inputs(equal.clone(), stats) == equal);
  // Has the larger scan on the left, as the first join did, so it would change if semi joins were
  // treated alike.
  const LP semi{LP::HashSemiJoin{sized_scan("x", "Big"),
                                 sized_scan("y", "Small"),
                                 {{parse_expr("x.a"), parse_expr("y.b")}},
                                 std::nullopt,
                                 false}};
  EXPECT_TRUE(order_hash_join_inputs(semi.clone(), stats) == semi);
}

// Joins in a PatternList subplan or an Apply's per-row side are ordered; in a Foreach body not.
TEST(OrderHashJoinInputs, WhichSubplansAreOrdered) {
  const PlannerStats stats = sized_labels();
  const LP unordered = join(sized_scan("x", "Big"), sized_scan("y", "Small"), "x.a", "y.b");
  LP::Foreach f;
  f.input = plan::box(LP::Empty{});
  f.variable = "i";
  f.list = parse_expr("[1]");
  f.body = PlanBox(unordered.clone());
  // The body holds a join that would be swapped if the pass reached it.
  const LP foreach{std::move(f)};
  EXPECT_TRUE(order_hash_join_inputs(foreach.clone(), stats) == foreach);
  const LP apply{LP::Apply{plan::box(LP::Empty{}), PlanBox(unordered.clone())}};
  const LP out = order_hash_join_inputs(apply.clone(), stats);
  EXPECT_EQ(out.as<LP::Apply>()->right->as<LP::HashJoin>()->left->as<LP::NodeScan>()->variable,
            "y");
}

}  // namespace
}  // namespace zelkra::query::optimize
