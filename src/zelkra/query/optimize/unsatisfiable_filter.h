// Folds a Filter to the literal false when its conjuncts on one property of one pattern variable
// can be true for no value, so that the pattern below it is never expanded.
//
//   Filter (c.x >= 5 AND c.x < 3 AND r.y = 1)       Filter false
//    Expand a -[r]-> c                        =>      Expand a -[r]-> c
//     NodeScan a                                       NodeScan a
//
// A Filter keeps only rows on which its predicate is true, and a conjunction is true only when
// every conjunct is; Null and false both drop the row. The conjuncts read are `v.p <op> literal`
// (= < <= > >=, either side), `v.p IS [NOT] NULL` and `v.p IN [literals]`; any other conjunct is
// left out of the test, which can only make the group look satisfiable. The values compare as the
// evaluator compares them: a comparison with Null is Null, values of different kinds (numbers,
// strings, booleans) are never equal or ordered, integers and floats compare as numbers (numeric
// literals past 2^52 in magnitude are left out, where a float cannot tell neighbouring integers
// apart), strings by their bytes. `x >= 3 AND x <= 3` holds for 3; `x <= 585 AND x IS NULL`,
// `x = 1 AND x = 2` and `x > 'b' AND x < 'a'` hold for nothing.
//
// The fold drops rows the plain road would drop, so the answer is the same only when evaluating
// the pattern could raise no error either: every operator below the Filter is a scan, a single
// hop, a Filter, a join or an outer row, and every predicate there and in the Filter is built from
// properties of the pattern's variables, literals, comparisons, boolean operators, IS NULL, IN a
// list, string matches, label tests and the
// uniqueness test of a MATCH's relationships. Pushdown then moves the false down to the leaf, and
// the walker runs no input below a Filter on the literal false. Runs once, before the iterations.
// ZELKRA_UNSATISFIABLE_FILTER=0 turns the fold (and the walker's skip) off.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "zelkra/query/parser/expr.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

// Whether the conjuncts that read `variable.property` (the others are ignored) can all be true
// for some value of the property.
bool property_conjuncts_satisfiable(const std::vector<parser::Expr>& conjuncts,
                                    const std::string& variable, const std::string& property);

// Whether evaluating `e` on any row binding `pattern` to nodes, relationships or Null can raise
// no error (the test the fold applies to every predicate of the pattern).
bool pattern_term_cannot_fail(const parser::Expr& e, const std::set<std::string>& pattern);

plan::LogicalPlan fold_unsatisfiable_filters(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
