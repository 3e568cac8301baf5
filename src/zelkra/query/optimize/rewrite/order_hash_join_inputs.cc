/*
 * Rewrites a plan from the bottom up and, at each HashJoin it reaches, estimates the rows of both
 * inputs and exchanges them when the left one is larger.
 */
#include "zelkra/query/optimize/rewrite/order_hash_join_inputs.h"

#include <utility>

#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/cost/cost_model.h"

namespace zelkra::query::optimize {

LogicalPlan order_hash_join_inputs(LogicalPlan plan, const PlannerStats& stats) {
  rewrite_inputs(plan, InputScope::AllButForeachBody, [&](LogicalPlan child) {
    return order_hash_join_inputs(std::move(child), stats);
  });
  if (auto* join = plan.as<LogicalPlan::HashJoin>()) {
    const double left = cost::estimate(*join->left, stats).rows;
    const double right = cost::estimate(*join->right, stats).rows;
    if (left > right) {
      std::swap(join->left, join->right);
      // Each key side must stay with its input: (x.a, y.b) becomes (y.b, x.a).
      for (plan::JoinKey& key : join->keys) std::swap(key.left, key.right);
    }
  }
  return plan;
}

}  // namespace zelkra::query::optimize
