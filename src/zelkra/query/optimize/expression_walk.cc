/*
 * Lists the expressions directly below an expression node, so that a caller can walk a whole tree
 * with a stack of its own instead of recursion. One call adds a single level: the caller pops a
 * node, asks for its children and repeats until the stack is empty. Patterns are not expressions,
 * so the walk reaches through them to the property values and separately offers the variable names
 * they carry. The stack holds borrowed pointers, so the tree must outlive the walk and stay
 * unmodified.
 */
#include "zelkra/query/optimize/expression_walk.h"

namespace zelkra::query::optimize {

namespace {

// Skips an empty box, so callers can pass optional parts unchecked and the stack never receives
// null from here.
void push(const parser::ExprBox& child, std::vector<const Expr*>& stack) {
  if (child) stack.push_back(child.get());
}

// Only a literal property map holds expressions to visit, one per entry value. Any other form of
// properties adds nothing.
void push_properties(const std::optional<parser::PatternProperties>& props,
                     std::vector<const Expr*>& stack) {
  if (!props) return;
  if (const auto* map = std::get_if<parser::PatternProperties::Map>(&props->value)) {
    for (const parser::MapEntry& entry : map->entries) push(entry.value, stack);
  }
}

void push_pattern(const parser::PatternElement& pattern, std::vector<const Expr*>& stack) {
  push_properties(pattern.start.properties, stack);
  for (const parser::PatternSegment& segment : pattern.segments) {
    push_properties(segment.relationship.properties, stack);
    push_properties(segment.node.properties, stack);
  }
}

}  // namespace

// A node kind with no branch below still compiles and counts as a leaf, so a new kind that holds
// expressions needs its own branch or walks will miss them.
void push_expr_children(const Expr& e, std::vector<const Expr*>& stack) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Property>) {
          push(n.base, stack);
        } else if constexpr (std::is_same_v<N, Expr::Index>) {
          push(n.base, stack);
          push(n.index, stack);
        } else if constexpr (std::is_same_v<N, Expr::Slice>) {
          // Either bound may be absent: with an empty `from`, only the base and `to` are pushed.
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
          for (const parser::ExprBox& arg : n.args) push(arg, stack);
        } else if constexpr (std::is_same_v<N, Expr::Case>) {
          push(n.operand, stack);
          for (const parser::CaseBranch& b : n.branches) {
            push(b.when, stack);
            push(b.then, stack);
          }
          push(n.else_expr, stack);
        } else if constexpr (std::is_same_v<N, Expr::PatternPredicate>) {
          // Variables named in the pattern are not pushed, as they are not expressions;
          // pattern_names collects those.
          push_pattern(n.pattern, stack);
        } else if constexpr (std::is_same_v<N, Expr::ExistsSubquery>) {
          for (const parser::PathPattern& p : n.body.patterns) push_pattern(p.element, stack);
          push(n.body.where_clause, stack);
        } else if constexpr (std::is_same_v<N, Expr::List>) {
          for (const parser::ExprBox& item : n.items) push(item, stack);
        } else if constexpr (std::is_same_v<N, Expr::Map>) {
          for (const parser::MapEntry& entry : n.entries) push(entry.value, stack);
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

// Appends in pattern order without clearing `out` or removing duplicates: (a)-[r]->(a) adds a, r,
// a. Unnamed parts are skipped.
void pattern_names(const parser::PatternElement& pattern, std::vector<std::string>& out) {
  if (pattern.start.variable) out.push_back(pattern.start.variable->name);
  for (const parser::PatternSegment& segment : pattern.segments) {
    if (segment.relationship.variable) out.push_back(segment.relationship.variable->name);
    if (segment.node.variable) out.push_back(segment.node.variable->name);
  }
}

}  // namespace zelkra::query::optimize
