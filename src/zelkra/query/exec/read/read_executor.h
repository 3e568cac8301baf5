// The read-plan executor: runs a LogicalPlan operator by operator, each operator's whole output
// a list of rows, and returns the rows of the root.
//
// Nested plan nodes run as frames on an explicit stack, never as native recursion, so a plan of
// any depth costs no thread stack. Inputs run one after the other (left before right; the semi
// joins run `right` first); a correlated operator (SemiApply, Apply, PatternList) runs its
// subplan once per input row, with that row, over the enclosing outer row, as the subplan's
// outer row. Argument returns the whole outer row: a subplan may read outer names beyond those
// its Argument lists.
//
// Every node first checks cancellation and the deadline, and its output is held to the row cap.
// Failures are ExecError; no row is returned together with an error. Write operators and the
// multiway join are refused here; a procedure call (CallProcedure, a leaf) is answered by
// GraphReads::call_procedure, a vector search (VectorSearch, a leaf) by
// GraphReads::vector_search.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

struct ReadContext {
  const GraphReads& reads;
  const Params& params;
  const PlanVariables& variables;             // analyze_plan_variables of the whole query
  core::EnvLookup env = core::process_env();  // the executor's settings
};

// Throws ExecError. `outer` is the row of an enclosing correlated operator (none from a driver).
// With a `budget` the call may stop once it has that many rows (it returns at least the first
// `budget` rows of the plan, or all of them when there are fewer): a semi join asks for one.
std::vector<Row> execute_read_plan(const plan::LogicalPlan& plan, const ReadContext& context,
                                   const Row* outer = nullptr,
                                   std::optional<uint64_t> budget = std::nullopt);

}  // namespace zelkra::query::exec
