// shortestPath and allShortestPaths between a bound source and a bound target: breadth-first
// searches over the Expand's edge types and direction, one search per group of consecutive
// input rows that share a source node, however many targets the group holds.
//
//   kind 1, one target, min <= 1, max >= 2   bidirectional search with parent chains, always
//                                            growing the smaller frontier
//   otherwise                                forward search carrying partial paths:
//     kind 1, min <= 1   a node is admitted once, at the level it is first reached
//     kind 2, min <= 1   a node reached at an earlier level is refused; any number of paths
//                        reach it within one level (every shortest path)
//     kind 1, min >= 2   a node is admitted once per depth
//     kind 2, min >= 2   no node restriction; no relationship twice in one path
//
// Each row of the group gets one row per path to its target (rel bound to the list of the
// path's relationships, path to the Path); a row without a path gives the OPTIONAL Null row or
// nothing. An unbounded range stops after 64 hops.
#pragma once

#include <vector>

#include "zelkra/query/exec/expand/expansion.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Throws ExecError: the Expand source and back-reference messages, the query limits (checked
// per group, per level, per frontier entry and every 4096 edges), storage failures.
std::vector<Row> execute_expand_shortest_grouped(std::vector<Row> rows,
                                                 const plan::LogicalPlan::Expand& expand,
                                                 const ExpandOptions& options,
                                                 const GraphReads& reads);

}  // namespace zelkra::query::exec
