/*
 * Collapses an Aggregate, its Expand and its NodeScan into one EdgeTypeCount when together they
 * only count relationships by type and end labels. count_pushdown descends from the root to the
 * first Aggregate, and counted checks the shape there. A mismatch at any step gives no value, and
 * the plan is returned as it was.
 */
#include "zelkra/query/optimize/rewrite/count_pushdown.h"

#include "zelkra/query/optimize/analysis/plan_rebuild.h"

namespace zelkra::query::optimize {

namespace {

using LP = LogicalPlan;
using parser::Expr;

// The EdgeTypeCount that answers `agg`, if it has the count shape.
std::optional<LP::EdgeTypeCount> counted(const LP::Aggregate& agg) {
  if (!agg.group_keys.empty() || agg.aggregates.size() != 1) return std::nullopt;
  const auto* count = std::get_if<plan::AggregateCall::Count>(&agg.aggregates[0].call.call);
  const auto* expand = agg.input ? agg.input->as<LP::Expand>() : nullptr;
  if (count == nullptr || expand == nullptr) return std::nullopt;
  if (expand->optional || expand->target_bound ||
      expand->shortest_path != plan::ShortestPathKind::None || expand->path_variable ||
      expand->var_length || expand->direction == parser::Direction::Undirected ||
      !expand->edge_types || expand->edge_types->empty()) {
    return std::nullopt;
  }
  // No argument means count(*), which equals count(r) because a plain hop yields one row per
  // relationship. A count of another variable is refused.
  if (count->argument) {
    const auto* v = count->argument->as<Expr::Variable>();
    if (v == nullptr || !expand->rel_variable || v->name != *expand->rel_variable) {
      return std::nullopt;
    }
  }
  const auto* scan = expand->input ? expand->input->as<LP::NodeScan>() : nullptr;
  // A scan predicate, or a hop that starts from a different variable, would make the result depend
  // on more than types and labels.
  if (scan == nullptr || !scan->predicates.empty() || scan->variable != expand->source) {
    return std::nullopt;
  }
  std::vector<std::string> scanned;
  if (scan->label) scanned.push_back(*scan->label);
  // The labels by the stored direction: an incoming hop's scanned node is the end node.
  const bool outgoing = expand->direction == parser::Direction::Right;
  // For (a:A)<-[:T]-(b:B), scanned is [A], so the start labels are [B] and the end labels [A]. The
  // last field is true only for an incoming hop from a labelled scan.
  return LP::EdgeTypeCount{*expand->edge_types, agg.aggregates[0].alias,
                           outgoing ? scanned : expand->target_labels,
                           outgoing ? expand->target_labels : scanned, !outgoing && scan->label};
}

}  // namespace

LogicalPlan count_pushdown(LogicalPlan plan) {
  switch (plan.kind()) {
    case plan::PlanKind::Project:
    case plan::PlanKind::TopN:
    case plan::PlanKind::Distinct:
      rewrite_inputs(plan, InputScope::First,
                     [](LogicalPlan child) { return count_pushdown(std::move(child)); });
      return plan;
    case plan::PlanKind::Aggregate:
      // The search ends at this Aggregate whether or not it matches; nothing below it is tried.
      if (auto count = counted(*plan.as<LP::Aggregate>())) return LogicalPlan{std::move(*count)};
      return plan;
    default:
      return plan;
  }
}

}  // namespace zelkra::query::optimize
