// The iterative walk over an expression that the optimiser's analyses share. `visit` is called
// once per expression node, parents before children; it returns whether the walk goes on into
// that node's children. Children are the sub-expressions of the node, the property values of the
// nodes and relationships of a pattern written as a map, and the WHERE and projection of a
// comprehension or EXISTS subquery. The names a node binds or mentions other than through a
// Variable child (pattern variables, iteration variables) are not children: the visitor reads
// them from the node itself (pattern_names below). An explicit stack: no expression depth can
// overflow it.
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/parser/expr.h"
#include "zelkra/query/parser/expr_children.h"

namespace zelkra::query::optimize {

using parser::Expr;

using parser::push_expr_children;

template <typename Visit>
void walk_expr(const Expr& root, Visit&& visit) {
  std::vector<const Expr*> stack{&root};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (visit(*e)) push_expr_children(*e, stack);
  }
}

// The start node's variable, then each relationship's and node's variable, where present.
void pattern_names(const parser::PatternElement& pattern, std::vector<std::string>& out);

}  // namespace zelkra::query::optimize
