// The hop range of a variable-length Expand with its parameter bounds replaced by their values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

struct HopRange {
  uint32_t min = 1;
  uint32_t max = plan::VarLength::kUnbounded;  // kUnbounded: no upper bound
};

// The value of the bound parameter `name`, all ExecError::Runtime:
//   missing          "variable-length bound parameter `${name}` not provided"
//   not an Integer   "variable-length bound `${name}` must be an integer, got {TYPE}"
//   negative         "variable-length bound `${name}` must be non-negative"
uint64_t resolve_var_length_bound(const std::string& name, const Params& params);

// None for a single-hop Expand. Literal bounds are taken as they are, parameter bounds by
// resolve_var_length_bound, the minimum first. A parameter above the largest hop count
// 4294967295 is refused as the parser refuses such a literal: "variable-length bound `${name}` =
// {value} exceeds the largest hop count 4294967295" (it is never taken for "no upper bound").
// ExecError::Runtime "variable-length range resolves to *{min}..{max} (max < min)" when the
// bounds cross.
std::optional<HopRange> resolve_var_length_range(const std::optional<plan::VarLength>& range,
                                                 const Params& params);

}  // namespace zelkra::query::exec
