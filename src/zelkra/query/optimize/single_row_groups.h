// Folds a Filter over an Aggregate whose every group holds one input row, when the Filter reads
// only the Aggregate's counts of rows: each such count is 1 in every group, so the Filter keeps
// every group or none, and which one is known before anything runs.
//
//   MATCH (a) WHERE a.x > 1 WITH a, count(*) AS cnt WHERE cnt >= 2 MATCH (a)-->(b) RETURN b.y
//
//   Filter (cnt >= 2)                        Project [a=a, cnt=__agg0]
//    Project [a=a, cnt=__agg0]                Aggregate [a, __agg0 = count(*)]
//     Aggregate [a, __agg0 = count(*)]   =>    Filter false
//      Filter (a.x > 1)                         NodeScan alias=a
//       NodeScan alias=a
//
// With `cnt >= 1` the Filter holds in every group and is dropped; the Aggregate stays (its groups
// come out in the order of their keys, which the rows after the WITH keep). The Filter may also
// stand right over the Aggregate; a projection between passes counts on under names of its own.
//
// A group holds one row when a grouping key is a node variable passed as it is and every input
// row comes from one NodeScan that binds it to each node once (Filters only above the scan). The
// counts that are then 1 are count(*) and count(v) / count(DISTINCT v) of that variable. The
// Filter is folded only when its predicate reads nothing but such counts, literals, comparisons,
// IS NULL and boolean operators, and evaluates to true, false or Null with every count 1; a
// comparison of a count with a text or a boolean leaves the Filter as written.
//
// When no group passes, the input no longer runs (the walker's known-empty test finds the false
// Filter on the scan), so the fold also needs that the input's Filters could raise no error
// (unsatisfiable_filter.h's test). Runs once after the count of bound variables, and again after
// each predicate pushdown, which may leave the counts' conjuncts alone over the Aggregate.
// ZELKRA_SINGLE_ROW_GROUPS=0 turns the pass off.
#pragma once

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan fold_single_row_group_filters(plan::LogicalPlan plan);

}  // namespace zelkra::query::optimize
