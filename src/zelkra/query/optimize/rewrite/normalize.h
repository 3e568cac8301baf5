// Filter tidying, one pass of every optimiser iteration, and the conjunct helpers that the other
// passes share.
//
//   Filter c                              Filter ((a AND b) AND c)
//    Filter (a AND b)               =>     NodeScan n
//     NodeScan n
//
//   Filter __label_eq(m, 'P')        =>   Expand n -> m :P
//    Expand n -> m :P
//
// Bottom-up: a Filter on the literal TRUE disappears, a Filter that is exactly the label test of
// an Expand's target on one of its target labels disappears, and a Filter over a Filter fuses
// (the lower predicate's conjuncts first). Terms are never reordered, deduplicated or folded.
// The second input of SemiApply, Apply, PatternList and Foreach is not visited.
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

using plan::LogicalPlan;

// Appends copies of the conjuncts of `e` (its AND tree, left to right) to `out`.
void split_conjuncts(const parser::Expr& e, std::vector<parser::Expr>& out);

// None for no terms, the term itself for one, else a left-deep AND chain in list order; each
// AND made here spans from the first term's start to its own right operand's end.
std::optional<parser::Expr> join_conjuncts(std::vector<parser::Expr> terms);

LogicalPlan normalize(LogicalPlan plan);

}  // namespace zelkra::query::optimize
