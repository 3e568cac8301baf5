// Replaces variables inside an expression by other expressions, for the passes that move a
// predicate across an operator that renames bindings.
//
//   x = 'Bob' AND x IS NOT NULL   with {x: a.name}   =>   a.name = 'Bob' AND a.name IS NOT NULL
//
// Only Variable, Property (its target), Unary, Binary, In, IsNull and FunctionCall (every
// argument) are looked into; every other kind (literals, parameters, indexing, slices, string
// matches, CASE, lists, maps, patterns, subqueries, comprehensions, quantifiers, reduce, count(*))
// is copied unchanged with the variables inside it. A variable in `shadow` is never replaced; a
// replacement is a copy of the mapped expression carrying the span of the variable it replaces.
// Every other node keeps its span. The caller learns what was left by collecting the variables
// of the result. The walk uses an explicit stack: no expression depth can overflow it.
#pragma once

#include <map>
#include <set>
#include <string>

#include "zelkra/query/parser/expr.h"

namespace zelkra::query::plan {

parser::Expr substitute_variables(const parser::Expr& expr,
                                  const std::map<std::string, parser::Expr>& rename,
                                  const std::set<std::string>& shadow);

}  // namespace zelkra::query::plan
