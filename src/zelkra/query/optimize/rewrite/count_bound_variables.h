// count(v) of a variable that every input row binds to a node or a relationship, never Null,
// counts the rows: it becomes count(*), which the counting roads answer without reading v.
//
//   MATCH (u:User)<-[:FOLLOWS]-(f) WITH u, count(f) AS d     Aggregate [u, d = count(*)]
//                                                        =>   Expand u <-[:FOLLOWS]- f
//   Aggregate [u, d = count(f)]                                NodeScan u:User
//
// A variable counts as bound when a node scan or a mandatory single hop binds it (as its target
// or its relationship) below the Aggregate, through Filters and projections that pass it on
// unchanged. Variables an OPTIONAL hop binds, or that come through any other operator (a join,
// an outer row, a WITH of an expression), keep their count. count(DISTINCT v) and count(v.k)
// are left as written. Run once, on the lowered plan, before the count pushdown.
#pragma once

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan count_bound_variables(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
