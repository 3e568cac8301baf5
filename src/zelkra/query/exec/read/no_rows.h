// Plans known to yield no rows before anything runs, so the walker need not run them.
//
// The base case is a Filter on the literal false above a leaf that cannot raise an error (a
// NodeScan without parameters, Empty, an outer row), with at most single hops between: the
// optimiser folds a Filter that no value can pass to false (unsatisfiable_filter.h), and pushdown
// moves the false down to such a leaf (in a per-row subplan it stays above the subplan's hops).
// From there it spreads up through every operator that gives no row for no input row and
// evaluates nothing once per query: a Filter, a hop, a projection, DISTINCT, an UNWIND, the lookups
// by id or property, ORDER BY / SKIP / LIMIT with literal counts, a grouping aggregation, the
// per-row subplans through their left input. Joins and unions stop it: their other input still
// runs and may raise an error. An aggregation without grouping still gives its one row: the
// walker feeds it no rows.
//
// The walker asks at every operator it starts, so the test looks at most kNoRowsDepth operators
// down: a deeper false is found when the walk comes near it (a plan of 200k Filters stays
// linear).
#pragma once

#include <cstddef>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

inline constexpr size_t kNoRowsDepth = 64;

bool yields_no_rows(const plan::LogicalPlan& plan);

}  // namespace zelkra::query::exec
