/*
 * Replaces a filtered CrossProduct by a HashJoin, so that pairs are found by key instead of by
 * testing every combination. The tree is rewritten from the inputs up, and try_hash_join then
 * sorts the Filter's conjuncts into join keys and a residual. Without at least one key the plan
 * stays a filtered product.
 */
#include "zelkra/query/optimize/rewrite/cross_product_to_hash_join.h"

#include <utility>
#include <vector>

#include "zelkra/query/optimize/analysis/expression_variables.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/cost/cost_model.h"
#include "zelkra/query/optimize/rewrite/normalize.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::BinaryOp;
using parser::Expr;

// The empty set is refused so that a constant operand is no key side: in a.age = 30 the right
// operand names nothing, and the conjunct goes to the residual.
bool nonempty_subset(const plan::NameSet& vars, const plan::NameSet& bound) {
  if (vars.empty()) return false;
  for (const std::string& v : vars) {
    if (bound.count(v) == 0) return false;
  }
  return true;
}

[[gnu::noinline]] LogicalPlan try_hash_join(LogicalPlan plan, const PlannerStats& stats) {
  auto* f = plan.as<LP::Filter>();
  auto* cross = f != nullptr ? f->input->as<LP::CrossProduct>() : nullptr;
  if (cross == nullptr) return plan;
  const plan::NameSet bound_a = cross->left->bound_variables();
  const plan::NameSet bound_b = cross->right->bound_variables();
  std::vector<Expr> conjuncts;
  split_conjuncts(f->predicate, conjuncts);
  std::vector<plan::JoinKey> keys;
  std::vector<Expr> residual;
  for (Expr& c : conjuncts) {
    auto* eq = c.as<Expr::Binary>();
    if (eq == nullptr || eq->op != BinaryOp::Eq || !eq->lhs || !eq->rhs) {
      residual.push_back(std::move(c));
      continue;
    }
    const plan::NameSet vl = expr_variables(*eq->lhs);
    const plan::NameSet vr = expr_variables(*eq->rhs);
    // Each key is stored with the left input's operand first, whichever way the query wrote it. An
    // equality within one input, such as a.x = a.y, matches neither branch and becomes residual.
    if (nonempty_subset(vl, bound_a) && nonempty_subset(vr, bound_b)) {
      keys.push_back({std::move(*eq->lhs), std::move(*eq->rhs)});
    } else if (nonempty_subset(vl, bound_b) && nonempty_subset(vr, bound_a)) {
      keys.push_back({std::move(*eq->rhs), std::move(*eq->lhs)});
    } else {
      residual.push_back(std::move(c));
    }
  }
  if (keys.empty()) return plan;
  // The estimates must be taken before the inputs are moved into the join.
  const double rows_a = cost::estimate(*cross->left, stats).rows;
  const double rows_b = cost::estimate(*cross->right, stats).rows;
  LP::HashJoin join{std::move(cross->left), std::move(cross->right), std::move(keys),
                    join_conjuncts(std::move(residual))};
  // With 1000 rows on the left and 50 on the right the inputs trade places. The operands of each
  // key must be swapped with them, or they would be evaluated against the wrong side. Equal
  // estimates keep the written order.
  if (!(rows_a <= rows_b)) {
    std::swap(join.left, join.right);
    for (plan::JoinKey& k : join.keys) std::swap(k.left, k.right);
  }
  return LogicalPlan{std::move(join)};
}

}  // namespace

LogicalPlan cross_product_to_hash_join(LogicalPlan plan, const PlannerStats& stats) {
  rewrite_inputs(plan, InputScope::First, [&](LogicalPlan child) {
    return cross_product_to_hash_join(std::move(child), stats);
  });
  return try_hash_join(std::move(plan), stats);
}

}  // namespace zelkra::query::optimize
