/*
 * Replaces a top-k sort by vector similarity with a search of a vector index. The walk rewrites
 * inputs before the node above them. At a TopN the sort key is read as a similarity call, the
 * input is reduced to a label, a variable and an optional filter, and an index on the same label,
 * property and metric must exist; when a check fails the TopN is kept. On success the VectorSearch
 * takes over the limit and the filter, and a Project that lay between the TopN and its source
 * stays above the search.
 */
#include "zelkra/query/optimize/rewrite/vector_topk.h"

#include <utility>

#include "zelkra/query/optimize/analysis/expression_variables.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/analysis/property_lookup_match.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::BinaryOp;
using parser::Expr;
using plan::VectorMetric;

struct VectorSearchSource {
  std::optional<Expr> filter;
  std::string label;
  std::string variable;
};

// True for n.e but not for n.f.g, whose base is itself a property; an empty box gives false.
bool property_of_variable(const parser::ExprBox& e) {
  const auto* p = e ? e->as<Expr::Property>() : nullptr;
  return p != nullptr && p->base && p->base->as<Expr::Variable>() != nullptr;
}

// variable.property = value, every node made here spanned like the value.
Expr property_equality_expr(const std::string& variable, const std::string& property,
                            const Expr& value) {
  const parser::Span span = value.span;
  parser::ExprBox base = parser::box(parser::Identifier{variable, span, false}, span);
  parser::ExprBox access =
      parser::box(parser::PropertyAccess{std::move(base), {property, span, false}, span}, span);
  return Expr{Expr::Binary{BinaryOp::Eq, std::move(access), parser::ExprBox(value)}, span};
}

Expr and_expr(Expr left, Expr right) {
  const parser::Span span = right.span;
  return Expr{Expr::Binary{BinaryOp::And, parser::ExprBox(std::move(left)),
                           parser::ExprBox(std::move(right))},
              span};
}

// Predicates held in the scan are not carried over to VectorSearchSource, so a scan that has some
// is refused rather than lose them.
const LP::NodeScan* source_scan(const LogicalPlan& y) {
  const auto* scan = y.as<LP::NodeScan>();
  return scan != nullptr && scan->label && scan->predicates.empty() ? scan : nullptr;
}

// A lookup over anything but Empty depends on the rows of its input, which one search cannot stand
// for. A unique lookup is left alone, as it gives at most one node.
const LP::NodeByPropertyValue* source_lookup(const LogicalPlan& y) {
  const auto* l = y.as<LP::NodeByPropertyValue>();
  if (l == nullptr || !l->non_unique || l->label.empty()) return nullptr;
  return l->input->as<LP::Empty>() != nullptr ? l : nullptr;
}

// Accepts a scan, a lookup, or one Filter over either. The lookup's equality is turned back into a
// term, since the search replaces the lookup that applied it: a lookup on n.lang = 'en' under a
// Filter n.x > 1 gives the filter n.lang = 'en' AND n.x > 1.
std::optional<VectorSearchSource> vector_search_source(const LogicalPlan& y) {
  if (const auto* scan = source_scan(y))
    return VectorSearchSource{std::nullopt, *scan->label, scan->variable};
  if (const auto* l = source_lookup(y)) {
    return VectorSearchSource{property_equality_expr(l->variable, l->property, l->value), l->label,
                              l->variable};
  }
  const auto* f = y.as<LP::Filter>();
  if (f == nullptr) return std::nullopt;
  if (const auto* scan = source_scan(*f->input)) {
    return VectorSearchSource{f->predicate, *scan->label, scan->variable};
  }
  if (const auto* l = source_lookup(*f->input)) {
    return VectorSearchSource{
        and_expr(property_equality_expr(l->variable, l->property, l->value), f->predicate),
        l->label, l->variable};
  }
  return std::nullopt;
}

// Compares by number, so both enums must give a metric the same value; a metric added to one has
// to be added to the other alike.
bool same_metric(VectorMetric a, catalog::VectorMetric b) {
  return static_cast<uint8_t>(a) == static_cast<uint8_t>(b);
}

bool has_vector_index(const std::vector<catalog::VectorIndexDescriptor>& indexes,
                      const std::string& label, const std::string& property, VectorMetric metric) {
  for (const catalog::VectorIndexDescriptor& d : indexes) {
    if (d.label == label && d.property == property && same_metric(metric, d.metric)) return true;
  }
  return false;
}

std::optional<std::string> find_score_alias(const std::vector<plan::ProjectItem>& items,
                                            const SimilarityCall& call) {
  for (const plan::ProjectItem& item : items) {
    std::optional<SimilarityCall> c = similarity_metric(item.expr);
    if (c && c->metric == call.metric && c->variable == call.variable &&
        c->property == call.property) {
      return item.alias;
    }
  }
  return std::nullopt;
}

bool references_only(const Expr& e, const std::string& variable) {
  for (const std::string& v : expr_variables(e)) {
    if (v != variable) return false;
  }
  return true;
}

// The plan that answers the TopN `t` from a vector index: the VectorSearch, under the Project
// that stood between the TopN and its source when there was one.
std::optional<LogicalPlan> build_vector_search(
    const LogicalPlan& t, const std::vector<catalog::VectorIndexDescriptor>& indexes) {
  const auto* top = t.as<LP::TopN>();
  if (top == nullptr || top->keys.size() != 1) return std::nullopt;
  const uint64_t* skip = top->skip.as_literal();
  const uint64_t* limit = top->limit.as_literal();
  // No offset is passed to the search, so the skip must be a literal 0; any other form is refused
  // because its value is not known here.
  if (skip == nullptr || *skip != 0) return std::nullopt;
  // A limit that is no literal is let through and handed to the search as it is.
  if (limit != nullptr && *limit == plan::CountValue::kNoLimit) return std::nullopt;
  std::optional<SimilarityCall> call = similarity_metric(top->keys.front().expr);
  if (!call) return std::nullopt;
  // The nearest vector has the highest cosine or dot product but the lowest Euclidean distance, so
  // ORDER BY euclidean_distance(n.e, $q) DESC is refused.
  const bool descending = call->metric != VectorMetric::Euclidean;
  if (top->keys.front().descending != descending) return std::nullopt;

  const LogicalPlan* y = top->input.get();
  const auto* project = y->as<LP::Project>();
  std::optional<std::string> score_alias;
  if (project != nullptr && !project->distinct) {
    score_alias = find_score_alias(project->items, *call);
    y = project->input.get();
  } else {
    // A distinct Project stays in y, where vector_search_source finds no match and the rewrite is
    // given up. For an input that is no Project, y is the source itself.
    project = nullptr;
  }
  std::optional<VectorSearchSource> source = vector_search_source(*y);
  if (!source || source->variable != call->variable) return std::nullopt;
  // The query vector must be the same for all rows, so it may be a literal or a parameter but may
  // not read a variable.
  if (!expr_variables(call->query).empty()) return std::nullopt;
  if (!has_vector_index(indexes, source->label, call->property, call->metric)) return std::nullopt;
  if (source->filter && !references_only(*source->filter, source->variable)) return std::nullopt;

  // The query and the filter are moved out here, so the checks that read them have to come before.
  LogicalPlan search{LP::VectorSearch{
      source->label, call->variable, call->property, std::move(call->query), top->limit,
      score_alias.value_or("score"), std::move(source->filter), call->metric}};
  if (project == nullptr) return search;
  // The Project keeps every item, its similarity item included (recomputed on the k rows), so
  // the rows are those of the plan it replaces.
  return LogicalPlan{
      LP::Project{PlanBox(std::move(search)), project->items, false, project->drop_input_bindings}};
}

// Rewrites the input of a one-input node.
template <typename Node>
LogicalPlan walk_input(LogicalPlan plan, const PlannerStats& stats) {
  auto& n = *plan.as<Node>();
  n.input = PlanBox(vector_topk(take(n.input), stats));
  return plan;
}

}  // namespace

// The property may stand on either side: cosine_similarity($q, n.e) and cosine_similarity(n.e, $q)
// both give variable n, property e and query $q.
std::optional<SimilarityCall> similarity_metric(const Expr& e) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (call == nullptr || call->args.size() != 2) return std::nullopt;
  const std::string name = lower_function_name(*call);
  VectorMetric metric;
  if (name == "cosine_similarity") {
    metric = VectorMetric::Cosine;
  } else if (name == "dot_product") {
    metric = VectorMetric::Dot;
  } else if (name == "euclidean_distance") {
    metric = VectorMetric::Euclidean;
  } else {
    return std::nullopt;
  }
  const bool first = property_of_variable(call->args[0]);
  const bool second = property_of_variable(call->args[1]);
  // With a property on both sides, or on neither, nothing tells the indexed side from the query.
  if (first == second) return std::nullopt;
  const Expr& access = first ? *call->args[0] : *call->args[1];
  const auto* p = access.as<Expr::Property>();
  return SimilarityCall{p->base->as<Expr::Variable>()->name, p->key.name, metric,
                        first ? *call->args[1] : *call->args[0]};
}

LogicalPlan vector_topk_rewrite(LogicalPlan plan,
                                const std::vector<catalog::VectorIndexDescriptor>& indexes) {
  // A Filter over the TopN tests the k rows already chosen. It stays above the search, since
  // inside it the condition would change which k rows are chosen.
  if (auto* f = plan.as<LP::Filter>(); f != nullptr && f->input->as<LP::TopN>() != nullptr) {
    if (auto search = build_vector_search(*f->input, indexes))
      f->input = PlanBox(std::move(*search));
    return plan;
  }
  if (auto search = build_vector_search(plan, indexes)) return std::move(*search);
  return plan;
}

LogicalPlan vector_topk(LogicalPlan plan, const PlannerStats& stats) {
  const auto& indexes = stats.vector_indexes;
  switch (plan.kind()) {
    case plan::PlanKind::Filter:
      return vector_topk_rewrite(walk_input<LP::Filter>(std::move(plan), stats), indexes);
    case plan::PlanKind::Project:
      return vector_topk_rewrite(walk_input<LP::Project>(std::move(plan), stats), indexes);
    case plan::PlanKind::TopN:
      return vector_topk_rewrite(walk_input<LP::TopN>(std::move(plan), stats), indexes);
    case plan::PlanKind::Aggregate:
    case plan::PlanKind::Distinct:
    case plan::PlanKind::Unwind:
      rewrite_inputs(plan, InputScope::First, [&](LogicalPlan child) {
        return vector_topk_rewrite(vector_topk(std::move(child), stats), indexes);
      });
      return plan;
    case plan::PlanKind::Union:
    case plan::PlanKind::CrossProduct:
    case plan::PlanKind::HashJoin:
    case plan::PlanKind::SemiApply:
    case plan::PlanKind::Apply:
      rewrite_inputs(plan, InputScope::AllButForeachBody, [&](LogicalPlan child) {
        return vector_topk_rewrite(vector_topk(std::move(child), stats), indexes);
      });
      return plan;
    // Other kinds are returned with their inputs unvisited, so a TopN below one of them stays as
    // it is.
    default:
      return plan;
  }
}

}  // namespace zelkra::query::optimize
