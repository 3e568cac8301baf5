/*
 * Lists the direct children of an expression node and, built on that list, measures the height of
 * a tree. push_expr_children visits the node's variant and hands each child box to push, which
 * drops the empty ones; patterns go through helpers that reach the expressions in their property
 * maps. expr_height_within calls it on the nodes it pops and pairs the children with their level,
 * so no call nests with the tree's depth. The pointers are borrowed: the tree must outlive the
 * stack and stay unchanged while it is in use.
 */
#include "zelkra/query/parser/expr_children.h"

#include <algorithm>
#include <utility>

namespace zelkra::query::parser {

namespace {

// An optional part that was not written is an empty box and leaves no null on the stack, so
// `list[..3]` yields two children and a caller cannot tell from the position which part it got.
void push(const ExprBox& child, std::vector<const Expr*>& stack) {
  if (child) stack.push_back(child.get());
}

void push_properties(const std::optional<PatternProperties>& props,
                     std::vector<const Expr*>& stack) {
  if (!props) return;
  // A `$name` parameter in place of the map holds no expression, so it adds nothing.
  if (const auto* map = std::get_if<PatternProperties::Map>(&props->value)) {
    for (const MapEntry& entry : map->entries) push(entry.value, stack);
  }
}

void push_pattern(const PatternElement& pattern, std::vector<const Expr*>& stack) {
  push_properties(pattern.start.properties, stack);
  for (const PatternSegment& segment : pattern.segments) {
    push_properties(segment.relationship.properties, stack);
    push_properties(segment.node.properties, stack);
  }
}

}  // namespace

void push_expr_children(const Expr& e, std::vector<const Expr*>& stack) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // A variant type without a branch passes silently as a leaf, so a new one with children
        // needs a branch here or the walks miss its subtree.
        if constexpr (std::is_same_v<N, Expr::Property>) {
          push(n.base, stack);
        } else if constexpr (std::is_same_v<N, Expr::Index>) {
          push(n.base, stack);
          push(n.index, stack);
        } else if constexpr (std::is_same_v<N, Expr::Slice>) {
          push(n.base, stack);
          push(n.from, stack);
          push(n.to, stack);
        } else if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          push(n.operand, stack);
        } else if constexpr (std::is_same_v<N, Expr::Binary> ||
                             std::is_same_v<N, Expr::StringMatch>) {
          push(n.lhs, stack);
          push(n.rhs, stack);
        } else if constexpr (std::is_same_v<N, Expr::In>) {
          push(n.lhs, stack);
          push(n.list, stack);
        } else if constexpr (std::is_same_v<N, Expr::FunctionCall>) {
          for (const ExprBox& arg : n.args) push(arg, stack);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          push(n.operand, stack);
          for (const CaseBranch& b : n.branches) {
            push(b.when, stack);
            push(b.then, stack);
          }
          push(n.else_expr, stack);
        } else if constexpr (std::is_same_v<N, Expr::PatternPredicate>) {
          push_pattern(n.pattern, stack);
        } else if constexpr (std::is_same_v<N, Expr::ExistsSubquery>) {
          for (const PathPattern& p : n.body.patterns) push_pattern(p.element, stack);
          push(n.body.where_clause, stack);
        } else if constexpr (std::is_same_v<N, Expr::List>) {
          for (const ExprBox& item : n.items) push(item, stack);
        } else if constexpr (std::is_same_v<N, Expr::Map>) {
          for (const MapEntry& entry : n.entries) push(entry.value, stack);
        } else if constexpr (std::is_same_v<N, Expr::ListComprehension>) {
          push(n.list, stack);
          push(n.predicate, stack);
          push(n.projection, stack);
        } else if constexpr (std::is_same_v<N, Expr::PatternComprehension>) {
          push_pattern(n.pattern, stack);
          push(n.predicate, stack);
          push(n.projection, stack);
        } else if constexpr (std::is_same_v<N, Expr::Quantifier>) {
          push(n.list, stack);
          push(n.predicate, stack);
        } else if constexpr (std::is_same_v<N, Expr::Reduce>) {
          push(n.init, stack);
          push(n.list, stack);
          push(n.expression, stack);
        }
        // Literal, Variable, Parameter, CountStar: no children.
      },
      e.node);
}

std::optional<uint64_t> expr_height_within(const Expr& root, uint64_t limit) {
  std::vector<std::pair<const Expr*, uint64_t>> stack{{&root, 1}};
  std::vector<const Expr*> children;
  uint64_t height = 0;
  while (!stack.empty()) {
    const auto [e, level] = stack.back();
    stack.pop_back();
    // The root is at level 1, so a limit of 0 gives none. In `a + 1` the operands are at level 2:
    // a limit of 2 returns 2, a limit of 1 returns none.
    if (level > limit) return std::nullopt;
    height = std::max(height, level);
    children.clear();
    push_expr_children(*e, children);
    for (const Expr* child : children) stack.emplace_back(child, level + 1);
  }
  return height;
}

}  // namespace zelkra::query::parser
