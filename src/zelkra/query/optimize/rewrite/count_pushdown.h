// Counting every relationship of given types, answered from the edge tables' counts. Run once,
// on the lowered plan, before the optimiser's loop.
//
//   MATCH (:A)-[r:T]->(:B) RETURN count(r) AS c
//
//   Aggregate [c = count(r)]                         EdgeTypeCount types=[T] src=[A] dst=[B]
//    Expand source=a dir=-> types=[T] rel=r   =>       alias=c
//          target labels=[B]
//     NodeScan alias=a label=A
//
// The shape: an Aggregate with no group keys and one count (of * or of the Expand's relationship
// variable) over a plain directed single-hop Expand with types, over a NodeScan of its source
// with no scan predicates. The scan's label and the Expand's target labels become the labels of
// the stored start and end node (swapped for an incoming hop). It is looked for at the root and
// below Project, TopN and Distinct only.
#pragma once

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan count_pushdown(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
