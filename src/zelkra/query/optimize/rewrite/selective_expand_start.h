// Selective expand start: a one-hop expansion from a scanned node starts from its far end
// instead when the far end's own conditions make that side clearly cheaper to scan and expand
// from, by the cost model's estimates (the label counts and property statistics, conditions
// under NOT and OR included).
//
//   Filter ((b.score = 31.0) AND (a.x > r.y))          Filter ((a.x > r.y))
//    Expand source=a edge_type=LIKES dir=<- target=b   =>  Filter ((a.lang = 'en'))
//     NodeScan label=Post alias=a                            Expand source=b dir=-> target=a
//       predicates=[a.lang = "en"]                            Filter ((b.score = 31.0))
//                                                              NodeScan label=User alias=b
//
// A side's cost is the rows its scan keeps after its own conditions plus the rows of the
// expansion from them. The far end is taken only when its cost is under half the start side's,
// so that the rewritten plan, read again, does not turn back, and only when a condition on the
// far end reads one of its properties (others have no statistics behind their estimate). Only a
// plain one-hop Expand qualifies (not variable-length, optional, shortest-path, target-bound or on
// a named path, at most one target label) whose input is a node scan under at most a chain of
// Filters reading only the scanned node. The terms of the Filter above that read only the far end
// move to the new scan (pushdown then takes what it can); every other term stays above the whole
// group. Runs after index expand start.
#pragma once

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan selective_expand_start(plan::LogicalPlan plan, const PlannerStats& stats);

}  // namespace zelkra::query::optimize
