/*
 * Turns count(v) into count(*) at each Aggregate whose input guarantees v in every row. Inputs are
 * rewritten before the node itself, and bound_variables then walks down from the Aggregate's input
 * to collect the guaranteed names. That walk is conservative: an operator it does not handle
 * yields the empty set, which leaves the count as written.
 */
#include "zelkra/query/optimize/rewrite/count_bound_variables.h"

#include <set>
#include <string>
#include <utility>

#include "zelkra/query/optimize/analysis/plan_rebuild.h"

namespace zelkra::query::optimize {

namespace {

using LP = LogicalPlan;
using parser::Expr;

// The variables every row of `plan` binds to a node or a relationship (never Null).
std::set<std::string> bound_variables(const LogicalPlan& plan) {
  if (const auto* scan = plan.as<LP::NodeScan>()) return {scan->variable};
  if (const auto* filter = plan.as<LP::Filter>()) return bound_variables(*filter->input);
  if (const auto* expand = plan.as<LP::Expand>()) {
    std::set<std::string> out = bound_variables(*expand->input);
    // Such a hop adds no names of its own, but the names guaranteed below it still hold.
    if (expand->optional || expand->var_length || expand->path_variable ||
        expand->shortest_path != plan::ShortestPathKind::None) {
      return out;
    }
    if (!expand->target_bound) out.insert(expand->target);
    if (expand->rel_variable) out.insert(*expand->rel_variable);
    return out;
  }
  if (const auto* project = plan.as<LP::Project>()) {
    const std::set<std::string> below = bound_variables(*project->input);
    std::set<std::string> out;
    if (!project->drop_input_bindings) out = below;
    for (const plan::ProjectItem& item : project->items) {
      const auto* v = item.expr.as<Expr::Variable>();
      // Tested against below rather than out, so WITH a AS b, b AS a gives the same result in
      // either item order. WITH u.name AS u takes u out of the names kept from the input.
      if (v != nullptr && below.count(v->name) != 0) {
        out.insert(item.alias);
      } else {
        out.erase(item.alias);
      }
    }
    return out;
  }
  return {};
}

}  // namespace

LogicalPlan count_bound_variables(LogicalPlan plan) {
  rewrite_inputs(plan, InputScope::AllButForeachBody,
                 [](LogicalPlan child) { return count_bound_variables(std::move(child)); });
  auto* aggregate = plan.as<LP::Aggregate>();
  if (aggregate == nullptr || !aggregate->input) return plan;
  std::set<std::string> bound;
  bool known = false;
  for (plan::AggregateItem& item : aggregate->aggregates) {
    auto* count = std::get_if<plan::AggregateCall::Count>(&item.call.call);
    if (count == nullptr || count->distinct || !count->argument) continue;
    const auto* v = count->argument->as<Expr::Variable>();
    if (v == nullptr) continue;
    // Computed at most once per Aggregate, and only when a candidate count turns up, since its
    // counts share one input.
    if (!known) {
      bound = bound_variables(*aggregate->input);
      known = true;
    }
    if (bound.count(v->name) != 0) count->argument.reset();
  }
  return plan;
}

}  // namespace zelkra::query::optimize
