/*
 * Runs property projection over small hand-built plans and checks what a scan is left to fetch.
 * Most cases go through scan_projection, which collects the needs of the whole plan, applies them
 * and reads back one NodeScan's projection, where std::nullopt means every property. The Foreach
 * case calls the two steps itself because it looks at two scans of one plan.
 */
#include "zelkra/query/optimize/rewrite/property_projections.h"

#include <gtest/gtest.h>

#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::optimize {
namespace {

using plan::LogicalPlan;
using plan::PlanBox;
using testing::parse_expr;
using LP = LogicalPlan;
using Projection = std::optional<std::vector<std::string>>;

PlanBox project(PlanBox input, const char* expr) {
  return plan::box(LP::Project{std::move(input), {plan::ProjectItem{parse_expr(expr), "x"}}});
}

PlanBox scan_of(const char* variable, Projection projection = {}) {
  return plan::box(LP::NodeScan{{}, variable, {}, std::move(projection)});
}

// The projection of the first scan met going down the first inputs.
Projection scan_projection(LogicalPlan plan) {
  // The needs are collected while the plan is whole, since applying them consumes it. The walk
  // below needs a NodeScan somewhere on the chain of first inputs.
  PropertyProjection needs;
  collect_property_projections(plan, needs);
  const LogicalPlan out = apply_property_projections(std::move(plan), needs);
  const LogicalPlan* p = &out;
  while (p->as<LP::NodeScan>() == nullptr) p = p->children()[0];
  return p->as<LP::NodeScan>()->projection;
}

TEST(PropertyProjections, ScansFetchWhatThePlanReads) {
  using V = std::vector<std::string>;
  struct Case {
    const char* expr;
    Projection before;
    Projection after;
  };
  // {} stands for no projection. With [a, b] already set, n.b + n.c needs b and c, and the names
  // in both lists leave [b].
  const Case cases[] = {
      {"n.name", {}, V{"name"}},
      {"n.b + n.a + m.c", {}, V{"a", "b"}},
      {"n.address.city", {}, V{"address"}},
      {"n", {}, {}},
      {"id(n)", {}, V{"id"}},  // the identity, as an Expand's source
      {"elementId(n) + n.x", {}, V{"id", "x"}},
      {"labels(n)", {}, {}},
      {"n = m", {}, {}},
      {"1", {}, {}},
      {"[n IN l WHERE n.x > 0]", {}, V{"x"}},
      {"(n)-->()", {}, {}},
      {"n.b + n.c", V{"a", "b"}, V{"b"}},
      {"n", V{"a", "b"}, V{"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_projection(std::move(*project(scan_of("n", c.before), c.expr))), c.after)
        << c.expr;
  }
}

TEST(PropertyProjections, ExpandNeedsItsSourceId) {
  LP::Expand e;
  e.input = scan_of("a");
  e.source = "a";
  e.target = "b";
  EXPECT_EQ(scan_projection(std::move(*project(plan::box(e), "b.name"))),
            (std::vector<std::string>{"id"}));
  // Naming the path makes the source scan fetch every property, not just id. The check above boxed
  // a copy of e so that it can be reused here.
  e.path_variable = "p";
  EXPECT_EQ(scan_projection(std::move(*project(plan::box(std::move(e)), "b.name"))), std::nullopt);
}

TEST(PropertyProjections, WritesAndForeachBodies) {
  LP::Set set{scan_of("n"), {plan::testing::set_property("n", "x", plan::testing::int_lit(1))}};
  EXPECT_EQ(scan_projection(LogicalPlan{std::move(set)}), std::nullopt);

  LP::Foreach f{scan_of("n"), "x", parse_expr("n.l"), project(scan_of("n"), "n.y")};
  PropertyProjection needs;
  const LogicalPlan plan{std::move(f)};
  collect_property_projections(plan, needs);
  // l comes from the list and y from the body; both are recorded under the one name n.
  EXPECT_EQ(needs.at("n"), (PropertyNeed{false, {"l", "y"}}));
  const LogicalPlan out = apply_property_projections(plan.clone(), needs);
  const auto& foreach = *out.as<LP::Foreach>();
  EXPECT_EQ(foreach.input->as<LP::NodeScan>()->projection, (std::vector<std::string>{"l", "y"}));
  EXPECT_EQ(foreach.body->as<LP::Project>()->input->as<LP::NodeScan>()->projection, std::nullopt);
}

}  // namespace
}  // namespace zelkra::query::optimize
