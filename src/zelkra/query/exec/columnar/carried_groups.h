// Carried groups: a WITH that groups the nodes of one scan by the node itself, counting rows
// (`MATCH (a) WHERE ... WITH a, count(*) AS cnt MATCH (a)-->(b) ...`). A scan binds each node
// once, so every group holds one row: its count is 1 and the groups are the scanned nodes in the
// order of their keys, which is ascending id, the order the scan gives them. The pipeline of the
// part after the WITH then starts from the scan itself, reading the nodes as ids and cells,
// instead of from the Aggregate's rows with a node value per group, whether the part ends in an
// aggregation, a DISTINCT projection or an ORDER BY ... LIMIT.
//
//   Aggregate [b.x, count(*)]                       the pipeline of
//    Expand a -[:T]-> b                              NodeScan a, Filter (a.y > 1),
//     Aggregate [a, cnt = count(*)]          =>      Expand a -[:T]-> b,
//      Filter (a.y > 1)                              Aggregate [b.x, count(*)]
//       NodeScan alias=a
//
// The counts are not bound in the pipeline: a shape that reads them declines as it does for any
// name it does not bind. ZELKRA_CARRIED_GROUPS=0 turns the road off (the Aggregate's rows feed
// the pipeline). Profile event: "Columnar.carried_groups".
#pragma once

#include <string>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

bool carried_groups_on(const core::EnvLookup& env);

// The NodeScan under `rows` when `rows` is an Aggregate grouped by `source` alone, the scan's
// variable, whose every aggregate is a count that is 1 in each group (count(*), count(source),
// count(DISTINCT source)), over Filters on the scan, possibly under the WITH's projection of the
// node and the counts; the Filters go to `filters`, top down. Null otherwise.
const plan::LogicalPlan::NodeScan* carried_group_scan(
    const plan::LogicalPlan& rows, const std::string& source,
    std::vector<const plan::LogicalPlan*>& filters);

}  // namespace zelkra::query::exec::columnar
