// The uniqueness test lowering puts on a MATCH's relationships, `__rels_distinct(r1, r2, ...)`,
// read back by the passes that recognise it: the optimizer's multi-way join, the counted
// expansion and the variables a plan reads.
//
//   __rels_distinct(a, b) AND __rels_distinct(c, d)   =>   groups {a, b}, {c, d}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/parser/expr.h"

namespace zelkra::query::plan {

// The terms of `e` joined by AND, left to right; `e` itself when it is no AND.
std::vector<const parser::Expr*> and_terms(const parser::Expr& e);

// The relationship variables of one uniqueness test; none when `e` is another expression or
// an argument is not a variable.
std::optional<std::vector<std::string>> rels_distinct_names(const parser::Expr& e);

// The groups of a predicate whose every AND term is a uniqueness test over variables, in term
// order; none when any term is something else.
std::optional<std::vector<std::vector<std::string>>> rels_distinct_groups(const parser::Expr& e);

}  // namespace zelkra::query::plan
