/*
 * Checks the filter tidying against rendered plan text, and the conjunct helpers against
 * expression text and whole expressions. Small builders make a plan from parsed predicates,
 * normalize() rewrites it, and tree() turns the outcome into the text that a table of cases
 * compares. A plan that must stay as it is goes in as a clone and is compared with the original.
 */
#include "zelkra/query/optimize/rewrite/normalize.h"

#include <gtest/gtest.h>

#include "zelkra/query/plan/plan_tree_text.h"
#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::optimize {
namespace {

using plan::PlanBox;
using plan::testing::scan;
using testing::parse_expr;
using LP = LogicalPlan;

PlanBox filter(PlanBox input, const char* predicate) {
  return plan::box(LP::Filter{std::move(input), parse_expr(predicate)});
}

// The hop always runs from n to m, so a label test on m concerns the target and one on n the
// source, whatever labels a case passes.
PlanBox expand(std::vector<std::string> target_labels) {
  LP::Expand e;
  e.input = scan("n");
  e.source = "n";
  e.target = "m";
  e.target_labels = std::move(target_labels);
  return plan::box(std::move(e));
}

// Starts at depth 0; each level below the root is indented by one more space, which the expected
// strings rely on.
std::string tree(const LogicalPlan& p) {
  std::string out;
  plan::explain::render_plain(p, 0, out);
  return out;
}

TEST(Normalize, TidiesFilters) {
  struct Case {
    const char* name;
    PlanBox plan;
    const char* expected;
  };
  // The two label test cases with a second filter differ only in order. A test directly above the
  // Expand vanishes on the way up, before the filter over it is looked at. A test above the filter
  // q sees a Filter instead of an Expand, so it is fused and stays. The rendered Expand line does
  // not show the target labels.
  Case cases[] = {
      {"true disappears", filter(scan("n"), "true"), "NodeScan label=* alias=n\n"},
      {"true AND true stays", filter(scan("n"), "true AND true"),
       "Filter ((TRUE AND TRUE))\n NodeScan label=* alias=n\n"},
      {"label the expand guarantees", filter(expand({"Person", "Admin"}), "m:Person"),
       "Expand source=n dir=-> target=m\n NodeScan label=* alias=n\n"},
      {"label the expand lacks", filter(expand({"Admin"}), "m:Person"),
       "Filter (__label_eq(m, 'Person'))\n Expand source=n dir=-> target=m\n"
       "  NodeScan label=* alias=n\n"},
      {"label on the source", filter(expand({"Person"}), "n:Person"),
       "Filter (__label_eq(n, 'Person'))\n Expand source=n dir=-> target=m\n"
       "  NodeScan label=* alias=n\n"},
      {"upper-case label test", filter(expand({"Person"}), "__LABEL_EQ(m, 'Person')"),
       "Expand source=n dir=-> target=m\n NodeScan label=* alias=n\n"},
      {"label test in a conjunction", filter(expand({"Person"}), "m:Person AND m.x = 1"),
       "Filter ((__label_eq(m, 'Person') AND (m.x = 1)))\n"
       " Expand source=n dir=-> target=m\n  NodeScan label=* alias=n\n"},
      {"lower label test goes before fusing", filter(filter(expand({"Person"}), "m:Person"), "q"),
       "Filter (q)\n Expand source=n dir=-> target=m\n  NodeScan label=* alias=n\n"},
      {"upper label test fuses", filter(filter(expand({"Person"}), "q"), "m:Person"),
       "Filter ((q AND __label_eq(m, 'Person')))\n"
       " Expand source=n dir=-> target=m\n  NodeScan label=* alias=n\n"},
      {"three filters fuse", filter(filter(filter(scan("n"), "p1"), "p2"), "p3"),
       "Filter (((p1 AND p2) AND p3))\n NodeScan label=* alias=n\n"},
      {"true over a filter", filter(filter(scan("n"), "p"), "true"),
       "Filter (p)\n NodeScan label=* alias=n\n"},
  };
  for (Case& c : cases) {
    // The plan is moved out of its box, so each case can run only once; the name tells which one
    // failed.
    EXPECT_EQ(tree(normalize(std::move(*c.plan))), c.expected) << c.name;
  }
}

// The per-row side of a SemiApply and a Foreach body are not visited.
TEST(Normalize, LeavesSubplansAlone) {
  // Two stacked filters would fuse on a visited input, so an equal result shows that the second
  // input was left alone.
  LP::SemiApply s{scan("a"), filter(filter(scan("b"), "p"), "q")};
  const LogicalPlan plan{std::move(s)};
  EXPECT_TRUE(normalize(plan.clone()) == plan);
}

TEST(Normalize, ConjunctHelpers) {
  std::vector<parser::Expr> terms;
  split_conjuncts(parse_expr("(a AND b) AND (c AND d)"), terms);
  // Appends to the terms of the call before, so the expected list holds both results in turn; the
  // OR stays one term.
  split_conjuncts(parse_expr("a AND (b OR c)"), terms);
  std::vector<std::string> texts;
  for (const auto& t : terms) texts.push_back(t.to_text());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d", "a", "(b OR c)"}));

  EXPECT_FALSE(join_conjuncts({}));
  const parser::Expr one = parse_expr("x = 1");
  // A single term comes back without an AND around it.
  EXPECT_EQ(*join_conjuncts({one}), one);
  // "a AND b AND c" parses as a left-deep chain with the spans join_conjuncts gives.
  const parser::Expr chain = parse_expr("a AND b AND c");
  std::vector<parser::Expr> parts;
  split_conjuncts(chain, parts);
  EXPECT_EQ(*join_conjuncts(parts), chain);
}

}  // namespace
}  // namespace zelkra::query::optimize
