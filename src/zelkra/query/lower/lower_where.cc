#include "zelkra/query/lower/lower_where.h"

#include <vector>

#include "zelkra/query/lower/lower_match.h"

namespace zelkra::query::lower {
namespace {

using LP = LogicalPlan;

void split_conjuncts(const Expr& e, std::vector<const Expr*>& out) {
  // AND chains are left-deep as parsed: walk the left spine with a loop, so a long chain cannot
  // exhaust the stack; right operands recurse (bounded by the parser's nesting limit).
  std::vector<const Expr*> rights;
  const Expr* cur = &e;
  while (const auto* b = cur->as<Expr::Binary>()) {
    if (b->op != parser::BinaryOp::And) break;
    rights.push_back(b->rhs.get());
    cur = b->lhs.get();
  }
  out.push_back(cur);
  for (auto it = rights.rbegin(); it != rights.rend(); ++it) split_conjuncts(**it, out);
}

// The subplan of an EXISTS body or pattern predicate, in a copy of the scope; null otherwise.
PlanBox semi_subplan(const Expr& e, const LowerContext& ctx) {
  LowerContext sub{ctx.scope, 0};
  if (const auto* ex = e.as<Expr::ExistsSubquery>()) return lower_match(ex->body, PlanBox(), sub);
  if (const auto* pp = e.as<Expr::PatternPredicate>()) {
    return lower_match_pattern(pp->pattern, PlanBox(), false, plan::ShortestPathKind::None, sub);
  }
  return PlanBox();
}

}  // namespace

PlanBox lower_where(PlanBox input, const Expr& predicate, LowerContext& ctx) {
  std::vector<const Expr*> conjuncts;
  split_conjuncts(predicate, conjuncts);
  std::vector<const Expr*> residuals;
  for (const Expr* c : conjuncts) {
    bool anti = false;
    const Expr* target = c;
    if (const auto* u = c->as<Expr::Unary>(); u != nullptr && u->op == parser::UnaryOp::Not) {
      const Expr* operand = u->operand.get();
      if (operand->as<Expr::ExistsSubquery>() != nullptr ||
          operand->as<Expr::PatternPredicate>() != nullptr) {
        anti = true;
        target = operand;
      }
    }
    PlanBox sub = semi_subplan(*target, ctx);
    if (!sub) {
      residuals.push_back(c);
      continue;
    }
    input = plan::box(LP::SemiApply{std::move(input), std::move(sub), anti});
  }
  if (residuals.empty()) return input;
  Expr combined = *residuals.front();
  for (size_t i = 1; i < residuals.size(); ++i) {
    const Span span{residuals.front()->span.start, residuals[i]->span.end};
    Expr next{Expr::Binary{parser::BinaryOp::And, parser::ExprBox(std::move(combined)),
                           parser::ExprBox(*residuals[i])},
              span};
    combined = std::move(next);
  }
  return plan::box(LP::Filter{std::move(input), std::move(combined)});
}

}  // namespace zelkra::query::lower
