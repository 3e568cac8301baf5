#include "zelkra/query/plan/substitute_variables.h"

#include <vector>

namespace zelkra::query::plan {

using parser::Expr;

Expr substitute_variables(const Expr& expr, const std::map<std::string, Expr>& rename,
                          const std::set<std::string>& shadow) {
  // Copy first (an iterative deep copy), then rewrite the copy in place; replacements are not
  // walked again, so a mapped expression that mentions a renamed name stays as given.
  Expr out = expr;
  std::vector<Expr*> stack{&out};
  auto push = [&](const parser::ExprBox& child) {
    if (child) stack.push_back(child.get());
  };
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    if (const auto* v = e->as<Expr::Variable>()) {
      if (shadow.count(v->name) != 0) continue;
      auto found = rename.find(v->name);
      if (found == rename.end()) continue;
      const parser::Span span = e->span;
      Expr replacement = found->second;
      replacement.span = span;
      if (auto* p = replacement.as<Expr::Property>()) p->span = span;
      *e = std::move(replacement);
    } else if (auto* p = e->as<Expr::Property>()) {
      push(p->base);
    } else if (auto* u = e->as<Expr::Unary>()) {
      push(u->operand);
    } else if (auto* b = e->as<Expr::Binary>()) {
      push(b->lhs);
      push(b->rhs);
    } else if (auto* in = e->as<Expr::In>()) {
      push(in->lhs);
      push(in->list);
    } else if (auto* n = e->as<Expr::IsNull>()) {
      push(n->operand);
    } else if (auto* f = e->as<Expr::FunctionCall>()) {
      for (const parser::ExprBox& arg : f->args) push(arg);
    }
  }
  return out;
}

}  // namespace zelkra::query::plan
