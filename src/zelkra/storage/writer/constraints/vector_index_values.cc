/*
 * Decides whether a node's property value can go into a vector index and words the refusal when it
 * cannot. The check of a whole node picks the indexes that concern it and passes each value on;
 * the wording step wraps the fault it gets back in one message. An empty optional means "accepted"
 * at each level, and only the outermost function throws. Nothing is stored between calls.
 */
#include "zelkra/storage/writer/constraints/vector_index_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/writer/constraints/constraint_violation.h"

namespace zelkra::storage {
namespace {

// What a value that is no vector is, in the words of the refusal.
const char* kind_words(core::Value::Kind kind) {
  switch (kind) {
    case core::Value::Kind::Bool:
      return "a boolean";
    case core::Value::Kind::I64:
      return "an integer";
    case core::Value::Kind::F64:
      return "a float";
    case core::Value::Kind::Str:
      return "a string";
    case core::Value::Kind::Bytes:
      return "bytes";
    case core::Value::Kind::Date:
      return "a date";
    case core::Value::Kind::DateTime:
      return "a datetime";
    case core::Value::Kind::List:
      return "a list";
    case core::Value::Kind::Map:
      return "a map";
    case core::Value::Kind::Vec:
    case core::Value::Kind::VecI8:
      return "a vector";
    case core::Value::Kind::Null:
      break;
  }
  // Reached by Null, for instance as a list element: "a list holding null".
  return "null";
}

// Booleans do not count as numbers, so [1.0, true] is refused as "a list holding a boolean".
bool is_number(const core::Value& value) {
  return value.kind() == core::Value::Kind::I64 || value.kind() == core::Value::Kind::F64;
}

// Why `value` is not a numeric vector of the index, none when it is one.
std::optional<std::string> vector_fault(const catalog::VectorIndexDescriptor& index,
                                        const core::Value& value) {
  // Runs before the conversion so that the message can name the offending element. An empty list
  // passes here, having no such element.
  if (const auto* list = value.get_if<core::Value::List>()) {
    const auto other = std::find_if_not(list->begin(), list->end(), is_number);
    if (other != list->end()) return fmt::format("a list holding {}", kind_words(other->kind()));
  }
  // Lists of numbers and int8 vectors are searched as the 32-bit floats they stand for.
  const std::optional<std::vector<float>> components = core::vector_components(value);
  if (!components) return std::string(kind_words(value.kind()));
  // Length comes before finiteness: with dim 3, [1, 2] gives "a vector of dimension 2" whatever
  // its components are.
  if (components->size() != index.dim) {
    return fmt::format("a vector of dimension {}", components->size());
  }
  // Tests the converted components: 1e39 is finite in 64 bits but lies beyond the 32-bit range of
  // about 3.4e38.
  if (!std::all_of(components->begin(), components->end(),
                   [](float x) { return std::isfinite(x); })) {
    return std::string("a component that is not finite as a 32-bit float");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> vector_index_refusal(const catalog::VectorIndexDescriptor& index,
                                                const core::Value& value) {
  // Must precede vector_fault, which makes no exception for Null.
  if (value.kind() == core::Value::Kind::Null) return std::nullopt;
  std::optional<std::string> fault = vector_fault(index, value);
  if (!fault) return std::nullopt;
  return fmt::format(
      "{}.{} must be a numeric vector of dimension {} for vector index `{}`, got {} (dimension "
      "constraint)",
      index.label, index.property, index.dim, index.name, *fault);
}

void check_vector_index_values(std::span<const catalog::VectorIndexDescriptor> indexes,
                               std::span<const std::string> labels,
                               const core::PropertyMap& properties) {
  for (const catalog::VectorIndexDescriptor& index : indexes) {
    // A value is held to an index only through the node's labels; under other labels the same
    // property may hold anything.
    if (std::find(labels.begin(), labels.end(), index.label) == labels.end()) continue;
    const auto value = properties.find(index.property);
    if (value == properties.end()) continue;
    if (auto refusal = vector_index_refusal(index, value->second)) {
      throw ConstraintViolation(std::move(*refusal));
    }
  }
}

}  // namespace zelkra::storage
