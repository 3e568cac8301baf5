// Clears DISTINCT on a projection whose rows are distinct already: one of its items is a node
// variable passed on as it is, and every input row comes from one scan that binds that variable
// to each node once (a NodeScan under Filters only). Two rows then always differ in that node,
// so DISTINCT would keep every row, in the order it has.
//
//   MATCH (a:User) WITH DISTINCT a MATCH (a)-[:LIKES]->(b) ...
//
//   Expand source=a target=b                 Expand source=a target=b
//    Project DISTINCT [a=a]          =>        Project [a=a]
//     NodeScan label=User alias=a               NodeScan label=User alias=a
//
// The plain projection may then be dropped as a pass-through (pass_through_projections.h), so
// the scan and the hop after the WITH plan as one chain. Rows that come after an Expand, a join
// or any other operator keep their DISTINCT: a node may repeat there. A DISTINCT whose rows go
// straight to ORDER BY / LIMIT is left as written too, so that the rewrites of that ordered form
// (the vector top-k declines a DISTINCT) keep their plans. Runs once, before the
// pass-through projections are dropped. ZELKRA_REDUNDANT_DISTINCT=0 turns the pass off.
#pragma once

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan drop_redundant_distinct(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
