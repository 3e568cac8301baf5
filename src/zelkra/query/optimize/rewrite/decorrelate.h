// Decorrelation: a SemiApply whose subplan depends on the outer row only through one node
// variable of a known label runs its subplan once, from a scan of that label, and keeps the
// outer rows by a hash semi-join on the node's _id.
//
//   SemiApply                                   HashSemiJoin on=[(p._id, p._id)]
//    NodeScan label=Person alias=p         =>    NodeScan label=Person alias=p
//    Expand source=p dir=-> target=m              Expand source=p dir=-> target=m
//     Argument bindings=[p]                        NodeScan label=Person alias=p
//
// It applies only when all of these hold: the subplan has exactly one Argument and it binds one
// name S; the outer input binds S to nodes of one known label L; the subplan holds only NodeScan,
// the three lookups, Expand, Filter, Project, Empty and Argument; and, once the Argument is
// replaced by the scan of S, every name the subplan reads is bound inside it (a subplan that
// reads another outer name, such as a target bound outside, stays correlated).
//
// The label of S is read from the outer input's operators: scans, NodeById, a labelled
// NodeByPropertyValue, an Expand's first target label. A renaming projection (WITH p AS x) carries
// the label to its new name, a computed or dropped item forgets it, a Union keeps only what both
// branches agree on, and write operators (which may change labels) forget everything; a lookup
// with an empty label says nothing about its node's labels. AntiSemiApply becomes
// AntiHashSemiJoin. Bottom-up, into the per-row sides too (not into a Foreach body). Runs after
// the cross product rewrite, before hash join input ordering.
//
// The correlated OPTIONAL MATCH form, Apply(L, UnionAll(S, pad(AntiSemiApply(Argument, S)))),
// where S filters a product of the Argument and an uncorrelated plan R by a predicate holding
// equalities between L's names and R's, becomes UnionAll(Filter(CrossProduct(L, R)),
// pad(AntiHashSemiJoin(L, R))): the matches join once (a hash join from the next round) and the
// outer rows without one are found by one anti join, instead of R running per outer row.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

plan::LogicalPlan decorrelate(plan::LogicalPlan plan);

// Node variable to its known label (none: bound, label unknown) of the rows `plan` produces.
using NodeLabelMap = std::map<std::string, std::optional<std::string>>;
NodeLabelMap collect_node_labels(const plan::LogicalPlan& plan);

}  // namespace zelkra::query::optimize
