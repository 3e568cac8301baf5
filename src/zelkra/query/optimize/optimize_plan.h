// The optimiser: the lowered plan in, the plan the executors run out. The projections that only
// pass variables on are dropped first (pass_through_projections.h: the parts a plain WITH joins
// become one chain for every later pass), then count_bound_variables (unless ZELKRA_COUNT_BOUND
// is 0) and the count pushdown run once; then the rewrite passes run in a fixed order, again and
// again, until an iteration leaves the plan equal (spans included) to what it was, or after
// eight iterations.
//
// One iteration, in this order (each pass consumes what the one before returned):
//   1. unique_lookup, 2. index_expand_start: filtered scans and expansions become index lookups
//      (with the statistics). First, so that no later pass hides an equality from them.
//   2b. selective_expand_start (unless ZELKRA_SELECTIVE_START is 0): a one-hop expansion starts
//      from its far end when the far end's conditions make it much cheaper. After the index
//      passes, which take an indexed far end first; before pushdown, which then moves the
//      far end's terms onto its new scan.
//   3-4. vector_topk, then vector_topk_rewrite on the root: similarity top-k over a vector index
//      (kVectorTopKRewrite).
//   5. pushdown_predicates: dissolves Filters into terms and pushes them into scans.
//   6. normalize: fuses the Filters that pushdown left stacked, drops TRUE and redundant label
//      tests. After pushdown, so that it sees every Filter where it finally stands.
//   7. cross_product_to_hash_join: after normalize, which fuses a Filter stack over a product.
//   8. decorrelate: after 7, so a subplan's own products are already joins.
//   9. order_hash_join_inputs: after 7 and 8, so it sees every HashJoin they made.
//   10. multiway_join, only with ZELKRA_WCOJ and ZELKRA_FACTORIZE on.
//   11. property projections: last, so the projections cover what every earlier pass left.
// The index passes run first in every iteration, but after the first iteration an equality on
// the scanned node has already been moved onto the scan: as an Eq scan predicate when its value
// is a literal, or as a Filter term directly above a scan that now carries a projection
// (MATCH (n:P)-->(m) WHERE n.email = $e: the term reaches the scan of n only through the first
// pushdown, and the projection [email, id] is written in the same iteration). So those passes
// also take a scan with scan predicates or a projection (scan_terms.h): an Eq scan predicate on
// a unique or indexed property is as good as an equality term (its value a literal), the other
// scan predicates stay as terms above the lookup, and the projection is dropped (the lookup's
// node is fetched whole).
//
//   MATCH (n) WHERE n.age > 30 AND n.name = 'x' RETURN n.name
//
//   Project [n.name=n.name]                    Project [n.name=n.name]
//    Filter ((n.age > 30) AND (n.name = 'x'))  => NodeScan alias=n projection=[age, name]
//     NodeScan alias=n                               predicates=[age > 30, name = 'x']
#pragma once

#include <cstddef>

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

constexpr size_t kMaxIterations = 8;

// Whether the pipeline runs the vector top-k rewrite. The read executor answers the
// VectorSearch it makes (from the index, or by an exact scan when the index declines).
constexpr bool kVectorTopKRewrite = true;

// The passes recurse once per plan level. A plan deeper than this (only a chain of thousands of
// clauses makes one) is returned as lowered, which gives the same rows, rather than risking the
// stack.
constexpr size_t kMaxOptimizedDepth = 500;

// Runs the pipeline; `iterations`, when given, receives how many loop iterations ran (0 for a
// plan deeper than kMaxOptimizedDepth, returned unchanged).
plan::LogicalPlan optimize_plan(plan::LogicalPlan plan, const PlannerStats& stats,
                                size_t* iterations = nullptr);

// One iteration of the loop (steps 1 to 11 above) on `plan`.
plan::LogicalPlan optimize_iteration(plan::LogicalPlan plan, const PlannerStats& stats);

// Whether ZELKRA_FACTORIZE is on, read anew on every call.
bool factorize_enabled();

// A feature switch's value: set, and after trimming white space and lower-casing ASCII letters
// exactly "1", "on", "yes" or "true". Unset (null) is off.
bool switch_on(const char* value);

}  // namespace zelkra::query::optimize
