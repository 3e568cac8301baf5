/*
 * Checks which top-k plans become a vector index search and which stay as they were. Helpers build
 * small logical plans by hand around one index on Doc.embedding, and the tests pass them either
 * through the whole walk or straight to the one-node rewrite. Results are judged by the shape of
 * the returned plan, so no query runs and no vector is scored. The last test covers only the
 * recogniser of similarity calls.
 */
#include "zelkra/query/optimize/rewrite/vector_topk.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/query/plan/plan_tree_text.h"
#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize {
namespace {

using LP = plan::LogicalPlan;
using plan::PlanBox;
using testing::parse_expr;

PlannerStats doc_index() {
  PlannerStats s;
  catalog::VectorIndexDescriptor d;
  d.label = "Doc";
  d.property = "embedding";
  d.metric = catalog::VectorMetric::Cosine;
  s.vector_indexes.push_back(d);
  return s;
}

// Zero skip, a literal limit and one descending cosine key keep the TopN itself eligible, so the
// input alone decides whether a case is rewritten.
LP top_k_over(LP input) {
  return LP{LP::TopN{PlanBox(std::move(input)),
                     {{parse_expr("cosine_similarity(d.embedding, $q)"), true}},
                     plan::CountValue::literal(0),
                     plan::CountValue::literal(4)}};
}

LP doc_scan() { return LP{LP::NodeScan{"Doc", "d", {}, std::nullopt}}; }

LP filtered(LP input, const char* predicate) {
  return LP{LP::Filter{PlanBox(std::move(input)), parse_expr(predicate)}};
}

std::string search_filter(const LP& out) {
  const auto* v = out.as<LP::VectorSearch>();
  if (v == nullptr) return "<no search>";
  return v->filter ? v->filter->to_text() : "<none>";
}

TEST(VectorTopK, SourcesAndTheirFilters) {
  LP lookup{LP::NodeByPropertyValue{plan::box(LP::Empty{}), "Doc", "d", "lang", parse_expr("'en'"),
                                    true}};
  LP unique = lookup.clone();
  // Only this flag differs from the lookup above, so the different outcome of the two cases comes
  // from uniqueness alone.
  unique.as<LP::NodeByPropertyValue>()->non_unique = false;
  struct Case {
    const char* name;
    LP source;
    const char* filter;
  };
  Case cases[] = {
      {"scan", doc_scan(), "<none>"},
      {"filter on the node", filtered(doc_scan(), "d.year > 2000"), "(d.year > 2000)"},
      {"filter on another name", filtered(doc_scan(), "d.year > e.year"), "<no search>"},
      {"non-unique lookup", lookup.clone(), "(d.lang = 'en')"},
      {"filter over a lookup", filtered(lookup.clone(), "d.year > 2000"),
       "((d.lang = 'en') AND (d.year > 2000))"},
      {"unique lookup", unique.clone(), "<no search>"},
  };
  for (Case& c : cases) {
    // The source is moved out of its case, which is why the loop takes the cases by non-const
    // reference.
    const LP out = vector_topk(top_k_over(std::move(c.source)), doc_index());
    EXPECT_EQ(search_filter(out), c.filter) << c.name;
  }
}

// A Filter directly over a candidate keeps its predicate over the search; a candidate inside a
// HashSemiJoin or below an Expand is not found.
TEST(VectorTopK, WhereTheWalkLooks) {
  const PlannerStats stats = doc_index();
  // Calls the one-node rewrite directly, with the Filter as the root, so the result does not
  // depend on the walk.
  const LP over_filter =
      vector_topk_rewrite(filtered(top_k_over(doc_scan()), "score > 0.5"), stats.vector_indexes);
  ASSERT_NE(over_filter.as<LP::Filter>(), nullptr);
  EXPECT_NE(over_filter.as<LP::Filter>()->input->as<LP::VectorSearch>(), nullptr);

  const LP semi{LP::HashSemiJoin{
      plan::box(LP::Empty{}), PlanBox(top_k_over(doc_scan())), {}, std::nullopt, false}};
  // Comparing with the untouched original covers the whole tree, so a change at any depth fails
  // the test.
  EXPECT_TRUE(vector_topk(semi.clone(), stats) == semi);
  LP::Expand e;
  e.input = PlanBox(top_k_over(doc_scan()));
  e.source = "d";
  e.target = "x";
  const LP expand{std::move(e)};
  EXPECT_TRUE(vector_topk(expand.clone(), stats) == expand);
}

TEST(VectorTopK, SimilarityCalls) {
  struct Case {
    const char* text;
    bool recognised;
  };
  const Case cases[] = {
      {"cosine_similarity(d.e, $q)", true},   {"COSINE_SIMILARITY($q, d.e)", true},
      {"dot_product(d.e, [1, 2])", true},     {"euclidean_distance(d.e, $q)", true},
      {"cosine_similarity(d.e, e.e)", false}, {"cosine_similarity($q, $r)", false},
      {"cosine_similarity(d.e)", false},      {"similarity(d.e, $q)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(similarity_metric(parse_expr(c.text)).has_value(), c.recognised) << c.text;
  }
}

}  // namespace
}  // namespace zelkra::query::optimize
