/*
 * These tests build small SemiApply plans by hand, run decorrelate over them and check whether the
 * result is a HashSemiJoin or the same plan as before. The builders at the top make the plan
 * nodes, and the table test reads the outcome through one string: the label scanned on the join's
 * right side, or an empty string when no join came out. The remaining tests look at the parts of
 * the join that this string does not show, and at where in a larger plan the rewrite takes place.
 */
#include "zelkra/query/optimize/rewrite/decorrelate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/plan/plan_tree_text.h"
#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize {
namespace {

using LP = plan::LogicalPlan;
using plan::PlanBox;

PlanBox node_scan(std::string variable, std::optional<std::string> label) {
  return plan::box(LP::NodeScan{std::move(label), std::move(variable), {}, std::nullopt});
}

PlanBox hop(PlanBox input, std::string source, std::string target,
            std::vector<std::string> labels = {}) {
  LP::Expand e;
  e.input = std::move(input);
  e.source = std::move(source);
  e.target = std::move(target);
  e.target_labels = std::move(labels);
  return plan::box(std::move(e));
}

PlanBox arg(std::vector<std::string> names) { return plan::box(LP::Argument{std::move(names)}); }

// With `anti` set the plan keeps the left rows that have no match on the right.
LP semi(PlanBox left, PlanBox right, bool anti = false) {
  return LP{LP::SemiApply{std::move(left), std::move(right), anti}};
}

std::string decorrelated_tree(const LP& p) {
  std::string out;
  plan::explain::render_plain(p, 0, out);
  return out;
}

// The label the rewritten subplan scans, or "" when the SemiApply stayed.
std::string scanned_label(const LP& out) {
  const auto* join = out.as<LP::HashSemiJoin>();
  if (join == nullptr) return "";
  // The walk follows first inputs only, so the leftmost leaf of the join's right side must be a
  // NodeScan.
  const LP* p = join->right.get();
  while (p->as<LP::NodeScan>() == nullptr) p = p->children()[0];
  return p->as<LP::NodeScan>()->label.value_or("<none>");
}

TEST(Decorrelate, WhenTheSubplanQualifies) {
  // A plan owns its inputs, so each case calls this to get a subplan of its own.
  const auto subplan = [] { return hop(arg({"p"}), "p", "m"); };
  struct Case {
    const char* name;
    LP plan;
    std::string label;  // "" : unchanged
  };
  Case cases[] = {
      {"labelled scan", semi(node_scan("p", "Person"), subplan()), "Person"},
      {"first target label", semi(hop(node_scan("x", "X"), "x", "p", {"A", "B"}), subplan()), "A"},
      {"no Argument", semi(node_scan("p", "Person"), node_scan("m", "M")), ""},
      {"two Arguments",
       semi(node_scan("p", "Person"),
            plan::box(LP::CrossProduct{hop(arg({"p"}), "p", "m"), arg({"p"})})),
       ""},
      {"two names", semi(node_scan("p", "Person"), hop(arg({"p", "q"}), "p", "m")), ""},
      {"aggregate in the subplan",
       semi(node_scan("p", "Person"), plan::box(LP::Aggregate{subplan(), {}, {}})), ""},
      {"distinct in the subplan",
       semi(node_scan("p", "Person"), plan::box(LP::Distinct{subplan()})), ""},
      {"union that agrees",
       semi(plan::box(LP::Union{node_scan("p", "Person"), node_scan("p", "Person"), true}),
            subplan()),
       "Person"},
      {"union that disagrees",
       semi(plan::box(LP::Union{node_scan("p", "Person"), node_scan("p", "Robot"), true}),
            subplan()),
       ""},
      {"a write may change labels",
       semi(plan::box(LP::Set{node_scan("p", "Person"), {}}), subplan()), ""},
      {"aggregate keeps a grouped node",
       semi(plan::box(
                LP::Aggregate{node_scan("p", "Person"), {{testing::parse_expr("p"), "p"}}, {}}),
            subplan()),
       "Person"},
      {"aggregate drops the rest",
       semi(plan::box(
                LP::Aggregate{node_scan("p", "Person"), {{testing::parse_expr("1"), "k"}}, {}}),
            subplan()),
       ""},
      {"unwind rebinds",
       semi(plan::box(LP::Unwind{node_scan("p", "Person"), testing::parse_expr("[1]"), "p"}),
            subplan()),
       ""},
  };
  // For "first target label" the outer side binds p through a hop with labels A and B, and the
  // rewritten subplan is expected to scan A, the first of them.
  for (Case& c : cases) {
    // decorrelate consumes its argument. The clone keeps c.plan whole for the comparison below.
    const LP out = decorrelate(c.plan.clone());
    EXPECT_EQ(scanned_label(out), c.label) << c.name << "\n" << decorrelated_tree(out);
    // An empty label alone would also fit a plan changed in some other way, so these cases must
    // also compare equal to their input.
    if (c.label.empty()) {
      EXPECT_TRUE(out == c.plan) << c.name;
    }
  }
}

TEST(Decorrelate, AntiFlagAndJoinKey) {
  const LP out = decorrelate(semi(node_scan("p", "Person"), hop(arg({"p"}), "p", "m"), true));
  const auto* join = out.as<LP::HashSemiJoin>();
  ASSERT_NE(join, nullptr);
  EXPECT_TRUE(join->anti);
  // Both sides bind p, so the join needs one key, the same p._id expression left and right, and
  // nothing is left over for a residual.
  ASSERT_EQ(join->keys.size(), 1u);
  EXPECT_EQ(join->keys[0].left.to_text(), "p._id");
  EXPECT_TRUE(join->keys[0].left == join->keys[0].right);
  EXPECT_FALSE(join->residual.has_value());
}

// A SemiApply in a Foreach body is not examined; one in an Apply's per-row side is.
TEST(Decorrelate, ForeachBodyIsLeftAlone) {
  // This has the shape of the "labelled scan" case, which does become a join, so an unchanged
  // Foreach is due to where the SemiApply stands and not to its form.
  const LP inner = semi(node_scan("p", "Person"), hop(arg({"p"}), "p", "m"));
  LP::Foreach f;
  f.input = node_scan("x", "X");
  f.variable = "i";
  f.list = testing::parse_expr("[1]");
  f.body = PlanBox(inner.clone());
  const LP foreach{std::move(f)};
  EXPECT_TRUE(decorrelate(foreach.clone()) == foreach);
  const LP apply{LP::Apply{node_scan("x", "X"), PlanBox(inner.clone())}};
  const LP out = decorrelate(apply.clone());
  EXPECT_NE(out.as<LP::Apply>()->right->as<LP::HashSemiJoin>(), nullptr);
}

}  // namespace
}  // namespace zelkra::query::optimize
