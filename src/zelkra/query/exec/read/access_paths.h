// Cheaper access paths the read executor offers a plan shape; each either answers with the
// finished rows or declines, and the executor then runs the shape the general way.
//
//   RETURN DISTINCT b.name             the expand step: each target of the variable-length
//     [TopN sorting only]              Expand produced once per input row, so the work is
//       Expand (a)-[*1..3]->(b)        bounded by the reachable nodes instead of the paths;
//                                      taken when the items (and sort keys) read only the
//                                      target and the range starts at most at 1 and reaches 2
//
//   ORDER BY n.p LIMIT k               the ordered index: the first k nodes of the label in
//     NodeScan(n:L)                    ascending String order of p, when one ascending key
//                                      reads a property of the scanned node and nothing is
//                                      pushed into the scan
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/expand/var_length_range.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// The expand step's shape under a DISTINCT projection: the Expand, the sort keys of a TopN
// that only sorts (none when there is no such TopN) and the resolved range.
struct ExpandStepShape {
  const plan::LogicalPlan::Expand* expand = nullptr;
  const std::vector<plan::SortKey>* sort_keys = nullptr;
  HopRange range;
};

// `input`: the DISTINCT projection's input. None when the step declines; ExecError when the
// range does not resolve. A TopN that sorts declines under a row limit.
std::optional<ExpandStepShape> expand_step_shape(const plan::LogicalPlan& input,
                                                 const std::vector<plan::ProjectItem>& items,
                                                 std::optional<uint64_t> row_limit,
                                                 const Params& params);

// The step's rows, given the rows of the Expand's input: expanded with distinct targets, sorted
// by the remembered keys, projected and de-duplicated. Throws ExecError.
std::vector<Row> run_expand_step(const ExpandStepShape& shape, std::vector<Row> input_rows,
                                 const plan::LogicalPlan::Project& projection,
                                 std::optional<uint64_t> row_limit, const GraphReads& reads,
                                 const Params& params, const PlanVariables& variables,
                                 const core::EnvLookup& env);

// The ordered-index answer of a TopN with keys `keys` over `input` for the first `n` rows;
// none when it declines (the shape, no index answer, or a node of the answer missing or not
// holding a String there). Throws ExecError on storage failures.
std::optional<std::vector<Row>> ordered_index_top_n(const plan::LogicalPlan& input,
                                                    const std::vector<plan::SortKey>& keys,
                                                    uint64_t n, const GraphReads& reads);

// The projection of one row: the input row's bindings (none when `drop_input_bindings`) with
// each item's value added. Throws EvalError.
Row project_row(const Row& row, const std::vector<plan::ProjectItem>& items,
                bool drop_input_bindings, const Params& params);

// The project step shared by the executor and the expand step.
std::vector<Row> project_rows(std::vector<Row> rows, const std::vector<plan::ProjectItem>& items,
                              bool drop_input_bindings, const Params& params);

}  // namespace zelkra::query::exec
