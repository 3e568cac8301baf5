// The read executor against the reference evaluator: each query is lowered and optimised, both
// plans run by the executor over the same small random graph, and their rows must equal the
// reference evaluator's rows of the lowered plan (as multisets). Hash joins with their numeric
// keys, decorrelated semi joins, property lookups, correlated subplans and variable-length
// patterns (the DISTINCT expand step among them) all meet the oracle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/exec/read_executor.h"
#include "zelkra/query/exec/test_graph_reads.h"
#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/differential/reference_plan_evaluator.h"
#include "zelkra/query/optimize/differential/small_random_graph.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/parser/parser.h"

namespace zelkra::query::optimize {
namespace {

exec::testing::InMemoryGraphReads reads_of(const testing::SmallGraph& g) {
  exec::testing::InMemoryGraphReads reads;
  reads.nodes = g.nodes;
  reads.edges = g.edges;
  return reads;
}

PlannerStats join_stats() {
  PlannerStats s;
  for (const auto& [name, count] : {std::pair{"Person", 1000}, {"Company", 10}, {"Doc", 5000}}) {
    LabelStats& l = s.labels[name];
    l.name = name;
    l.node_count = count;
  }
  s.labels["Person"].properties["email"].unique = true;
  s.labels["Person"].properties["city"].indexed = true;
  s.labels["Person"].properties["zip"].indexed = true;
  s.labels["Company"].properties["city"].indexed = true;
  s.indexes.push_back({"person_city_zip", "Person", {"city", "zip"}});
  return s;
}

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
};

TEST(ExecutorRows, ExecutorMatchesTheReference) {
  const PlannerStats stats = join_stats();
  for (const char* query : kQueries) {
    SCOPED_TRACE(query);
    const plan::LogicalPlan lowered = lower::lower_query(parser::parse_statement(query), true);
    const plan::LogicalPlan optimized = optimize_plan(lowered.clone(), stats);
    size_t rows = 0;
    for (uint32_t seed = 1; seed <= 25; ++seed) {
      const testing::SmallGraph graph = testing::random_graph(seed);
      const exec::Params params{{"e", exec::RuntimeValue::string("e" + std::to_string(seed % 10))}};
      const exec::testing::InMemoryGraphReads reads = reads_of(graph);
      const std::vector<std::string> expected =
          testing::row_bag(testing::ReferencePlanEvaluator(graph, params).run(lowered));
      rows += expected.size();
      for (const plan::LogicalPlan* p : {&lowered, &optimized}) {
        const exec::PlanVariables variables = exec::analyze_plan_variables(*p);
        const std::vector<exec::Row> got =
            exec::execute_read_plan(*p, exec::ReadContext{reads, params, variables});
        EXPECT_EQ(testing::row_bag(got), expected) << "seed " << seed;
      }
    }
    EXPECT_GT(rows, 0u);
  }
}

}  // namespace
}  // namespace zelkra::query::optimize
