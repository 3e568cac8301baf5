// Drops a projection that only passes variables on (a plain `WITH a, b`), so that the MATCH
// before it and the one after plan as one chain of operators: the column pipeline, the counted
// roads and the other passes then see the whole chain instead of rows handed across a WITH.
//
//   MATCH (a:User) WHERE a.x > 1 WITH a MATCH (a)<--(b) RETURN a.id, count(b)
//
//   Aggregate [a.id, count(b)]                 Aggregate [a.id, count(b)]
//    Expand source=a dir=<- target=b       =>   Expand source=a dir=<- target=b
//     Project [a=a]                              Filter (a.x > 1)
//      Filter (a.x > 1)                           NodeScan label=User alias=a
//       NodeScan label=User alias=a
//
// The answer stays the same because a WITH of bare variables changes no value and no row; what
// it does besides is end the scope of the names it does not list. So a projection is dropped
// only when
// - it is not DISTINCT, drops its input's other bindings, and every item is a variable its input
//   binds, passed on under its own name;
// - no operator outside its input mentions a name it drops (binds it again, reads it, or lists
//   it as an argument): the rows may then carry those names up without meeting another binding
//   of the same name (lowering never generates a name again once a projection dropped it);
// - the rows it passes on reach a projection that drops bindings, or an aggregation, through
//   operators that carry every binding unchanged (Expand, Filter, the lookups, UNWIND, SKIP /
//   LIMIT / ORDER BY, the left side of the joins and the correlated operators), never a
//   DISTINCT over whole rows, a UNION or the result itself, whose rows would show them.
// Relationship uniqueness needs nothing here: each MATCH's own __rels_distinct Filter names its
// hops, so relationships of the two MATCHes may still be equal. A plan that writes is left as it
// is. ZELKRA_FOLD_WITH=0 turns the pass off.
//
// Runs once, before the count pushdown and the iterations, so every pass sees the joined chain.
#pragma once

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan drop_pass_through_projections(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
