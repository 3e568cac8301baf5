// An Aggregate, or a TopN that keeps its first rows, over a chain of cross products, filters,
// plain projections and unwinds, run without materialising the chain's rows: each row is built,
// handed to the aggregation (or offered to the TopN heap) and dropped, so a count over a
// product of three 200-node scans holds 600 rows, not 8 million.
//
//   Aggregate(count(*))                      the executor runs a, b and c as usual, then
//     CrossProduct                           streams a x b x c through the filter into
//       Filter(a.x < b.x)                    RowAggregation one row at a time
//         CrossProduct(NodeScan a, NodeScan b)
//       NodeScan c
//
// The chain continues through a cross product's left input only, and ends at the lowest cross
// product when it has one: the right inputs and the plan below the chain's lowest step run in
// the executor and reach the stream as rows. Every step holds its output to the row cap as the
// executor would: a cross product whose input counts are known before streaming (nothing but
// products and projections below it) is refused before any row is built; every step counts the
// rows it passes on and fails as soon as the count exceeds the cap. Cancellation and the
// deadline are checked every 1024 rows of a step.
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

struct StreamedChain {
  // The plans the executor runs before streaming, in running order: the plan below the lowest
  // step, then the right input of each cross product from the bottom up.
  std::vector<const plan::LogicalPlan*> inputs;
  // The steps from the bottom up: CrossProduct, Filter, Project without DISTINCT, Unwind.
  std::vector<const plan::LogicalPlan*> steps;
};

// The chain under `aggregate`, or none when it holds no cross product and no unwind (then
// streaming would save nothing over the input's own rows).
std::optional<StreamedChain> streamed_chain(const plan::LogicalPlan::Aggregate& aggregate);
// The chain that starts at `input` (the input of an Aggregate or a TopN), or none as above.
std::optional<StreamedChain> streamed_chain(const plan::LogicalPlan& input);

// The rows of `aggregate` over the chain, given the rows of the chain's inputs in the order of
// `chain.inputs`. Throws ExecError.
std::vector<Row> aggregate_streamed_chain(const StreamedChain& chain,
                                          std::vector<std::vector<Row>> inputs,
                                          const plan::LogicalPlan::Aggregate& aggregate,
                                          const Params& params);

// The first `n` (> 0) rows of the chain in the order of `keys`, as top_n_rows gives them, the
// chain's rows offered to the heap one at a time and dropped unless they enter it. Throws
// ExecError.
std::vector<Row> top_n_streamed_chain(const StreamedChain& chain,
                                      std::vector<std::vector<Row>> inputs,
                                      const std::vector<plan::SortKey>& keys, const Params& params,
                                      uint64_t n);

}  // namespace zelkra::query::exec
