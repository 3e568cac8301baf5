// UNWIND over rows, the step both read executors run: each input row once per item of its list,
// the item bound to the alias; a Null list yields no row, anything else that is not a list is
// "runtime: UNWIND requires a list; got <type>". Checks cancellation and the deadline per input
// row and every 1024 items; holding the output to the row cap is the caller's.
#pragma once

#include <vector>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

std::vector<Row> unwind_rows(const plan::LogicalPlan::Unwind& unwind, const std::vector<Row>& rows,
                             const Params& params);

}  // namespace zelkra::query::exec
