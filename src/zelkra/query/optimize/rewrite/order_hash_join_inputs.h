// Hash join input ordering: every HashJoin builds its hash table from the input with the smaller
// row estimate. The executor builds from `left`, so a larger left input is exchanged with the
// right one, and every key pair with it.
//
//   HashJoin on=[(a.x, b.y)]                  HashJoin on=[(b.y, a.x)]
//    NodeScan label=A alias=a  (1000 rows) =>  NodeScan label=B alias=b
//    NodeScan label=B alias=b  (10 rows)       NodeScan label=A alias=a
//
// Equal estimates, or a NaN one, keep the order; the residual stays as it is. Bottom-up, into
// every input except a Foreach body, so nested joins are ordered first. HashSemiJoin never
// changes sides. Runs after decorrelation; a second application changes nothing.
#pragma once

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan order_hash_join_inputs(plan::LogicalPlan plan, const PlannerStats& stats);

}  // namespace zelkra::query::optimize
