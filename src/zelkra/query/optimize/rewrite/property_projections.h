// Which properties each node variable's uses read, written into the node scans' projections so
// that a scan fetches only those. The last step of every optimiser iteration.
//
//   MATCH (n) WHERE n.age > 30 RETURN n.name
//
//   Project [n.name=n.name]                          Project [n.name=n.name]
//    NodeScan alias=n predicates=[age > 30]    =>     NodeScan alias=n projection=[age, name]
//                                                                  predicates=[age > 30]
//
// Variables are keyed by name only: every use of a name anywhere in the plan counts for every
// scan that binds it. A bare use of the variable (returned, compared, passed to a function,
// written, deleted, named in a pattern) needs every property and leaves the scan's projection as
// it is. A projection already present only ever shrinks to the names in both lists. An Expand
// needs its source's "id", and so do elementId(n) and id(n); scans in a Foreach body are left
// alone. The node a search procedure yields (search.bm25, search.vector, queryNodes) gets its
// call's node_projection the same way: the hits then read only those properties.
#pragma once

#include <map>
#include <set>
#include <string>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

struct PropertyNeed {
  bool all = false;  // every property; `properties` is then empty
  std::set<std::string> properties;
  bool operator==(const PropertyNeed&) const = default;
};

using PropertyProjection = std::map<std::string, PropertyNeed>;

// Adds what `plan` reads of each variable to `needs`.
void collect_property_projections(const plan::LogicalPlan& plan, PropertyProjection& needs);

// Sets the projection of every NodeScan, NodeByPropertyValue and search procedure call reached
// (a Foreach body excepted) from `needs`.
plan::LogicalPlan apply_property_projections(plan::LogicalPlan plan,
                                             const PropertyProjection& needs);

}  // namespace zelkra::query::optimize
