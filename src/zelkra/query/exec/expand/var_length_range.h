// The hop range of a variable-length Expand with its parameter bounds replaced by their values.
#pragma once

#include <cstdint>
#include <optional>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

struct HopRange {
  uint32_t min = 1;
  uint32_t max = plan::VarLength::kUnbounded;  // kUnbounded: no upper bound
};

// None for a single-hop Expand. A parameter bound must be a non-negative Integer (the messages
// of resolve_count_parameter with the clause "variable-length bound"); a value beyond the
// 32-bit range is no upper bound. ExecError::Runtime "variable-length range resolves to
// *{min}..{max} (max < min)" when the bounds cross.
std::optional<HopRange> resolve_var_length_range(const std::optional<plan::VarLength>& range,
                                                 const Params& params);

}  // namespace zelkra::query::exec
