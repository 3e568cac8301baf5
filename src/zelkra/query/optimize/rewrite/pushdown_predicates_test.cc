/*
 * Checks predicate pushdown on whole plans and the projection split on its own. The table test
 * wraps parsed predicates in Filters through a helper, runs the pass and compares the rendered
 * tree with the expected text, so the placement, form and order of the terms all count. It then
 * runs the pass on its own result, which must come back equal. The second test calls
 * split_projection_predicates directly and compares both halves.
 */
#include "zelkra/query/optimize/rewrite/pushdown_predicates.h"

#include <gtest/gtest.h>

#include "zelkra/query/plan/plan_tree_text.h"
#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::optimize {
namespace {

using plan::LogicalPlan;
using plan::PlanBox;
using testing::parse_expr;
using LP = LogicalPlan;

PlanBox pushdown_filter(PlanBox input, const char* predicate) {
  return plan::box(LP::Filter{std::move(input), parse_expr(predicate)});
}

std::string pushdown_tree(const LogicalPlan& p) {
  std::string out;
  plan::explain::render_plain(p, 0, out);
  return out;
}

TEST(PushdownPredicates, PlacesTerms) {
  LP::NodeScan with_predicate{{}, "n", {}, {}};
  // The true flag gives the negated form, printed as IS NOT NULL.
  with_predicate.predicates.push_back(plan::PropertyPredicate::is_null("a", true));
  struct Case {
    const char* name;
    PlanBox plan;
    const char* expected;
  };
  // A literal on the left is turned round together with its operator, so 1 >= n.c prints as n.c <=
  // 1. Stacked Filters, a over b AND c, merge with the upper term first and stop at the Distinct,
  // while the Filter below the Distinct still reaches the scan.
  Case cases[] = {
      {"existing scan predicates first", pushdown_filter(plan::box(with_predicate), "n.b = 1"),
       "NodeScan label=* alias=n predicates=[n.a IS NOT NULL, n.b = 1]\n"},
      {"conversions",
       pushdown_filter(plan::testing::scan("n"),
                       "n.a IS NULL AND 'x' = n.b AND 1 >= n.c AND n.d IN [] AND n.e < 2.5"),
       "NodeScan label=* alias=n predicates=[n.a IS NULL, n.b = \"x\", n.c <= 1, n.d IN [], "
       "n.e < 2.5]\n"},
      {"terms that stay",
       pushdown_filter(plan::testing::scan("n"),
                       "n.b = null AND n.d = n.e AND n.f.g = 1 AND m.x = 1 AND 1 = 1 AND "
                       "(n.a = 1 OR m.x = 2) AND NOT n.b = null AND (n.a = 1 XOR n.c)"),
       "Filter (((((((((n.b = NULL) AND (n.d = n.e)) AND (n.f.g = 1)) AND (m.x = 1)) AND "
       "(1 = 1)) AND ((n.a = 1) OR (m.x = 2))) AND NOT ((n.b = NULL))) AND ((n.a = 1) XOR "
       "n.c)))\n NodeScan label=* alias=n\n"},
      {"boolean trees and parameters",
       pushdown_filter(plan::testing::scan("n"),
                       "n.a <> 3 AND n.c = $p AND n.h IN $l AND (n.x < 1 OR NOT n.y STARTS WITH "
                       "$s OR n.z IN [1, null]) AND (n.u = 1 XOR n.v IS NULL) AND $q > n.w"),
       "NodeScan label=* alias=n predicates=[NOT (n.a = 3), n.c = $p, n.h IN $l, (n.x < 1 OR "
       "NOT (n.y STARTS WITH $s) OR n.z IN [1, null]), (n.u = 1 XOR n.v IS NULL), n.w < $q]\n"},
      {"stacked filters over a barrier",
       pushdown_filter(pushdown_filter(plan::box(LP::Distinct{
                                           pushdown_filter(plan::testing::scan("n"), "n.z = 1")}),
                                       "b AND c"),
                       "a"),
       "Filter (((a AND b) AND c))\n Distinct\n  NodeScan label=* alias=n predicates=[n.z = 1]\n"},
  };
  for (Case& c : cases) {
    const LogicalPlan out = pushdown_predicates(std::move(*c.plan), {});
    EXPECT_EQ(pushdown_tree(out), c.expected) << c.name;
    EXPECT_TRUE(pushdown_predicates(out.clone(), {}) == out) << c.name;
  }
}

TEST(PushdownPredicates, ProjectionSplit) {
  std::vector<plan::ProjectItem> items{
      {parse_expr("n"), "n"}, {parse_expr("n.name"), "nm"}, {parse_expr("n.a + 1"), "c"}};
  std::vector<parser::Expr> terms{parse_expr("nm = 'x'"), parse_expr("nm STARTS WITH 'x'"),
                                  parse_expr("c > 1"), parse_expr("nm = n.k")};
  // nm stands for the plain property n.name, so its equalities move with n.name put in its place;
  // the STARTS WITH term and the one on the computed c stay.
  auto [moving, staying] = split_projection_predicates(terms, items, false);
  ASSERT_EQ(moving.size(), 2u);
  EXPECT_EQ(moving[0].to_text(), "(n.name = 'x')");
  EXPECT_EQ(moving[1].to_text(), "(n.name = n.k)");
  // A moved term keeps the span of the term it was made from.
  EXPECT_EQ(moving[0].span, terms[0].span);
  EXPECT_EQ(staying, (std::vector<parser::Expr>{terms[1], terms[2]}));
  // With the last argument true nothing moves, and the terms keep their order.
  auto [none, all] = split_projection_predicates(terms, items, true);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(all, terms);
}

}  // namespace
}  // namespace zelkra::query::optimize
