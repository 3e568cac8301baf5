// The pipeline over lowered queries: its own output is a fixed point, a plan no pass changes
// stops after one iteration, the count pushdown runs only before the loop, and after the loop
// every scan's projection covers what the plan reads of its variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/optimize/rewrite/count_pushdown.h"
#include "zelkra/query/optimize/rewrite/property_projections.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/plan/plan_tree_text.h"

namespace zelkra::query::optimize {
namespace {

using plan::LogicalPlan;

LogicalPlan lowered(const std::string& text) {
  return lower::lower_query(parser::parse_statement(text), true);
}

std::string tree(const LogicalPlan& p) {
  std::string out;
  plan::explain::render_plain(p, 0, out);
  return out;
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {
      "MATCH (n) WHERE n.age > 30 AND n.name = 'x' RETURN n.name",
      "MATCH ()-[r:T]->() RETURN count(r) AS c",
      "MATCH (n:P)-->(m) WHERE n.email = $e RETURN m",
      "MATCH (n:P)-->(m) WHERE n.email = 'e' RETURN m.name",
      "MATCH (a)-[:K]->(b:P) WHERE a.x = 1 AND b.y = 2 AND $f RETURN a.x, b",
      "MATCH (n) WITH n, n.name AS nm WHERE nm = 'x' AND nm STARTS WITH 'a' RETURN n.age",
      "MATCH (n) WITH DISTINCT n.name AS nm WHERE nm = 'x' RETURN nm",
      "MATCH (n) WITH n.name AS nm, count(*) AS c WHERE c > 1 AND nm = 'x' RETURN nm, c",
      "MATCH (n) RETURN n.name AS a UNION MATCH (n) RETURN n.name AS a",
      "MATCH (a), (b) WHERE a.x = 1 AND b.y = 2 AND a.z = b.z RETURN a.z",
      "MATCH (a) WHERE (a)-[:K]->() AND a.x = 1 RETURN a.y",
      "MATCH (a) WHERE NOT (a)-[:K]->(:P {v: a.w}) RETURN a.y ORDER BY a.y SKIP 1 LIMIT 2",
      "MATCH (a) OPTIONAL MATCH (a)-[:K]->(b) WHERE b.x = 1 RETURN a.y, b.x",
      "UNWIND [1, 2] AS x MATCH (n) WHERE n.k = x AND x > 1 RETURN n.k",
      "MATCH (n) WHERE n.k IN [1, 'a', true, 2.5] AND n.j IN [1, null] RETURN n.k",
      "MATCH (n) SET n.x = 1 RETURN n.y",
      "MATCH (n:P) WHERE n.x = 1 DETACH DELETE n",
      "MATCH p = (a)-[:K*1..3]->(b) WHERE a.x = 1 RETURN p",
      "MATCH (a) RETURN [x IN a.list WHERE x > a.min | x] AS l",
      "MATCH (a) WITH a WHERE a.x = 1 WITH a WHERE a.y = 2 RETURN a.z",
  };
  return q;
}

TEST(OptimizerPipeline, OwnOutputIsAFixedPoint) {
  const PlannerStats stats;
  for (const std::string& q : queries()) {
    SCOPED_TRACE(q);
    const LogicalPlan once = optimize_plan(lowered(q), stats);
    size_t iterations = 0;
    const LogicalPlan twice = optimize_plan(once.clone(), stats, &iterations);
    EXPECT_EQ(tree(twice), tree(once));
    EXPECT_TRUE(twice == once);
    EXPECT_EQ(iterations, 1u);
    EXPECT_TRUE(optimize_iteration(once.clone(), stats) == once);
  }
}

TEST(OptimizerPipeline, StablePlanStopsAfterOneIteration) {
  const PlannerStats stats;
  for (const char* q : {"RETURN 1 AS x", "MATCH (n) RETURN n", "CREATE (n:P {x: 1})"}) {
    SCOPED_TRACE(q);
    const LogicalPlan lower = lowered(q);
    size_t iterations = 0;
    const LogicalPlan out = optimize_plan(lower.clone(), stats, &iterations);
    EXPECT_EQ(iterations, 1u);
    EXPECT_TRUE(out == lower);
  }
  size_t iterations = 0;
  optimize_plan(lowered("MATCH (n) WHERE n.x = 1 RETURN n.y"), stats, &iterations);
  EXPECT_EQ(iterations, 2u);  // one iteration rewrites, the next finds nothing to do
}

// A count whose shape appears only after pushdown removed a Filter is not rewritten: the count
// pushdown runs once, before the loop.
TEST(OptimizerPipeline, CountPushdownRunsOnlyBeforeTheLoop) {
  const PlannerStats stats;
  const std::string q = "MATCH (a)-[r:T]->(b) WHERE true RETURN count(r) AS c";
  const LogicalPlan out = optimize_plan(lowered(q), stats);
  EXPECT_NE(tree(out).find("Aggregate"), std::string::npos) << tree(out);
  EXPECT_NE(tree(count_pushdown(out.clone())).find("EdgeTypeCount"), std::string::npos);
}

// Every property the optimised plan reads of a scanned variable is in that scan's projection.
TEST(OptimizerPipeline, ProjectionsCoverWhatThePlanReads) {
  const PlannerStats stats;
  for (const std::string& q : queries()) {
    SCOPED_TRACE(q);
    const LogicalPlan out = optimize_plan(lowered(q), stats);
    PropertyProjection needs;
    collect_property_projections(out, needs);
    std::vector<const LogicalPlan*> stack{&out};
    while (!stack.empty()) {
      const LogicalPlan* p = stack.back();
      stack.pop_back();
      for (const LogicalPlan* c : p->children()) stack.push_back(c);
      const auto* scan = p->as<LogicalPlan::NodeScan>();
      if (scan == nullptr || !scan->projection) continue;
      const auto need = needs.find(scan->variable);
      ASSERT_NE(need, needs.end()) << tree(out);
      EXPECT_FALSE(need->second.all) << tree(out);
      for (const std::string& property : need->second.properties) {
        EXPECT_NE(std::find(scan->projection->begin(), scan->projection->end(), property),
                  scan->projection->end())
            << property << " missing from\n"
            << tree(out);
      }
    }
  }
}

// A long clause chain lowers into a plan as deep as the chain. Up to the depth bound it is
// optimised; past it, it is returned as lowered instead of overflowing the stack.
TEST(OptimizerPipeline, DeepPlans) {
  const PlannerStats stats;
  for (const int clauses : {245, 60000}) {
    std::string text = "MATCH (a)";
    for (int i = 0; i < clauses; ++i) text += " WITH a WHERE a.x > " + std::to_string(i);
    text += " RETURN a.y";
    const LogicalPlan lower = lowered(text);
    size_t iterations = 0;
    const LogicalPlan out = optimize_plan(lower.clone(), stats, &iterations);
    if (clauses < 250) {
      EXPECT_GT(iterations, 0u);
      EXPECT_EQ(tree(out).find("Filter"), std::string::npos);  // every term reached the scan
    } else {
      EXPECT_EQ(iterations, 0u);
      EXPECT_TRUE(out == lower);
    }
  }
}

}  // namespace
}  // namespace zelkra::query::optimize
