/*
 * Turns the hop bounds of a variable-length pattern into plain numbers. resolve_var_length_range
 * sends each bound through resolve_bound, which keeps a literal or has resolve_var_length_bound
 * look the parameter up, then narrows it to 32 bits. The two bounds are compared only once both
 * are known, since either may come from a parameter.
 */
#include "zelkra/query/exec/expand/var_length_range.h"

#include <fmt/format.h>

#include <string>

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

uint32_t resolve_bound(const std::optional<std::string>& parameter, uint32_t literal,
                       const Params& params) {
  if (!parameter) return literal;
  const uint64_t value = resolve_var_length_bound(*parameter, params);
  // Tested on the 64-bit value, before the cast below: 4294967296 would otherwise wrap to 0 and
  // pass as a valid bound.
  if (value > plan::VarLength::kUnbounded) {
    throw plan::ExecError::runtime(
        fmt::format("variable-length bound `${}` = {} exceeds the largest hop count {}", *parameter,
                    value, plan::VarLength::kUnbounded));
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

uint64_t resolve_var_length_bound(const std::string& name, const Params& params) {
  const auto it = params.find(name);
  if (it == params.end()) {
    throw plan::ExecError::runtime(
        fmt::format("variable-length bound parameter `${}` not provided", name));
  }
  const int64_t* value = it->second.get_if<int64_t>();
  if (value == nullptr) {
    throw plan::ExecError::runtime(fmt::format(
        "variable-length bound `${}` must be an integer, got {}", name, it->second.type_name()));
  }
  if (*value < 0) {
    throw plan::ExecError::runtime(
        fmt::format("variable-length bound `${}` must be non-negative", name));
  }
  return static_cast<uint64_t>(*value);
}

std::optional<HopRange> resolve_var_length_range(const std::optional<plan::VarLength>& range,
                                                 const Params& params) {
  if (!range) return std::nullopt;
  HopRange out;
  out.min = resolve_bound(range->min_parameter, range->min, params);
  out.max = resolve_bound(range->max_parameter, range->max, params);
  // Equal bounds pass, so *2..2 means exactly two hops; a literal minimum of 3 with a maximum
  // parameter of 2 is refused.
  if (out.max < out.min) {
    throw plan::ExecError::runtime(
        fmt::format("variable-length range resolves to *{}..{} (max < min)", out.min, out.max));
  }
  return out;
}

}  // namespace zelkra::query::exec
