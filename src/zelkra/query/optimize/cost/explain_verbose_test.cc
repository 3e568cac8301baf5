/*
 * Checks how estimates are turned into printed counts and compares whole rendered trees with
 * expected text. The trees cover the join marker, the missing-statistics marker and the
 * indentation, mostly through render and, for the expansions, through render_tree directly.
 */
#include "zelkra/query/optimize/cost/explain_verbose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::optimize::explain {
namespace {

using plan::LogicalPlan;
using plan::PlanBox;
using plan::testing::scan;
using testing::parse_expr;
using LP = LogicalPlan;

TEST(ExplainVerbose, EstimatesPrintAsCounts) {
  EXPECT_EQ(estimate_count(0.3), 1u);
  EXPECT_EQ(estimate_count(0.0), 0u);
  // Halves go away from zero, so 2.5 gives 3 where rounding to even would give 2.
  EXPECT_EQ(estimate_count(2.5), 3u);
  EXPECT_EQ(estimate_count(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(estimate_count(std::numeric_limits<double>::infinity()), 0u);
  EXPECT_EQ(estimate_count(std::nan("")), 0u);
  EXPECT_EQ(estimate_count(-3), 0u);
}

// The left input binds only a and the right only b, so the predicate alone decides whether the
// marker appears.
PlanBox filter_over_cross(const char* predicate) {
  return plan::box(LP::Filter{plan::box(LP::CrossProduct{scan("a", "Person"), scan("b", "City")}),
                              parse_expr(predicate)});
}

TEST(ExplainVerbose, GoldenLines) {
  PlannerStats stats;
  stats.node_count = 110;
  stats.labels["Person"].node_count = 100;
  stats.labels["City"].node_count = 10;
  stats.edge_types["KNOWS"].edge_count = 5;

  // The cross product has 100 x 10 = 1000 rows. An equality between two properties has no literal
  // to look up, so the default share of 0.1 leaves 100. Total work adds up all four operators: 100
  // + 1000 + 100 + 10 = 1210.
  EXPECT_EQ(render(*filter_over_cross("a.city = b.name"), stats),
            "# Estimated rows: 100\n"
            "# Estimated total work: 1210\n"
            "Filter ((a.city = b.name)) [join candidate] (est=100)\n"
            " CrossProduct (est=1000)\n"
            "  NodeScan label=Person alias=a (est=100)\n"
            "  NodeScan label=City alias=b (est=10)\n");
  // Either side may name the left input; one input on both sides or a literal side: no marker.
  EXPECT_NE(render(*filter_over_cross("b.name = a.city"), stats).find("[join candidate]"),
            std::string::npos);
  EXPECT_EQ(render(*filter_over_cross("a.x = a.y"), stats).find("[join candidate]"),
            std::string::npos);
  EXPECT_EQ(render(*filter_over_cross("a.x = 1"), stats).find("[join candidate]"),
            std::string::npos);

  LP::Expand any_type;
  any_type.input = scan("a");
  any_type.source = "a";
  any_type.target = "b";
  LP::Expand empty_types = any_type;
  empty_types.input = scan("a");
  // A list that is present but empty differs from an absent one: it prints an empty edge_type and
  // gets the marker, though both forms are expected at 2 x 110 = 220 rows.
  empty_types.edge_types = std::vector<std::string>{};
  LP::Expand known = any_type;
  known.input = plan::box(LP::NodeById{scan("x"), std::nullopt, "a", parse_expr("1")});
  known.edge_types = std::vector<std::string>{"KNOWS"};
  std::string out;
  // The three trees are appended to one string, each starting again at depth 0. Boxing moves the
  // plan out, so the originals are spent after the loop.
  for (LP::Expand* e : {&any_type, &empty_types, &known}) {
    const PlanBox p = plan::box(std::move(*e));
    render_tree(*p, cost::estimate(*p, stats), stats, 0, out);
  }
  // KNOWS has an edge count but no average degree set, so its expansion is estimated at 0 rows and
  // still carries no marker. The lookup by id has no label and is not marked either, unlike the
  // scan beneath it.
  EXPECT_EQ(out,
            "Expand source=a dir=-> target=b (est=220)\n"
            " NodeScan label=* alias=a (est=110, no stats)\n"
            "Expand source=a edge_type= dir=-> target=b (est=220, no stats)\n"
            " NodeScan label=* alias=a (est=110, no stats)\n"
            "Expand source=a edge_type=KNOWS dir=-> target=b (est=0)\n"
            " NodeById label=* alias=a id=1 (est=110)\n"
            "  NodeScan label=* alias=x (est=110, no stats)\n");
}

}  // namespace
}  // namespace zelkra::query::optimize::explain
