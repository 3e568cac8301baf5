// Multiway join: a cyclic pattern, a chain of single-hop typed Expands over a labelled scan whose
// edges close a cycle, becomes one MultiwayJoin that the factorised executor answers as a
// worst-case-optimal join.
//
//   Expand source=c edge_type=T dir=-> target=a  (target bound)
//    Expand source=b edge_type=S dir=-> target=c        MultiwayJoin vars=[a:A, b:B, c:C]
//     Expand source=a edge_type=R dir=-> target=b  =>     edges=[c-[:T]->-a, b-[:S]->-c,
//      NodeScan label=A alias=a                                  a-[:R]->-b]
//
// Every Expand of the chain must be one hop, typed, unnamed, directed, not optional, not a
// shortest path, not on a named path, with at most one target label; the only Filters it may
// hold are the tests that keep the relationships of one MATCH apart (__rels_distinct over the
// names lowering gave its unnamed hops), which become the join's distinct edge pairs; a target
// without a label must be bound earlier in the chain, and a variable never gets two labels. The
// head (the scan's variable, with its scan predicates) is bound first. The binding order puts the
// head first, then the others by degree (highest first), then by name; where that order would bind
// a variable before any of its neighbours, the next variable that is connected to those already
// bound comes first, so every variable after the head has an edge to an earlier one, as the
// executor requires. A chain that fails a condition is left as it is and the walk goes on below it.
// The per-row sides of SemiApply, Apply, PatternList and the Foreach body are not entered. Runs
// only when ZELKRA_WCOJ and ZELKRA_FACTORIZE are both on, after hash join input ordering.
#pragma once

#include <cstddef>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan multiway_join(plan::LogicalPlan plan);

// Whether every variable of `ordering` after the first has an edge to one before it.
bool ordering_connected(const plan::LogicalPlan::MultiwayJoin& join);

}  // namespace zelkra::query::optimize
