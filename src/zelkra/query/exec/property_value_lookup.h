// NodeByPropertyValue: for every input row, the nodes of a label whose property equals the
// row's value, bound to the operator's variable.
//
// The value is evaluated once per row and that value serves every pass (a clock function
// cannot give the batch one value and the per-row read another). String values of all rows go
// to storage in one batched read, values of the other scalar kinds an index keys in another;
// what a batch declines is read one row at a time. Null matches
// nothing and reads nothing. Output: input row order, then the order of each answer.
//
// Under a LIMIT without ORDER BY (index_seek_limited) the rows are served from an index seek
// with a candidate budget that starts at the rows still wanted and grows fourfold while the
// index holds more candidates; input rows past the budget are not evaluated.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Throws ExecError: evaluation failures (into_query_error), "batch property lookup returned {}
// results for {} values", "batch property lookup result alignment was lost", storage errors.
std::vector<Row> node_by_property_value(std::vector<Row> rows,
                                        const plan::LogicalPlan::NodeByPropertyValue& lookup,
                                        const GraphReads& reads, const Params& params);

// The nodes found for each value, in value order: the lookup's reads without the rows (string
// values batched, Null reading nothing). Every node equal to the value under `=` is found, also
// for a unique property, whose constraint keeps apart numbers that `=` meets (1 and 1.0).
// The factorised executor binds them under its own leaves.
std::vector<std::vector<NodeValue>> nodes_for_property_values(
    const std::vector<RuntimeValue>& values, const plan::LogicalPlan::NodeByPropertyValue& lookup,
    const GraphReads& reads);

// The all-matches lookup under a row budget: at least `budget` rows when the lookup has them,
// possibly more (every node found for one input row is kept).
std::vector<Row> index_seek_limited(std::vector<Row> rows,
                                    const plan::LogicalPlan::NodeByPropertyValue& lookup,
                                    const GraphReads& reads, const Params& params, uint64_t budget);

}  // namespace zelkra::query::exec
