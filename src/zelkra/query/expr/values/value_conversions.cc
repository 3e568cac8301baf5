/*
 * Moves values between the stored form, core::Value, and the query form, RuntimeValue, and reads
 * specific arguments out of query values: node ids, counts, query vectors and filter terms.
 * Conversion from storage handles nested lists and maps by recursion, while the way back accepts
 * scalars only. Two styles of failure are used: an empty optional where the caller can choose
 * another route, and an ExecError where the query itself supplied a bad argument.
 */
#include "zelkra/query/expr/values/value_conversions.h"

#include <cmath>
#include <utility>

#include "zelkra/core/ids/uuid.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;
using plan::EvalError;
using plan::ExecError;

// Each code is multiplied by the shared scale: codes [1, -2] with scale 0.5 give [0.5, -1.0].
std::vector<float> dequantize(const core::VecI8& v) {
  std::vector<float> out;
  out.reserve(v.codes.size());
  for (int8_t code : v.codes) out.push_back(static_cast<float>(code) * v.scale);
  return out;
}

// Only a is folded to lower case, so b must already be lower case: "IN" matches "in", but "in"
// would not match "IN". Bytes outside A to Z are compared unchanged.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Only strings and booleans qualify; numbers, nulls and everything else give an empty optional,
// which decides what the filter functions below can express.
std::optional<core::Value> filter_value(const RuntimeValue& v) {
  if (const std::string* s = v.get_if<std::string>()) return core::Value::str(*s);
  if (const bool* b = v.get_if<bool>()) return core::Value::boolean(*b);
  return std::nullopt;
}

}  // namespace

// Takes the record by value so that labels and property values can be moved out of it; a caller
// that passes an lvalue pays for a copy.
NodeValue NodeValue::from_node_record(storage::NodeRecord record) {
  NodeValue node{record.id, std::move(record.labels), {}};
  // Names are unique and ascending in both maps, so every insert lands at the end.
  for (auto& [name, value] : record.properties) {
    // The map key is const and has to be copied, while the value is moved. The hint affects speed
    // only: a wrong position would still insert correctly, just more slowly.
    node.properties.emplace_hint(node.properties.end(), name,
                                 runtime_value_from_value(std::move(value)));
  }
  return node;
}

// Owning its argument lets the function move strings, byte arrays, vectors and nested items
// instead of copying them. The kind is checked first, so each std::get below matches the
// alternative held and cannot throw.
RuntimeValue runtime_value_from_value(core::Value value) {
  switch (value.kind()) {
    case core::Value::Kind::Null:
      return RuntimeValue::null();
    case core::Value::Kind::Bool:
      return RuntimeValue::boolean(*value.get_if<bool>());
    case core::Value::Kind::I64:
      return RuntimeValue::integer(*value.get_if<int64_t>());
    case core::Value::Kind::F64:
      return RuntimeValue::floating(*value.get_if<double>());
    case core::Value::Kind::Str:
      return RuntimeValue::string(std::move(std::get<std::string>(value.data())));
    case core::Value::Kind::Bytes:
      return RuntimeValue::bytes(std::move(std::get<std::vector<uint8_t>>(value.data())));
    case core::Value::Kind::Vec:
      return RuntimeValue::vector(std::move(std::get<std::vector<float>>(value.data())));
    case core::Value::Kind::VecI8: {
      core::VecI8& v = std::get<core::VecI8>(value.data());
      return RuntimeValue::vector8(std::move(v.codes), v.scale);
    }
    case core::Value::Kind::Date:
      return RuntimeValue::date(value.get_if<core::Date>()->days);
    case core::Value::Kind::DateTime:
      return RuntimeValue::datetime(value.get_if<core::DateTime>()->micros);
    case core::Value::Kind::List: {
      RuntimeValue::List out;
      auto& items = std::get<core::Value::List>(value.data());
      out.reserve(items.size());
      for (core::Value& item : items) out.push_back(runtime_value_from_value(std::move(item)));
      return RuntimeValue::list(std::move(out));
    }
    case core::Value::Kind::Map: {
      RuntimeValue::Map out;
      // The stored map is already in byte order of its names: append at the end each time.
      for (auto& [name, item] : std::get<core::Value::Map>(value.data())) {
        out.emplace_hint(out.end(), name, runtime_value_from_value(std::move(item)));
      }
      return RuntimeValue::map(std::move(out));
    }
  }
  // Reached only if kind() yields something outside the cases above; it gives the function a
  // result on every path.
  return RuntimeValue::null();
}

// Null, lists, maps, vectors, nodes, relationships and paths fall to the default and give an empty
// optional, so an empty result means "not a storable scalar", not "stored null".
std::optional<core::Value> runtime_scalar_to_value(const RuntimeValue& value) {
  switch (value.kind()) {
    case Kind::Bool:
      return core::Value::boolean(*value.get_if<bool>());
    case Kind::String:
      return core::Value::str(*value.get_if<std::string>());
    case Kind::Integer:
      return core::Value::i64(*value.get_if<int64_t>());
    case Kind::Float: {
      const double d = *value.get_if<double>();
      // NaN is turned away, while infinities pass through as ordinary doubles.
      if (std::isnan(d)) return std::nullopt;
      return core::Value::f64(d);
    }
    case Kind::Date:
      return core::Value::date(value.get_if<core::Date>()->days);
    case Kind::DateTime:
      return core::Value::datetime(value.get_if<core::DateTime>()->micros);
    case Kind::Bytes:
      return core::Value::bytes(*value.get_if<std::vector<uint8_t>>());
    default:
      return std::nullopt;
  }
}

bool property_equals_value(const core::PropertyMap& properties, std::string_view name,
                           const RuntimeValue& value) {
  const auto it = properties.find(std::string(name));
  if (it == properties.end()) return false;
  // Goes through the query's equals, not a comparison of stored values: a stored 2 matches 2.0,
  // and a stored null matches nothing, not even null. The stored value is copied for the
  // conversion because the map is const.
  return RuntimeValue::equals(runtime_value_from_value(it->second), value);
}

// A node yields its id directly, and a string has to parse as a UUID. Both errors carry span, so
// they can point at the expression that supplied the value.
core::NodeId node_id_from_value(const RuntimeValue& value, parser::Span span) {
  if (const NodeValue* node = value.as_node()) return node->id;
  if (const std::string* text = value.get_if<std::string>()) {
    std::string fault;
    if (const std::optional<core::Uuid> uuid = core::Uuid::parse(*text, &fault)) {
      return core::NodeId::from_uuid(*uuid);
    }
    throw ExecError(EvalError("invalid NodeId `" + *text + "`: " + fault, span));
  }
  throw ExecError(EvalError(
      "NodeId must be a UUID string or Node, got " + std::string(value.type_name()), span));
}

uint64_t resolve_count_parameter(const CountArgument& count, const Params& params,
                                 std::string_view clause) {
  // A literal count returns at once, without touching params; the alternative left is the
  // parameter's name.
  if (const uint64_t* literal = std::get_if<uint64_t>(&count)) return *literal;
  const std::string& name = std::get<std::string>(count);
  // Shared start of all three messages: clause "LIMIT" and name "n" give "LIMIT parameter `$n` "
  // followed by the reason.
  const std::string prefix = std::string(clause) + " parameter `$" + name + "` ";
  const auto it = params.find(name);
  if (it == params.end()) throw ExecError::runtime(prefix + "not provided");
  if (const int64_t* n = it->second.get_if<int64_t>()) {
    // Must come before the cast, since -1 converted to uint64_t would become 18446744073709551615.
    if (*n < 0) throw ExecError::runtime(prefix + "must be non-negative");
    return static_cast<uint64_t>(*n);
  }
  // Floats are refused even when whole, so 2.0 is an error here, as is null.
  throw ExecError::runtime(prefix + "must be an integer, got " +
                           std::string(it->second.type_name()));
}

// Accepts a list of numbers, a float vector or a quantised vector. An empty list gives an empty
// vector, which is distinct from the empty optional for unsuitable input.
std::optional<std::vector<float>> query_vector_from_value(const RuntimeValue& value) {
  if (const auto* list = value.get_if<RuntimeValue::List>()) {
    std::vector<float> out;
    out.reserve(list->size());
    for (const RuntimeValue& item : *list) {
      if (const int64_t* i = item.get_if<int64_t>()) {
        // Narrowing to float can round: 16777217 becomes 16777216, because a float holds 24
        // significant bits.
        out.push_back(static_cast<float>(*i));
      } else if (const double* d = item.get_if<double>()) {
        out.push_back(static_cast<float>(*d));
      } else {
        // One item that is not a number rejects the whole list, so the result never has fewer
        // dimensions than the input.
        return std::nullopt;
      }
    }
    return out;
  }
  if (const auto* vector = value.get_if<std::vector<float>>()) return *vector;
  if (const auto* vector8 = value.get_if<core::VecI8>()) return dequantize(*vector8);
  return std::nullopt;
}

// All or nothing: a single value that filter_value can't convert empties the result, since a
// shortened list would match less than was asked for. An empty input gives an empty vector, not an
// empty optional.
std::optional<std::vector<core::Value>> filter_values_from_runtime(
    const std::vector<RuntimeValue>& values) {
  std::vector<core::Value> out;
  out.reserve(values.size());
  for (const RuntimeValue& v : values) {
    std::optional<core::Value> stored = filter_value(v);
    if (!stored) return std::nullopt;
    out.push_back(std::move(*stored));
  }
  return out;
}

// Turns a filter map into terms of a name and its accepted values. Plain strings and booleans give
// one value, lists give several, and a nested map is read as operators: {"lang": {"IN": ["en",
// "de"]}} becomes one term for lang with two values. Entries that can't be expressed add no term,
// so the result may cover fewer conditions than the map.
std::vector<NativeFilterTerm> native_filter_terms_from_map(const RuntimeValue* value) {
  std::vector<NativeFilterTerm> terms;
  // A null pointer and a value that isn't a map both end as a null map, and the function returns
  // no terms.
  const RuntimeValue::Map* map = value ? value->get_if<RuntimeValue::Map>() : nullptr;
  if (map == nullptr) return terms;
  auto add_list = [&](const std::string& name, const RuntimeValue::List& items) {
    if (auto values = filter_values_from_runtime(items)) {
      terms.push_back({name, std::move(*values)});
    }
  };
  for (const auto& [name, v] : *map) {
    if (const auto* items = v.get_if<RuntimeValue::List>()) {
      add_list(name, *items);
    } else if (const auto* ops = v.get_if<RuntimeValue::Map>()) {
      // Each operator adds its own term, so one name can appear more than once in the result.
      for (const auto& [op, operand] : *ops) {
        const bool is_in = ascii_iequals(op, "in");
        if (!is_in && !ascii_iequals(op, "eq")) continue;
        // A list is expanded only for "in". With "eq" it falls through to filter_value, which
        // refuses lists, so no term is added. An "in" with a single string or boolean acts like
        // "eq".
        if (const auto* items = operand.get_if<RuntimeValue::List>(); is_in && items) {
          add_list(name, *items);
        } else if (std::optional<core::Value> single = filter_value(operand)) {
          terms.push_back({name, {std::move(*single)}});
        }
      }
    } else if (std::optional<core::Value> single = filter_value(v)) {
      terms.push_back({name, {std::move(*single)}});
    }
  }
  return terms;
}

}  // namespace zelkra::query::exec
