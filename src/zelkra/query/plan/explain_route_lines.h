// The route lines of EXPLAIN: for every property lookup of a plan, whether it is answered from
// the memtable alone, from the index side-cars of every node table of its label, or partly by
// scanning tables that lack them, with the count of covered tables.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::plan::explain {

// What the route lines read of the snapshot a query was planned against.
struct RouteTables {
  std::span<const catalog::SstDescriptor> ssts;  // the snapshot's table descriptors
  std::vector<size_t> node_tables;               // positions of its node tables, ascending
  std::map<std::string, uint32_t, std::less<>> label_ids;  // the label dictionary
  // Whether the table has an equality side-car that answers (label, property).
  std::function<bool(const catalog::SstDescriptor&, const std::string& label,
                     const std::string& property)>
      has_equality_sidecar;
};

// Appends one "# route: ..." line per NodeByPropertyValue and NodeByPropertyTuple of `plan`,
// operators before their inputs.
void route_lines(const LogicalPlan& plan, const RouteTables& tables,
                 std::vector<std::string>& lines);

}  // namespace zelkra::query::plan::explain
