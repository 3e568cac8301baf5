// The Expand operator: for every input row, the relationships of the node bound to the source,
// single-hop or variable-length (breadth-first, level by level), each match giving a row with
// the target, the relationship (a list of them over a range) and the path bound.
//
//   (a)-[r]->(b)          one hop; a bound target keeps the edges that reach it
//   (a)-[r*1..3]->(b)     levels 1 to 3; no relationship twice in one path; an unbounded range
//                         stops after 64 hops
//   OPTIONAL              a row without matches gives one row with the new names bound to Null
//   shortestPath(...)     both ends bound and no row limit: the grouped shortest-path search
//                         (shortest_paths.h); otherwise the first match at the smallest depth
//
// Work is bounded per call: every node's edges are fetched once while the memo holds at most
// 1,000,000 edges; targets of a window of edges are read in one batch (expand_target_view.h);
// the query limits are checked before each input row, before each level and every 4096 edges.
// A row limit is a stop hint, never a cut: the rows past it that were produced are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/expand/expansion.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Throws ExecError (the source and back-reference messages, the query limits, storage errors).
// The options of a plan's Expand: its range resolved against the parameters, and what the
// variable analysis lets it skip (reading the target, reading the relationship).
ExpandOptions plan_expand_options(const plan::LogicalPlan::Expand& expand, const Params& params,
                                  const PlanVariables& variables);

std::vector<Row> execute_expand(std::vector<Row> rows, const plan::LogicalPlan::Expand& expand,
                                const ExpandOptions& options, const GraphReads& reads,
                                const core::EnvLookup& env);

}  // namespace zelkra::query::exec
