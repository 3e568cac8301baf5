/*
 * Checks the lines of each EXPLAIN mode against a hand-built optimised plan, then the lowering
 * error under RAW and the cutting of text into lines. Because the hand-built plan is a property
 * lookup while lowering gives a filtered scan, the expected tree shows which of the two plans was
 * rendered. Route tables are empty throughout, which fixes the text of the route line.
 */
#include "zelkra/query/explain/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::explain {
namespace {

using plan::LogicalPlan;
using Lines = std::vector<std::string>;

optimize::PlannerStats person_stats() {
  optimize::PlannerStats stats;
  stats.node_count = 1000;
  stats.labels["Person"].node_count = 1000;
  // As many distinct ids as nodes, so an equality on `id` is estimated at 1000 / 1000 = 1 row.
  stats.labels["Person"].properties["id"].ndv = 1000;
  stats.labels["Person"].properties["id"].non_null_count = 1000;
  return stats;
}

// What the optimiser gives once a unique lookup replaces the filtered scan: the route lines
// describe its lookup.
plan::PlanBox lookup_plan() {
  return plan::box(
      LogicalPlan::NodeByPropertyValue{plan::testing::empty(), "Person", "n", "id",
                                       plan::testing::ex(parser::testing::str_lit("a")), false});
}

Lines explain_text(const std::string& text, const LogicalPlan& optimized,
                   const optimize::PlannerStats& stats) {
  return explain(parser::parse_statement(text), optimized, plan::explain::RouteTables{}, stats);
}

TEST(Explain, ModesChooseThePlanTheEstimatesAndTheRouteLines) {
  const optimize::PlannerStats stats = person_stats();
  const plan::PlanBox optimized = lookup_plan();
  const std::string route = "# route: Person.id \u2192 memtable (unique lookup; no SSTs in scope)";
  const std::string query = " MATCH (n:Person) WHERE n.id = 'a' RETURN n";
  struct Case {
    const char* prefix;
    Lines lines;
  };
  // The expected total work is the sum of the operator estimates: 1 + 1 = 2 for the lookup tree,
  // and 1 + 1 + 1000 = 1002 for the lowered one, whose scan reads every Person.
  const Case cases[] = {
      {"EXPLAIN", {"NodeByPropertyValue label=Person alias=n id='a'", " Empty", route}},
      {"EXPLAIN VERBOSE",
       {"# Estimated rows: 1", "# Estimated total work: 2",
        "NodeByPropertyValue label=Person alias=n id='a' (est=1)", " Empty (est=1)", route}},
      // RAW lowers again: the lowered plan, no route lines.
      {"EXPLAIN RAW",
       {"Project [n=n]", " Filter ((n.id = 'a'))", "  NodeScan label=Person alias=n"}},
      {"explain raw verbose",
       {"# Estimated rows: 1", "# Estimated total work: 1002", "Project [n=n] (est=1)",
        " Filter ((n.id = 'a')) (est=1)", "  NodeScan label=Person alias=n (est=1000)"}},
  };
  for (const Case& c : cases) {
    // The query text starts with a space, which separates it from the prefix. The lower-case
    // prefix shows that the keywords ignore case.
    EXPECT_EQ(explain_text(std::string(c.prefix) + query, *optimized, stats), c.lines) << c.prefix;
  }
}

TEST(Explain, RawLoweringErrorIsTheOneLine) {
  // A valid plan is passed along, so the error can only come from lowering the query again.
  const plan::PlanBox optimized = lookup_plan();
  EXPECT_EQ(explain_text("EXPLAIN RAW MATCH (n) RETURN q", *optimized, {}),
            Lines{"explain error: BindingNotFound: binding `q` is not in scope at [29..30)"});
  // The range counts from the start of the whole statement, prefix included: "VERBOSE " adds 8
  // characters, moving `q` from 29 to 37.
  EXPECT_EQ(explain_text("EXPLAIN RAW VERBOSE MATCH (n) RETURN q", *optimized, {}),
            Lines{"explain error: BindingNotFound: binding `q` is not in scope at [37..38)"});
}

TEST(Explain, TextIsCutIntoLinesAfterRendering) {
  EXPECT_EQ(split_lines("a\nb\r\nc\n"), (Lines{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
  // A "\r" that no newline follows is ordinary text and does not end a line.
  EXPECT_EQ(split_lines("a\rb\n"), (Lines{"a\rb"}));
  EXPECT_EQ(split_lines(""), Lines{});
  // A newline inside a string literal of a predicate splits its operator's line.
  const parser::Query query =
      parser::parse_statement("EXPLAIN MATCH (n:P) WHERE n.name = 'x\ny' RETURN n");
  const LogicalPlan optimized =
      optimize::optimize_plan(lower::lower_query(query, true), optimize::PlannerStats{});
  const Lines lines = explain(query, optimized, plan::explain::RouteTables{}, {});
  // Two operator lines become three, since the second is cut inside its literal. The assertion
  // stops the test before the indexing below could run past the end.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].back(), 'x');
  EXPECT_EQ(lines[2].front(), 'y');
}

}  // namespace
}  // namespace zelkra::query::explain
