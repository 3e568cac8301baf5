/*
 * Takes aggregate calls out of projected expressions, resolves sort keys against the projected
 * columns, and refuses expressions the lowering cannot place. Both rewrites go through
 * rewrite_copy, which owns the copy and the traversal, while the caller supplies a decision per
 * node; for extract_aggregates that decision comes from lower_aggregate_call. The aggregate list
 * passed in doubles as the counter for placeholder names, so expressions whose placeholders must
 * stay distinct have to share one list. A sort key goes through resolve_sort_expr first and
 * check_sort_key_projected second, because the check looks at the names left after resolution.
 */
#include "zelkra/query/lower/projection_rewrites.h"

#include <utility>
#include <vector>

namespace zelkra::query::lower {
namespace {

using parser::ExprBox;
using plan::AggregateCall;

// Expression nesting is bounded by the parser (128 levels): these walks recurse.

std::string lower_ascii(std::string s) {
  // Only the bytes A to Z change, so the bytes of multi-byte characters pass through untouched and
  // no locale is involved.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Parts `a` and `b` give "a.b", and a single part gives no dot. A namespaced call such as
// `x.count` therefore never compares equal to the plain name `count`.
std::string dotted_name(const Expr::FunctionCall& call) {
  std::string out;
  for (const parser::Identifier& part : call.name) {
    if (!out.empty()) out += ".";
    out += part.name;
  }
  return out;
}

LowerError arity_error(std::string message, Span span) {
  return LowerError(std::move(message), span, LowerErrorKind::InvalidPattern);
}

// Calls `visit` on the children of `expr` that the rewrites look into, in written order:
// property bases, unary operands, both sides of binary operators and IN, IS NULL and call
// arguments; with `case_and_index` also indexes, slices, string matches, CASE and list items.
// `E` is Expr or const Expr.
template <typename E, typename Visit>
void rewritten_children(E& expr, bool case_and_index, Visit&& visit) {
  // Optional children, such as the operand of a CASE without one or an open slice bound, are empty
  // boxes and are skipped, so `visit` can take a reference.
  const auto apply = [&](auto& b) {
    if (b) visit(*b);
  };
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::Property>) {
          apply(n.base);
        } else if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::IsNull>) {
          apply(n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          apply(n.lhs);
          apply(n.rhs);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          apply(n.lhs);
          apply(n.list);
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          for (auto& a : n.args) apply(a);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          if (case_and_index) {
            apply(n.base);
            apply(n.index);
          }
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          if (case_and_index) {
            apply(n.base);
            apply(n.from);
            apply(n.to);
          }
        } else if constexpr (std::is_same_v<T, Expr::StringMatch>) {
          if (case_and_index) {
            apply(n.lhs);
            apply(n.rhs);
          }
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (case_and_index) {
            apply(n.operand);
            for (auto& b : n.branches) {
              apply(b.when);
              apply(b.then);
            }
            apply(n.else_expr);
          }
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          if (case_and_index) {
            for (auto& item : n.items) apply(item);
          }
        }
      },
      expr.node);
}

// A copy of `expr` in which `replace` has been offered each node, parents before children and
// left to right; a node it replaces (returning true) is not looked into. The tree is copied once
// and rewritten in place with an explicit stack, so a long chain costs linear time and memory.
template <typename Replace>
Expr rewrite_copy(const Expr& expr, bool case_and_index, Replace&& replace) {
  // The stack holds pointers into this copy, so the nodes must not move while the loop runs;
  // replacing a node's contents in place keeps its own address valid.
  Expr out = expr;
  std::vector<Expr*> stack{&out};
  std::vector<Expr*> children;
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    // The decision comes before the children are pushed. A replacement destroys the old subtree,
    // and at this point no pointer into that subtree is on the stack. The new contents are not
    // visited either, so a replacement that mentions its own name cannot loop.
    if (replace(*e)) continue;
    children.clear();
    rewritten_children(*e, case_and_index, [&](Expr& child) { children.push_back(&child); });
    // Pushed in reverse so that the leftmost child is popped first: for `a + b` the stack receives
    // b, then a, and a is handled next. Placeholder numbers follow this order.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

}  // namespace

// The name is compared in lower case, but most error messages show it as the query spelled it.
// Argument counts are checked only inside the branch of a matching name, so a call to any other
// function returns nothing, whatever its arguments.
std::optional<AggregateCall> lower_aggregate_call(const Expr& expr) {
  const auto* call = expr.as<Expr::FunctionCall>();
  if (call == nullptr) return std::nullopt;
  const std::string written = dotted_name(*call);
  const std::string name = lower_ascii(written);
  const auto& args = call->args;
  // Evaluated lazily: calling it up front would reject every non-aggregate function that does not
  // take exactly one argument.
  const auto one = [&]() -> const Expr& {
    if (args.size() != 1) throw arity_error(written + " takes exactly 1 argument", expr.span);
    return *args[0];
  };
  const bool distinct = call->distinct;
  if (name == "count") {
    if (args.size() > 1) throw arity_error("count takes 0 or 1 argument", expr.span);
    AggregateCall::Count c;
    c.distinct = distinct;
    // `count(*)` leaves the argument unset, exactly as `count()` does; `count(x)` stores a copy of
    // x.
    if (args.size() == 1 && args[0]->as<Expr::CountStar>() == nullptr) c.argument = *args[0];
    return AggregateCall{c};
  }
  if (name == "sum") return AggregateCall{AggregateCall::Sum{one(), distinct}};
  if (name == "avg") return AggregateCall{AggregateCall::Avg{one(), distinct}};
  // DISTINCT is not carried into min and max, since repeated values cannot change the smallest or
  // largest one.
  if (name == "min") return AggregateCall{AggregateCall::Min{one()}};
  if (name == "max") return AggregateCall{AggregateCall::Max{one()}};
  if (name == "collect") return AggregateCall{AggregateCall::Collect{one(), distinct}};
  if (name == "stdev") return AggregateCall{AggregateCall::StDev{one(), distinct, false}};
  // The last flag is what separates this form from stdev; everything else about the two is the
  // same.
  if (name == "stdevp") return AggregateCall{AggregateCall::StDev{one(), distinct, true}};
  if (name == "percentilecont" || name == "percentiledisc") {
    if (args.size() != 2) throw arity_error(written + " takes exactly 2 arguments", expr.span);
    return AggregateCall{AggregateCall::Percentile{*args[0], *args[1], name == "percentilecont"}};
  }
  return std::nullopt;
}

// Identical calls are not merged: starting from an empty list, `count(x) + count(x)` becomes
// `__agg0 + __agg1` with two entries. With two entries already in the list, the next call becomes
// `__agg2`.
Expr extract_aggregates(const Expr& expr, std::vector<plan::AggregateItem>& aggregates) {
  return rewrite_copy(expr, true, [&](Expr& e) {
    std::optional<AggregateCall> call = lower_aggregate_call(e);
    if (!call) return false;
    // The name must be formed before the push, while the size still equals the index the new entry
    // will get.
    std::string alias = "__agg" + std::to_string(aggregates.size());
    aggregates.push_back(plan::AggregateItem{alias, std::move(*call)});
    // The placeholder keeps the span of the call it replaces, so that later errors can still point
    // at the query text.
    const Span span = e.span;
    e = Expr{parser::Identifier{std::move(alias), span, false}, span};
    return true;
  });
}

bool references_aggregate(const Expr& expr) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* v = e->as<Expr::Variable>()) {
      // A search from position 0 can match only at the start, which makes this a prefix test.
      if (v->name.rfind("__agg", 0) == 0) return true;
      continue;
    }
    // Children are pushed without reversing them, since only the existence of a match matters and
    // not which one is found first.
    rewritten_children(*e, true, [&](const Expr& child) { stack.push_back(&child); });
    if (const auto* m = e->as<Expr::Map>()) {
      for (const auto& entry : m->entries) stack.push_back(entry.value.get());
    }
  }
  return false;
}

// Unlike the aggregate rewrite, this also descends into maps, list comprehensions, quantifiers and
// reduce. It throws when `expr` itself is a pattern comprehension, so a caller that accepts one as
// a whole projection item must handle that case before calling.
void check_pattern_comprehension_position(const Expr& expr) {
  const auto check = [](const ExprBox& b) {
    if (b) check_pattern_comprehension_position(*b);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Expr::PatternComprehension>) {
          throw LowerError(
              "pattern comprehensions are only supported as top-level projection items in v0",
              expr.span, LowerErrorKind::UnsupportedFeature);
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          check(n.base);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          check(n.base);
          check(n.index);
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          check(n.base);
          check(n.from);
          check(n.to);
        } else if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::IsNull>) {
          check(n.operand);
        } else if constexpr (std::is_same_v<T, Expr::Binary> ||
                             std::is_same_v<T, Expr::StringMatch>) {
          check(n.lhs);
          check(n.rhs);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          check(n.lhs);
          check(n.list);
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
        } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
          check(n.list);
          check(n.predicate);
          check(n.projection);
        } else if constexpr (std::is_same_v<T, Expr::Quantifier>) {
          check(n.list);
          check(n.predicate);
        } else if constexpr (std::is_same_v<T, Expr::Reduce>) {
          check(n.init);
          check(n.list);
          check(n.expression);
        }
      },
      expr.node);
}

// `keep` wins over `aliases`, and `aliases` over `projected`. With {k: a.x}, the key `k + 1`
// becomes `a.x + 1`; the inserted `a.x` is not resolved again.
Expr resolve_sort_expr(const Expr& expr, const std::map<std::string, Expr>& aliases,
                       const std::set<std::string>& keep,
                       const std::map<std::string, Expr>& projected) {
  return rewrite_copy(expr, false, [&](Expr& e) {
    const Expr* replacement = nullptr;
    if (const auto* v = e.as<Expr::Variable>()) {
      // Returning true here means "finished with this node", although nothing was replaced.
      if (keep.count(v->name) != 0) return true;
      const auto it = aliases.find(v->name);
      if (it != aliases.end()) {
        replacement = &it->second;
      } else if (const auto projected_it = projected.find(v->name);
                 projected_it != projected.end()) {
        replacement = &projected_it->second;
      }
    } else if (!projected.empty()) {
      // Parents are offered first, so the largest matching expression wins: with `a.x` and `a.x +
      // 1` both projected, the key `a.x + 1` is replaced as a whole.
      const auto it = projected.find(e.to_text());
      if (it != projected.end()) replacement = &it->second;
    }
    if (replacement == nullptr) return false;
    // The map keeps its expression, because the same alias may occur again in the key.
    Expr copy = *replacement;
    e = std::move(copy);
    return true;
  });
}

// Returns quietly when every variable is visible. The dereference below relies on
// first_variable_out_of_scope returning a Variable node.
void check_sort_key_projected(const Expr& key, const NameSet& visible) {
  if (const Expr* v = first_variable_out_of_scope(key, visible)) {
    throw LowerError("binding `" + v->as<Expr::Variable>()->name +
                         "` is not projected: ORDER BY after an aggregation or DISTINCT can only "
                         "use the projected columns and expressions",
                     v->span, LowerErrorKind::BindingNotFound);
  }
}

}  // namespace zelkra::query::lower
