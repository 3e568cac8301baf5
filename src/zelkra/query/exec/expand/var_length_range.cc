#include "zelkra/query/exec/expand/var_length_range.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

uint32_t resolve_bound(const std::optional<std::string>& parameter, uint32_t literal,
                       const Params& params) {
  if (!parameter) return literal;
  const uint64_t value = resolve_count_parameter(*parameter, params, "variable-length bound");
  return static_cast<uint32_t>(std::min<uint64_t>(value, plan::VarLength::kUnbounded));
}

}  // namespace

std::optional<HopRange> resolve_var_length_range(const std::optional<plan::VarLength>& range,
                                                 const Params& params) {
  if (!range) return std::nullopt;
  HopRange out;
  out.min = resolve_bound(range->min_parameter, range->min, params);
  out.max = resolve_bound(range->max_parameter, range->max, params);
  if (out.max < out.min) {
    throw plan::ExecError::runtime(
        fmt::format("variable-length range resolves to *{}..{} (max < min)", out.min, out.max));
  }
  return out;
}

}  // namespace zelkra::query::exec
