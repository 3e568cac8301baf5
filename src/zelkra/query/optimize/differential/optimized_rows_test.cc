// Every rewrite gives the rows of the plan it rewrote: each query is lowered, then run by the
// reference evaluator as lowered and as optimised with statistics that make the rewrites fire,
// on small random graphs. Each query names the rewrite it exercises; a query whose optimised
// plan no longer holds the expected operator fails too, so the rows compared are those of a
// rewritten plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/differential/reference_plan_evaluator.h"
#include "zelkra/query/optimize/differential/small_random_graph.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/optimize/rewrite/vector_topk.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/plan/plan_tree_text.h"
#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize {
namespace {

using testing::random_graph;
using testing::random_vector;
using testing::ReferencePlanEvaluator;
using testing::SmallGraph;

PlannerStats rewrite_stats() {
  PlannerStats s;
  auto label = [&](const std::string& name, uint64_t count) -> LabelStats& {
    LabelStats& l = s.labels[name];
    l.name = name;
    l.node_count = count;
    return l;
  };
  LabelStats& person = label("Person", 1000);
  person.properties["email"].unique = true;
  person.properties["city"].indexed = true;
  person.properties["zip"].indexed = true;
  LabelStats& company = label("Company", 10);
  company.properties["city"].indexed = true;
  LabelStats& doc = label("Doc", 5000);
  doc.properties["name"].indexed = true;
  s.indexes.push_back({"person_city_zip", "Person", {"city", "zip"}});
  catalog::VectorIndexDescriptor cosine;
  cosine.label = "Doc";
  cosine.property = "embedding";
  cosine.metric = catalog::VectorMetric::Cosine;
  s.vector_indexes.push_back(cosine);
  catalog::VectorIndexDescriptor euclid = cosine;
  euclid.property = "sketch";
  euclid.metric = catalog::VectorMetric::Euclidean;
  s.vector_indexes.push_back(euclid);
  return s;
}

struct RewriteCase {
  const char* query;
  const char* shows;  // a text the optimised plan must contain
};

const RewriteCase kCases[] = {
    {"MATCH (n:Person) WHERE n.email = 'e3' AND n.age > 1 RETURN n.name", "NodeByPropertyValue"},
    {"MATCH (n:Person) WHERE n.city = 'c1' AND n.zip = 'z0' RETURN n.email", "NodeByPropertyTuple"},
    {"MATCH (n) WHERE n.city = 'c2' RETURN n.email", "NodeByPropertyValue label=*"},
    {"MATCH (m:Company) MATCH (n:Person) WHERE n.city = m.city RETURN n.email, m.email",
     "NodeByPropertyValue label=Person alias=n city=m.city"},
    {"MATCH (n:Person)-[:KNOWS]->(m) WHERE n.email = $e RETURN m.email", "email=$e"},
    {"MATCH (n:Person)-[:KNOWS]->(m) WHERE n.city = 'c0' AND n.age > 2 RETURN m.email",
     "city='c0'"},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE b.email = 'e2' RETURN a.email", "dir=<-"},
    {"MATCH (a:Doc)-[:WORKS]->(b:Company) WHERE b.city = 'c0' RETURN a.email, b.email", "dir=<-"},
    {"MATCH (a:Doc|Company)-[r:LIKES]-(b:Company) WHERE b.city = 'c1' AND b.age > 1 RETURN r",
     "dir=--"},
    {"MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 1 WITH a, b WHERE b.email = $e "
     "RETURN a.email",
     "dir=<-"},
    {"MATCH (a:Person), (b:Company) WHERE a.age = b.age AND a.zip < b.zip RETURN a.email, b.email",
     "HashJoin"},
    {"MATCH (a:Person), (b:Company), (c:Doc) WHERE a.age = b.age AND c.zip = a.zip RETURN a.email, "
     "b.email, c.email",
     "HashJoin"},
    {"MATCH (p:Person) WHERE (p)-[:KNOWS]->(:Company) RETURN p.email", "HashSemiJoin"},
    {"MATCH (p:Person) WHERE NOT (p)-[:LIKES]->() RETURN p.email", "AntiHashSemiJoin"},
    {"MATCH (p:Person) WITH p AS x WHERE (x)-[:KNOWS]->() RETURN x.email", "HashSemiJoin"},
    {"MATCH (c:Company)<-[:WORKS]-(p:Doc) WHERE (p)-[:KNOWS]->(c) RETURN c.email, p.email",
     "SemiApply"},
    {"MATCH (p:Person), (q:Company) WITH q AS p WHERE (p)-[:WORKS]->() RETURN p.email",
     "NodeScan label=Company alias=p"},
    {"MATCH (p) WHERE p.city = 'c1' AND (p)-[:KNOWS]->() RETURN p.email", "SemiApply"},
    {"MATCH (a:Person)-[:KNOWS|LIKES]->(b:Person)-[:KNOWS|LIKES]->(c:Person)-[:KNOWS|LIKES]->(a) "
     "RETURN a.email, b.email, c.email",
     "MultiwayJoin"},
    {"MATCH (a:Person)-[:KNOWS]->(b:Doc)-[:LIKES]->(a) RETURN a.email, b.email", "MultiwayJoin"},
    {"MATCH (h:Person)-[:KNOWS]->(a:Doc)-[:LIKES]->(b:Company)-[:WORKS]->(c:Company)-[:KNOWS]->(b) "
     "RETURN h.email, c.email",
     "MultiwayJoin"},
    {"UNWIND ['e1', 'e3', 'e1'] AS k MATCH (a:Person {email: k})-[:KNOWS]->()-[:KNOWS]->(c) "
     "RETURN k, c.email",
     "NodeByPropertyValue label=Person alias=a email=k"},
    {"MATCH (a:Person) WHERE a.email IN ['e1', 'e4', 'e1', null, 3] MATCH (a)-[:KNOWS]->(b) "
     "RETURN a.email, b.email",
     "email=__in_a"},
    {"MATCH (a:Person) WHERE a.city IN ['c0', 'c2'] AND a.age > 1 RETURN a.email", "city=__in_a"},
    {"MATCH (a:Company) OPTIONAL MATCH (b:Doc) WHERE b.age = a.age RETURN a.email, b.email",
     "AntiHashSemiJoin"},
    {"MATCH (a:Company) OPTIONAL MATCH (b:Doc)-[:KNOWS]->(c) WHERE c.age = a.age AND "
     "b.zip < a.zip RETURN a.email, b.email, c.email",
     "AntiHashSemiJoin"},
};

// The vector top-k rewrite is not in the pipeline while no executor runs its VectorSearch; these
// run the pass alone on the lowered plan.
const RewriteCase kVectorCases[] = {
    {"MATCH (d:Doc) RETURN d.email ORDER BY cosine_similarity(d.embedding, $q) DESC LIMIT 3",
     "VectorSearch"},
    {"MATCH (n:Doc) WITH n, n.name AS t ORDER BY cosine_similarity(n.embedding, $q) DESC LIMIT 3 "
     "RETURN n.email, t",
     "VectorSearch"},
    {"MATCH (d:Doc) WHERE d.age > 1 RETURN d.email ORDER BY euclidean_distance(d.sketch, $q) "
     "LIMIT $k",
     "VectorSearch"},
    {"MATCH (d:Doc) WHERE d.name = 'n1' RETURN d.email ORDER BY cosine_similarity($q, "
     "d.embedding) DESC LIMIT 2",
     "VectorSearch"},
};

plan::LogicalPlan vector_rewrite(plan::LogicalPlan plan, const PlannerStats& stats) {
  return vector_topk_rewrite(vector_topk(std::move(plan), stats), stats.vector_indexes);
}

std::string plan_text(const plan::LogicalPlan& p) {
  std::string out;
  plan::explain::render_plain(p, 0, out);
  return out;
}

// The optimised plan gives the lowered plan's rows on 30 random graphs, some of them not empty.
void expect_same_rows(const plan::LogicalPlan& lowered, const plan::LogicalPlan& optimized) {
  size_t rows = 0;  // over every graph: the comparison is not of empty results only
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    const SmallGraph graph = random_graph(seed);
    std::mt19937 rng(seed * 7919);
    exec::Params params{{"e", exec::RuntimeValue::string("e" + std::to_string(seed % 10))},
                        {"q", exec::RuntimeValue::vector(random_vector(rng))},
                        {"k", exec::RuntimeValue::integer(2)}};
    const ReferencePlanEvaluator eval(graph, params);
    try {
      const std::vector<std::string> expected = testing::row_bag(eval.run(lowered));
      rows += expected.size();
      EXPECT_EQ(testing::row_bag(eval.run(optimized)), expected) << "seed " << seed << "\n"
                                                                 << plan_text(optimized);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << plan_text(lowered) << "\n" << plan_text(optimized);
    }
  }
  EXPECT_GT(rows, 0u);
}

TEST(OptimizedRows, EveryRewriteKeepsTheRows) {
  ::setenv("ZELKRA_WCOJ", "1", 1);
  ::setenv("ZELKRA_FACTORIZE", "1", 1);
  const PlannerStats stats = rewrite_stats();
  for (const RewriteCase& c : kCases) {
    SCOPED_TRACE(c.query);
    const plan::LogicalPlan lowered = lower::lower_query(parser::parse_statement(c.query), true);
    const plan::LogicalPlan optimized = optimize_plan(lowered.clone(), stats);
    EXPECT_NE(plan_text(optimized).find(c.shows), std::string::npos) << plan_text(optimized);
    size_t iterations = 0;  // the optimised plan is a fixed point
    EXPECT_TRUE(optimize_plan(optimized.clone(), stats, &iterations) == optimized);
    EXPECT_EQ(iterations, 1u);
    expect_same_rows(lowered, optimized);
  }
  ::unsetenv("ZELKRA_WCOJ");
  ::unsetenv("ZELKRA_FACTORIZE");
}

TEST(OptimizedRows, VectorRewriteKeepsTheRows) {
  const PlannerStats stats = rewrite_stats();
  for (const RewriteCase& c : kVectorCases) {
    SCOPED_TRACE(c.query);
    const plan::LogicalPlan lowered = lower::lower_query(parser::parse_statement(c.query), true);
    const plan::LogicalPlan rewritten = vector_rewrite(lowered.clone(), stats);
    EXPECT_NE(plan_text(rewritten).find(c.shows), std::string::npos) << plan_text(rewritten);
    EXPECT_TRUE(vector_rewrite(rewritten.clone(), stats) == rewritten);
    expect_same_rows(lowered, rewritten);
  }
}

// A projection between the similarity TopN and the scan: the search replaces the TopN and the
// scan, and the projection stays above it, so the name it computes (t) is still in every row.
TEST(OptimizedRows, VectorSearchKeepsTheProjectionBelowTheTopN) {
  using LP = plan::LogicalPlan;
  using testing::parse_expr;
  LP scan{LP::NodeScan{"Doc", "n", {}, std::nullopt}};
  LP project{LP::Project{plan::PlanBox(std::move(scan)),
                         {{parse_expr("n"), "n"},
                          {parse_expr("n.name"), "t"},
                          {parse_expr("cosine_similarity(n.embedding, $q)"), "s"}},
                         false,
                         true}};
  LP top{LP::TopN{plan::PlanBox(std::move(project)),
                  {{parse_expr("cosine_similarity(n.embedding, $q)"), true}},
                  plan::CountValue::literal(0),
                  plan::CountValue::literal(3)}};
  const LP plan{LP::Project{
      plan::PlanBox(std::move(top)),
      {{parse_expr("n.email"), "email"}, {parse_expr("t"), "t"}, {parse_expr("s"), "s"}},
      false,
      true}};
  const LP optimized = vector_rewrite(plan.clone(), rewrite_stats());
  const std::string text = plan_text(optimized);
  EXPECT_NE(text.find("VectorSearch"), std::string::npos) << text;
  EXPECT_NE(text.find("(score=s)"), std::string::npos) << text;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    const SmallGraph graph = random_graph(seed);
    std::mt19937 rng(seed);
    const ReferencePlanEvaluator eval(graph,
                                      {{"q", exec::RuntimeValue::vector(random_vector(rng))}});
    const std::vector<std::string> expected = testing::row_bag(eval.run(plan));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(testing::row_bag(eval.run(optimized)), expected) << text;
  }
}

}  // namespace
}  // namespace zelkra::query::optimize
