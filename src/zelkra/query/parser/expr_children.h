// The children of an expression node, for the walks that keep their own stack instead of
// recursing: the sub-expressions of the node, the property values of the nodes and
// relationships of a pattern written as a map, and the WHERE and projection of a comprehension
// or EXISTS subquery.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/query/parser/expr.h"

namespace zelkra::query::parser {

// Pushes the children of `e` onto `stack`, in written order.
void push_expr_children(const Expr& e, std::vector<const Expr*>& stack);

// The height of the tree under `root` (a leaf is 1), or none as soon as it passes `limit`. An
// explicit stack: any depth is walked without recursion.
std::optional<uint64_t> expr_height_within(const Expr& root, uint64_t limit);

}  // namespace zelkra::query::parser
