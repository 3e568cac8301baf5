// Counting every relationship of given types, answered from the edge tables' counts. Run once,
// on the lowered plan, before the optimiser's loop.
//
//   MATCH ()-[r:T]->() RETURN count(r) AS c
//
//   Aggregate [c = count(r)]                         EdgeTypeCount types=[T] alias=c
//    Expand source=a dir=-> types=[T] rel=r    =>
//     NodeScan alias=a
//
// The shape: an Aggregate with no group keys and one count (of * or of the Expand's relationship
// variable) over a plain directed single-hop Expand with types and no target labels, over an
// unlabelled NodeScan of its source with no scan predicates. It is looked for at the root and
// below Project, TopN and Distinct only.
#pragma once

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan count_pushdown(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
