// Vector top-k: the first k nodes of a label ordered by their similarity to a query vector,
// answered by the label's vector index instead of scoring every node.
//
//   TopN keys=[cosine_similarity(d.embedding, $q) DESC] limit=5
//    NodeScan label=Doc alias=d                =>   VectorSearch label=Doc prop=embedding k=5
//                                                     metric=cosine => d (score=score)
//
// A candidate TopN has one key, a similarity call (cosine_similarity, dot_product descending;
// euclidean_distance ascending) of a property of the scanned node and a variable-free query
// vector, no skip and a limit; its source is a labelled scan without scan predicates, a Filter on
// the scanned node alone over one (the filter of the search), or a non-unique property lookup
// (its equality joins the filter), and a vector index of that label, property and metric must
// exist. A Project (not DISTINCT) between the TopN and the source stays above the search with
// every item, so the names it computes are still returned; the search takes its score alias from
// the Project's item that computes the same similarity, else "score".
//
// `vector_topk` walks the plan through Filter, Project, TopN, Aggregate, Distinct, Unwind and the
// two-input operators Union, CrossProduct, HashJoin, SemiApply and Apply, rewriting candidates
// bottom-up; the pipeline then applies `vector_topk_rewrite` to the root.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan vector_topk(plan::LogicalPlan plan, const PlannerStats& stats);

// One node: a candidate TopN (or a Filter directly over one) is replaced; anything else is
// returned unchanged.
plan::LogicalPlan vector_topk_rewrite(plan::LogicalPlan plan,
                                      const std::vector<catalog::VectorIndexDescriptor>& indexes);

struct SimilarityCall {
  std::string variable;
  std::string property;
  plan::VectorMetric metric = plan::VectorMetric::Cosine;
  parser::Expr query;
};

// f(x.p, q) or f(q, x.p) for one of the three similarity functions, exactly one argument a
// property access of a variable.
std::optional<SimilarityCall> similarity_metric(const parser::Expr& e);

}  // namespace zelkra::query::optimize
