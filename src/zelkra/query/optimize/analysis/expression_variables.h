// Which variables an expression mentions, for the passes that decide where a predicate may live.
//
//   n.name = $p                         {n}
//   [x IN n.list WHERE x > 1 | x]       {n, x}
//   (n)-[r]->(m {k: k.v})               {k, m, n, r}
//
// Names bound inside the expression (iteration variables, reduce accumulators, pattern
// variables, a pattern comprehension's path variable) count like free ones: the answer is which
// names the expression mentions, not which names its input rows must bind. Map keys, property
// keys and function names are not variables; an EXISTS pattern's path variable is not collected.
#pragma once

#include <utility>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

using plan::NameSet;

// Adds every variable name that `e` mentions to `out`.
void expr_variables(const parser::Expr& e, NameSet& out);
NameSet expr_variables(const parser::Expr& e);

// Splits `terms`, order kept, into those that mention none of `names` (first) and those that
// mention at least one (second). A term without variables is always untouched.
std::pair<std::vector<parser::Expr>, std::vector<parser::Expr>> partition_by_variables(
    std::vector<parser::Expr> terms, const NameSet& names);

}  // namespace zelkra::query::optimize
