// The read executors against the reference evaluator: each query is lowered and optimised, both
// plans run by the row executor and by the factorised executor over the same small random graph,
// and so does the plan optimised with the multiway join switched on (which only the factorised
// executor runs); all their rows must equal the reference evaluator's rows of the lowered plan
// (as multisets). Hash joins with their numeric keys, decorrelated semi joins, property lookups,
// correlated subplans, variable-length patterns (the DISTINCT expand step among them), TopN and
// cyclic patterns all meet the oracle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zelkra/query/exec/read/factorized_executor.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/differential/reference_plan_evaluator.h"
#include "zelkra/query/optimize/differential/small_random_graph.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/testing/test_graph_reads.h"

namespace zelkra::query::optimize {
namespace {

// Gives the executors the same nodes and edges that the reference evaluator runs on, so a
// difference in rows comes from a plan or an executor and not from the data.
exec::testing::InMemoryGraphReads reads_of(const testing::SmallGraph& g) {
  exec::testing::InMemoryGraphReads reads;
  reads.nodes = g.nodes;
  reads.edges = g.edges;
  return reads;
}

// These figures are fixed and not derived from the random graphs. They only steer which plan the
// optimiser picks; the rows must come out the same whatever it picks.
PlannerStats join_stats() {
  PlannerStats s;
  // Only the first entry spells out its pair type; the other braces convert to it.
  for (const auto& [name, count] : {std::pair{"Person", 1000}, {"Company", 10}, {"Doc", 5000}}) {
    LabelStats& l = s.labels[name];
    l.name = name;
    l.node_count = count;
  }
  s.labels["Person"].properties["email"].unique = true;
  s.labels["Person"].properties["city"].indexed = true;
  s.labels["Person"].properties["zip"].indexed = true;
  s.labels["Company"].properties["city"].indexed = true;
  // The second query tests both `city` and `zip` for equality, so this index offers the optimiser
  // one lookup for the two conditions, next to the single-property indexes above.
  s.indexes.push_back({"person_city_zip", "Person", {"city", "zip"}});
  return s;
}

// Sets the switches under which the optimiser emits MultiwayJoin for the scope's life.
class MultiwaySwitches {
 public:
  // The environment belongs to the whole process, so no other thread should plan or read it while
  // an object of this class lives. The last argument 1 overwrites a value that is already set.
  MultiwaySwitches() {
    ::setenv("ZELKRA_FACTORIZE", "1", 1);
    ::setenv("ZELKRA_WCOJ", "1", 1);
  }
  // Both variables are removed at the end of the scope, so that the plain optimize_plan call for
  // the next query runs without them.
  ~MultiwaySwitches() {
    ::unsetenv("ZELKRA_FACTORIZE");
    ::unsetenv("ZELKRA_WCOJ");
  }
  // A copy would unset the variables in its own destructor while the first object still needs
  // them.
  MultiwaySwitches(const MultiwaySwitches&) = delete;
  MultiwaySwitches& operator=(const MultiwaySwitches&) = delete;
};

// Optimises a clone, because the caller still needs `lowered` for the reference evaluator and for
// its own comparisons.
plan::LogicalPlan optimize_with_multiway(const plan::LogicalPlan& lowered,
                                         const PlannerStats& stats) {
  // It must be a named local: a temporary would be destroyed at the semicolon, before the
  // optimiser runs. The returned plan is built before `switches` is destroyed.
  const MultiwaySwitches switches;
  return optimize_plan(lowered.clone(), stats);
}

// Searches depth first and stops at the first match, since a multiway join can sit below
// projections, filters or aggregates. `as` gives null for a node of another kind.
bool contains_multiway(const plan::LogicalPlan& p) {
  if (p.as<plan::LogicalPlan::MultiwayJoin>() != nullptr) return true;
  for (const plan::LogicalPlan* child : p.children()) {
    if (contains_multiway(*child)) return true;
  }
  return false;
}

// Each entry runs on every seed, so it may use only the parameter `$e` and must yield a row on
// some graph. Adjacent literals join into one query, so a lost comma would merge two entries.
// Queries with ORDER BY and LIMIT sort by every column they return: rows that tie are then equal,
// and it does not matter which of them the limit cuts. The one with `WITH a SKIP 1 LIMIT 3` has no
// order, so its rows depend on the order in which Persons are read.
const char* const kQueries[] = {
    "MATCH (n:Person) WHERE n.email = 'e3' AND n.age > 1 RETURN n.name",
    "MATCH (n:Person) WHERE n.city = 'c1' AND n.zip = 'z0' RETURN n.email",
    "MATCH (m:Company) MATCH (n:Person) WHERE n.city = m.city RETURN n.email, m.email",
    "MATCH (n:Person)-[:KNOWS]->(m) WHERE n.email = $e RETURN m.email",
    "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.email = 'e2' RETURN a.email",
    "MATCH (a:Doc|Company)-[r:LIKES]-(b:Company) WHERE b.city = 'c1' RETURN r",
    "MATCH (a:Person), (b:Company) WHERE a.age = b.age AND a.zip < b.zip RETURN a.email, b.email",
    "MATCH (a:Person), (b:Company) WHERE a.age = toFloat(b.age) RETURN a.email, b.email",
    "MATCH (a:Person), (b:Company), (c:Doc) WHERE a.age = b.age AND c.zip = a.zip "
    "RETURN a.email, b.email, c.email",
    "MATCH (p:Person) WHERE (p)-[:KNOWS]->(:Company) RETURN p.email",
    "MATCH (p:Person) WHERE NOT (p)-[:LIKES]->() RETURN p.email",
    "MATCH (c:Company)<-[:WORKS]-(p:Doc) WHERE (p)-[:KNOWS]->(c) RETURN c.email, p.email",
    "MATCH (p) WHERE p.city = 'c1' AND (p)-[:KNOWS]->() RETURN p.email",
    "MATCH (a)-[:KNOWS]->(b) RETURN DISTINCT a.city, b.zip",
    "MATCH (a:Person)-[r]->(b) WHERE a.age >= 3 RETURN b.email ORDER BY b.email DESC LIMIT 4",
    "MATCH (a:Person) OPTIONAL MATCH (a)-[:WORKS]->(c:Company) RETURN a.email, c.email",
    "MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN a.email, b.email",
    "MATCH (a:Person)-[r:KNOWS|LIKES*0..2]-(b:Company) RETURN a.email, size(r), b.email",
    "MATCH (a:Doc)-[*2..3]->(b) RETURN DISTINCT b.email",
    "MATCH (a:Doc)-[:KNOWS*1..3]->(b) RETURN DISTINCT b.city ORDER BY b.city",
    "MATCH (a:Person)-[r*1..2]->(b) WHERE a.age = 1 RETURN r",
    "MATCH p = (a:Company)-[:WORKS*1..2]-(b) RETURN p",
    "MATCH (a:Company) OPTIONAL MATCH (a)-[:WORKS*1..2]->(c:Doc) RETURN a.email, c.email",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:LIKES]->(c) RETURN a.email, b.email, c.email",
    "MATCH (a:Person)-[:KNOWS|LIKES]->(b:Person)-[:KNOWS|LIKES]->(c:Person)-[:KNOWS|LIKES]->(a) "
    "RETURN a.email, b.email, c.email",
    "MATCH (a:Person)-[:KNOWS]->(b:Company)-[:KNOWS]->(a) RETURN a.email, b.email",
    "MATCH (a:Person)-[:KNOWS]->(b:Company)-[:WORKS]->(c:Doc)-[:LIKES]->(a) RETURN b.email",
    "MATCH (a:Doc)-[:LIKES]->(b:Doc)-[:KNOWS]->(c:Company)<-[:WORKS]-(a) RETURN a.email, c.email",
    "MATCH (a:Company)-[:LIKES]->(a) RETURN a.email",
    "MATCH (a)-[r]->(b) RETURN a.email, b.email ORDER BY b.email, a.email SKIP 2 LIMIT 5",
    "MATCH (a:Person)-[:KNOWS]->(b) RETURN b.city, a.age ORDER BY b.city DESC, a.age LIMIT 7",
    "MATCH (a:Person) WITH a SKIP 1 LIMIT 3 MATCH (a)-[:KNOWS|WORKS]-(b) RETURN a.email, b.email",
    "MATCH (a:Person)-[:KNOWS*0..2]->(b:Person) RETURN a.email, b.email",
    "MATCH (a:Person)-[:KNOWS]->(b) MATCH (c:Company {city: b.city}) RETURN a.email, c.email",
    "MATCH (a:Person) WHERE a.age > 2 RETURN a.email UNION MATCH (b:Company) RETURN b.email AS "
    "`a.email`",
    // Aggregates over products, filters, projections and unwinds: the executors stream these
    // rows into the aggregation instead of materialising them.
    "MATCH (a:Person), (b:Company), (c) RETURN count(*) AS n",
    "MATCH (a:Person), (b), (c:Doc) WHERE a.age < b.age RETURN count(*) AS n, sum(c.age) AS s",
    "MATCH (a), (b) WHERE a.age < b.age WITH a, b MATCH (c:Company) WHERE c.age > a.age "
    "RETURN a.city AS city, count(*) AS n, min(b.email) AS lo, max(c.email) AS hi, "
    "avg(b.age) AS mean",
    "MATCH (a:Person), (b:Person) WITH a.zip AS zip, a.age + b.age AS total "
    "RETURN zip, collect(DISTINCT total) AS totals, count(DISTINCT total) AS kinds, "
    "stdev(total) AS spread, percentileDisc(total, 0.5) AS median",
    "MATCH (a:Company) UNWIND [a.age, a.age * 2, null] AS x MATCH (b:Doc) "
    "RETURN b.city AS city, sum(x) AS s, count(x) AS n",
    "UNWIND range(1, 40) AS i MATCH (a:Company) WHERE i % 3 = a.age % 3 "
    "RETURN a.email AS email, count(*) AS n, sum(DISTINCT i) AS s",
    "MATCH (a:Person), (b:Company) WHERE a.city = b.city OR a.age > 4 "
    "RETURN count(*) AS n, percentileCont(a.age, 0.25) AS q",
    "MATCH (a:Person)-[:KNOWS]->(b), (c:Company) RETURN b.city AS city, count(c) AS n",
    // Starts from lists of keys: one lookup per key, each node once for an IN list.
    "UNWIND ['e1', 'e2', 'e9', 'e1', null] AS k MATCH (a:Person {email: k})-[:KNOWS]->()"
    "-[:KNOWS]->(c) RETURN k, c.email",
    "UNWIND ['c0', 'c2'] AS k MATCH (a:Person {city: k})-[:KNOWS]->(b) RETURN count(DISTINCT b) "
    "AS n",
    "MATCH (a:Person) WHERE a.email IN ['e1', 'e4', 'e1', null, 3, 'e7'] MATCH (a)-[:KNOWS]->(b) "
    "RETURN a.email, b.email",
    "MATCH (a:Person) WHERE a.city IN ['c0', 'c1', 'c0'] AND a.age > 1 RETURN a.email",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) "
    "WHERE a.email IN ['e1', 'e2', 'e3', 'e5', 'e8'] RETURN a.email, b.email, c.email",
    // A correlated OPTIONAL MATCH joined on a value.
    "MATCH (a:Company) OPTIONAL MATCH (b:Doc) WHERE b.age = a.age RETURN a.email, b.email",
    "MATCH (a:Company) OPTIONAL MATCH (b:Doc)-[:KNOWS]->(c) WHERE c.age = a.age AND "
    "b.zip < a.zip RETURN a.email, b.email, c.email",
    // Counts the factorised executor answers without building the rows.
    "MATCH (a:Person)-[:KNOWS]->(b)-[:LIKES]->(c) RETURN count(*) AS n, count(*) AS m",
    "MATCH (a:Doc) RETURN count(*) AS n",
};

TEST(ExecutorRows, ExecutorMatchesTheReference) {
  const PlannerStats stats = join_stats();
  // Counts queries, not runs: the plan is made once per query and reused for all seeds.
  size_t multiway_plans = 0;
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    const plan::LogicalPlan lowered = lower::lower_query(parser::parse_statement(query), true);
    // The clone keeps `lowered` intact; it is executed below and is also the plan the reference
    // evaluator runs.
    const plan::LogicalPlan optimized = optimize_plan(lowered.clone(), stats);
    const plan::LogicalPlan multiway = optimize_with_multiway(lowered, stats);
    multiway_plans += contains_multiway(multiway) ? 1 : 0;
    size_t rows = 0;
    // The seed fixes the graph, so a failure can be repeated from the seed in its message. Each
    // seed makes five comparisons: two plans on two executors, then the multiway plan on one.
    for (uint32_t seed = 1; seed <= 25; ++seed) {
      const testing::SmallGraph graph = testing::random_graph(seed);
      // Cycles through the ten values e0 to e9: seed 3 gives 'e3', seed 10 gives 'e0' and seed 13
      // gives 'e3' again, on another graph.
      const exec::Params params{{"e", exec::RuntimeValue::string("e" + std::to_string(seed % 10))}};
      const exec::testing::InMemoryGraphReads reads = reads_of(graph);
      // The expected rows come from the lowered plan, so a wrong rewrite by the optimiser cannot
      // alter both sides of the comparison. row_bag makes the comparison ignore row order but not
      // duplicates, which also means that a wrong ORDER BY shows only where a limit cuts the rows.
      const std::vector<std::string> expected =
          testing::row_bag(testing::ReferencePlanEvaluator(graph, params).run(lowered));
      rows += expected.size();
      for (const plan::LogicalPlan* p : {&lowered, &optimized}) {
        // Variables are analysed anew for each plan, because the optimised plan need not bind the
        // same ones as the lowered plan.
        const exec::PlanVariables variables = exec::analyze_plan_variables(*p);
        const exec::ReadContext context{reads, params, variables};
        EXPECT_EQ(testing::row_bag(exec::execute_read_plan(*p, context)), expected)
            << "row executor, seed " << seed;
        EXPECT_EQ(testing::row_bag(exec::execute_factorized_rows(*p, context)), expected)
            << "factorised executor, seed " << seed;
      }
      const exec::PlanVariables variables = exec::analyze_plan_variables(multiway);
      const exec::ReadContext context{reads, params, variables};
      EXPECT_EQ(testing::row_bag(exec::execute_factorized_rows(multiway, context)), expected)
          << "factorised executor with the multiway join, seed " << seed;
    }
    // Two empty results are equal, so a query that never matched would pass without testing
    // anything. The sum over all seeds lets single graphs be empty. A count without grouping
    // returns a row even when nothing matches, so for such queries this check says little.
    EXPECT_GT(rows, 0u);
  }
  // If the switches stopped having an effect, the third plan would be an ordinary one and its rows
  // would still agree; this bound is what notices it.
  EXPECT_GE(multiway_plans, 2u) << "the cyclic patterns should plan as multiway joins";
}

}  // namespace
}  // namespace zelkra::query::optimize
