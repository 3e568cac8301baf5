// An Aggregate over the last hop of a MATCH (or over an open hop and the hop that closes a cycle
// back to a bound node) that reads none of the hops' new names, answered by counting each input
// row's matches instead of building one row per match.
//
//   Aggregate [id = elementId(p), d = count(*)]     per p: the live partners of p through KNOWS
//    Expand p <-[:KNOWS]- anon                  =>  that exist, counted; the row of p enters the
//     NodeScan p:Person                             aggregation that many times
//
//   Aggregate [n = count(*)]                        per (a, b): the partners c of b that are also
//    Expand c -[:CLOSE]-> a (a bound)           =>  partners of a (two sorted lists merged), each
//     Expand b -[:CLOSE]-> c:Person                 c that exists and carries Person counted once
//      ... rows binding a and b
//
// A cycle whose aggregate reads no name at all, from a node scan without predicates, is counted
// from the partner tables alone: the scan is not run, the cycles start at the nodes with
// partners through the first hop that the scan would give.
//
//   Aggregate [n = count(*)]
//    Expand c -[:R]-> a (a bound)               sum over the starts a, their partners b and the
//     Expand b -[:R]-> c                    =>  partners c of b that are also partners of a,
//      Expand a -[:R]-> b                       each node screened once for its labels
//       NodeScan a:L
//
// Counting gives the plain road's answer because one relationship joins a node to a partner per
// type and direction: a node's sorted partner list of a type is its edges of that type. A partner
// that is not a stored node (an edge left dangling by a delete) is not counted, as the plain
// Expand produces no row for it. The rows the skipped Expands would have built are still held
// to the row cap, hop by hop, and an error the plain road would raise (a source that is not a
// node, a bound end that is neither a node nor Null) is raised for the same row.
//
// From 1024 input rows, when there is at least one row per 64 edges of the followed types, the
// partners of every node are read in one pass of each type's edges (GraphReads::partner_table)
// instead of node by node.
//
// Roads taken count in the profile registry as "CountedExpansion.one_hop" and
// "CountedExpansion.closing_hop", once per Aggregate, and "CountedExpansion.partner_table" once
// per table read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

struct CountedExpansion {
  const plan::LogicalPlan::Expand* open = nullptr;   // a bound source to a new target
  const plan::LogicalPlan::Expand* close = nullptr;  // from open's target to a bound node; or none
  const plan::LogicalPlan* input = nullptr;          // the plan under `open`; none with `first`
  // A whole cycle from a node scan, counted without running the scan: the hop from the scanned
  // node to open's source, and the scan.
  const plan::LogicalPlan::Expand* first = nullptr;
  const plan::LogicalPlan::NodeScan* scan = nullptr;
  // The relationship names of a uniqueness Filter right under the aggregate (its MATCH's
  // __rels_distinct groups): a cycle counts only when no group holds one relationship twice.
  std::vector<std::vector<std::string>> distinct;
};

// The shape under `aggregate`, or none when it is not one of the two above: single hops without
// a path, not OPTIONAL, no shortest path; the closing hop and the open hop under it each of one
// edge type and directed; no grouping key or aggregate argument names a target or relationship
// the hops bind. Between the aggregate and the hops may stand the Filter that keeps the
// relationships of one MATCH apart: a match whose hops would repeat a relationship of its
// group (the open or closing hop's own, the first hop's, or one the input row binds) is not
// counted. Such matches are few: the open hop repeats a relationship of the row only by
// following it back, and, with the open hop's source other than the closing hop's end, only a
// far node that is an end of another relationship of the group can close one.
std::optional<CountedExpansion> counted_expansion(const plan::LogicalPlan::Aggregate& aggregate);

// The rows of `aggregate` over the shape, given the rows of its input (finished with `top`, as
// RowAggregation::finish). Throws ExecError.
std::vector<Row> aggregate_counted_expansion(const CountedExpansion& shape, std::vector<Row> input,
                                             const plan::LogicalPlan::Aggregate& aggregate,
                                             const GraphReads& reads, const Params& params,
                                             const core::EnvLookup& env,
                                             const GroupTopN* top = nullptr);

}  // namespace zelkra::query::exec
