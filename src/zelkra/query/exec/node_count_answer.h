// The count answer: an Aggregate that only counts the nodes of a bare node scan is answered
// from the store's node counts (GraphReads::count_nodes), without a row per node.
//
//   Aggregate(c = count(n))                 =>   one row {c: count_nodes(L)}
//     NodeScan(n:L)
//
// It applies when the Aggregate has no grouping key and one aggregate, a count of rows
// (count(*)) or of the scan's own variable, over a NodeScan without pushed-down predicates.
// DISTINCT changes nothing: every row of a node scan is a distinct node.
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// The one answer row, or none when the Aggregate does not have the shape above. Throws
// ExecError::Runtime "node count exceeds Cypher INTEGER range" for a count of 2^63 or more,
// and the reads' StorageError unchanged (the caller converts it).
std::optional<std::vector<Row>> count_nodes_answer(const plan::LogicalPlan::Aggregate& aggregate,
                                                   const GraphReads& reads);

}  // namespace zelkra::query::exec
