// The column list of a statement's result, from the final plan and the rows it produced.
//
// Rows keep their bindings in name order, so the projection's order comes from the plan: below
// the operators that keep their input's columns (Filter, TopN, Distinct, the first branch of a
// Union) the first other operator names them when it is a Project that replaces the row (its
// item names) or a procedure call (its yielded names; without YIELD the procedure's columns).
//
//   RETURN b, a              ["b", "a"]        the candidate, the first row agrees
//   RETURN b AS x, a AS x    ["x", "x"]        repeated names: the candidate as written
//   CREATE (n) (no RETURN)   the first row's names, or none without rows
//
// A candidate whose names are distinct gives way to the first row's names when that row has
// another number of bindings or lacks one of them.
#pragma once

#include <string>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::driver {

std::vector<std::string> result_columns(const plan::LogicalPlan& plan,
                                        const std::vector<exec::Row>& rows);

}  // namespace zelkra::query::driver
