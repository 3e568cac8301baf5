// Cross product to hash join: a Filter directly over a CrossProduct whose predicate equates
// something of one input with something of the other becomes a HashJoin on those equalities; the
// other conjuncts become its residual, and the input with the smaller row estimate is its left
// (build) side.
//
//   Filter ((a.employer = b.name) AND (a.age > 30))     HashJoin on=[(b.name, a.employer)]
//    CrossProduct                                  =>      residual=((a.age > 30))
//     NodeScan label=P alias=a   (1000 rows)             NodeScan label=C alias=b
//     NodeScan label=C alias=b   (50 rows)               NodeScan label=P alias=a
//
// A key is an Eq conjunct whose one operand reads only names bound by one input and whose other
// operand reads only names of the other input (both operands mention a variable). Bottom-up; the
// per-row sides of SemiApply, Apply, PatternList and Foreach are not visited. Runs after
// normalisation (which fuses stacked Filters), before decorrelation.
#pragma once

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan cross_product_to_hash_join(plan::LogicalPlan plan, const PlannerStats& stats);

}  // namespace zelkra::query::optimize
