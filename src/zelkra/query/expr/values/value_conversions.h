// Conversions between runtime values and stored property values, and the extraction of clause
// arguments (SKIP/LIMIT counts, node ids, query vectors, search filter terms) from runtime
// values with their exact messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

// Each stored kind to its runtime counterpart (I64 -> Integer, Vec -> Vector, VecI8 ->
// Vector8, ...), lists and maps element by element.
RuntimeValue runtime_value_from_value(core::Value value);

// The stored form of a scalar used as a lookup value: Bool, String, Integer, Float (not NaN),
// Date, DateTime and Bytes; none for every other kind.
std::optional<core::Value> runtime_scalar_to_value(const RuntimeValue& value);

// Whether the stored property `name` equals `value` under Cypher equality; a missing property
// or a stored Null never does.
bool property_equals_value(const core::PropertyMap& properties, std::string_view name,
                           const RuntimeValue& value);

// A Node's id, or a String in one of the four UUID text forms; ExecError::Eval otherwise:
//   "invalid NodeId `{text}`: {parser's fault}", "NodeId must be a UUID string or Node, got {}"
core::NodeId node_id_from_value(const RuntimeValue& value, parser::Span span);

// A count argument of a clause: a literal count or the name of a parameter (without "$").
using CountArgument = std::variant<uint64_t, std::string>;

// The count itself, or the parameter's non-negative Integer; ExecError::Runtime otherwise:
//   "{clause} parameter `${name}` not provided", "... must be non-negative",
//   "... must be an integer, got {type}". `clause` is "SKIP" or "LIMIT".
uint64_t resolve_count_parameter(const CountArgument& count, const Params& params,
                                 std::string_view clause);

// A list of numbers, a Vector or a Vector8 as 32-bit floats; none for anything else.
std::optional<std::vector<float>> query_vector_from_value(const RuntimeValue& value);

// A property with the String or Bool values a search may keep.
struct NativeFilterTerm {
  std::string property;
  std::vector<core::Value> values;
  bool operator==(const NativeFilterTerm&) const = default;
};

// The `filter` map of the search procedures as terms, in key order: a String or Bool value, a
// list of them, or an operator map with "eq"/"in" keys (ASCII case ignored); entries of any
// other shape give no term.
std::vector<NativeFilterTerm> native_filter_terms_from_map(const RuntimeValue* value);

// Strings and Bools as stored values; none when any element is of another kind.
std::optional<std::vector<core::Value>> filter_values_from_runtime(
    const std::vector<RuntimeValue>& values);

}  // namespace zelkra::query::exec
