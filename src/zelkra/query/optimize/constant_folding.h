// Folds the parts of a Filter's predicate that read no row into the literal they evaluate to, so
// that a spelling of a constant other than a literal (`-1`, `10 - 3`, `2 * 1.5`, `[-1, -2]`,
// `toInteger('3')`, `'a' + 'b'`) reaches the scan roads as a literal does.
//
//   Filter (a.score < -(1))                    Filter (a.score < -1)
//    NodeScan alias=a                    =>      NodeScan alias=a
//
// A part folds when it is built only from literals, operators, IN, string matches, IS NULL,
// CASE, list literals, index and slice, and calls of deterministic scalar functions (numbers,
// texts, conversions, coalesce, size, head, last, tail, split); any variable, parameter,
// property, pattern, comprehension, aggregate or other function keeps it as written. It is
// evaluated once by the row evaluator, so its value, kind and Null are the evaluator's own. A
// part whose evaluation raises an error (integer overflow, division by zero, a type error) stays
// as written and raises the same error, when and where it did before. So does a part whose value
// no literal holds: a float that is not finite, a map, a date, a list of more than 4096 items.
// Parts deeper than 64 levels are left as written (the walk recurses).
//
// A conjunct that folds to `true` is dropped from an AND (`true AND x` is `x` under Null too);
// any other folded conjunct stays. Runs once, before the other passes, over every Filter of the
// plan, subplans included. ZELKRA_CONSTANT_FOLD=0 turns the pass off.
#pragma once

#include "zelkra/query/parser/expr.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

// Folds the constant parts of `e` in place.
void fold_constant_parts(parser::Expr& e);

plan::LogicalPlan fold_constant_filters(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
