/*
 * Keeps track of which names a query may use while it is lowered: it adds bindings, finds
 * variables that are not in scope and makes up names for unnamed elements. The scope check
 * searches the expression tree for the first offending variable and turns it into an error that
 * carries that variable's own span. The name generators only propose a name; the caller must
 * insert it into the scope, or the next call returns the same one.
 */
#include "zelkra/query/lower/lower_context.h"

#include <utility>

namespace zelkra::query::lower {

LowerError binding_not_found(std::string_view name, Span span) {
  return LowerError("binding `" + std::string(name) + "` is not in scope", span,
                    LowerErrorKind::BindingNotFound);
}

LowerError double_binding(std::string_view name, Span span) {
  return LowerError("binding `" + std::string(name) + "` is already in scope", span,
                    LowerErrorKind::DoubleBinding);
}

LowerError invalid_pattern(std::string message, Span span) {
  return LowerError(std::move(message), span, LowerErrorKind::InvalidPattern);
}

void bind_new(LowerContext& ctx, const std::string& name, Span span) {
  // One insert both tests and adds; when it throws, the scope is unchanged.
  if (!ctx.scope.insert(name).second) throw double_binding(name, span);
}

// The result points into `expr` and is valid only as long as that tree. Node kinds without a
// branch below leave `found` null and so count as in scope.
const Expr* first_variable_out_of_scope(const Expr& expr, const NameSet& scope) {
  // Expression nesting is bounded by the parser (128 levels), so the walk may recurse.
  const Expr* found = nullptr;
  const auto check = [&](const parser::ExprBox& e) {
    // Optional parts, such as a missing slice bound or ELSE, are null boxes and are skipped. Once
    // something is found, later calls do nothing, so the order of the calls below decides which
    // variable is reported.
    if (e && found == nullptr) found = first_variable_out_of_scope(*e, scope);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Variable>) {
          if (scope.count(n.name) == 0) found = &expr;
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          check(n.base);
          check(n.index);
        } else if constexpr (std::is_same_v<T, Expr::Binary> ||
                             std::is_same_v<T, Expr::StringMatch>) {
          check(n.lhs);
          check(n.rhs);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          check(n.lhs);
          check(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::IsNull>) {
          check(n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          check(n.base);
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          check(n.base);
          check(n.from);
          check(n.to);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          for (const auto& a : n.args) check(a);
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          check(n.operand);
          for (const auto& b : n.branches) {
            check(b.when);
            check(b.then);
          }
          check(n.else_expr);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          for (const auto& item : n.items) check(item);
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          for (const auto& entry : n.entries) check(entry.value);
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension> ||
                             std::is_same_v<T, Expr::Quantifier>) {
          check(n.list);
        } else if constexpr (std::is_same_v<T, Expr::Reduce>) {
          check(n.init);
          check(n.list);
        }
      },
      expr.node);
  return found;
}

void check_expr_in_scope(const Expr& expr, const NameSet& scope) {
  if (const Expr* v = first_variable_out_of_scope(expr, scope)) {
    // The cast cannot give null, since only a Variable node is ever returned as found.
    throw binding_not_found(v->as<Expr::Variable>()->name, v->span);
  }
}

std::string fresh_anon_alias(const NameSet& scope) {
  // Ends because the scope is finite. With __anon0 and __anon2 taken, the result is __anon1.
  for (uint64_t n = 0;; ++n) {
    std::string name = "__anon" + std::to_string(n);
    if (scope.count(name) == 0) return name;
  }
}

std::string fresh_anon_alias(const LowerContext& ctx) {
  for (uint64_t n = 0;; ++n) {
    std::string name = "__anon" + std::to_string(n);
    // With __anon1 in scope and __anon0 retired, the result is __anon2; the overload above would
    // give __anon0 for the same scope.
    if (ctx.scope.count(name) == 0 && ctx.retired.count(name) == 0) return name;
  }
}

NameSet taken_names(const LowerContext& ctx) {
  // A copy, so names added to the context later do not appear in it.
  NameSet out = ctx.scope;
  out.insert(ctx.retired.begin(), ctx.retired.end());
  return out;
}

}  // namespace zelkra::query::lower
