// Unique lookup, the first pass of every optimiser iteration: a node scan filtered by an
// equality on a unique or indexed property becomes an index lookup, and what the lookup does not
// consume stays in a Filter above it.
//
//   Filter ((n.email = 'a') AND (n.age > 3))        Filter ((n.age > 3))
//    NodeScan label=Person alias=n            =>     NodeByPropertyValue label=Person alias=n
//                                                     email='a'  (unique: at most one node)
//                                                     Empty
//
// The shapes, tried in this order on a Filter over a scan of n with label L:
// - a unique property of L: NodeByPropertyValue, non_unique clear;
// - an index definition of L whose every property has an equality (two or more): the
//   definition with the most properties, as NodeByPropertyTuple;
// - an indexed property (any label when the scan has none, then with an empty label):
//   NodeByPropertyValue, non_unique set;
// - the whole predicate is id(n) = e: NodeById, nothing left above it;
// - a conjunct n.p IN list over a unique or indexed p of L (the list reads no variable): one
//   NodeByPropertyValue per element of the unwound list, each node once (a distinct projection),
//   under the whole predicate.
// A Filter over a CrossProduct whose right input is a scan of n takes an equality whose value
// reads the left input's bindings: a correlated NodeByPropertyValue over the left input.
// A scan that carries pushed predicates or a projection is taken too (scan_terms.h), and so is
// such a scan without a Filter when one of its predicates is an equality. The statistics decide;
// no storage is read. Runs first in the iteration, before index expand start (which shares the
// matchers of property_lookup_match.h).
#pragma once

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan unique_lookup(plan::LogicalPlan plan, const PlannerStats& stats);

}  // namespace zelkra::query::optimize
