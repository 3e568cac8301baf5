#include "zelkra/query/exec/write/constraint_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "zelkra/core/value/quantize.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;

bool has_label(std::span<const std::string> labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// The number of components of a numeric vector value, none for any other value.
std::optional<size_t> vector_length(const core::Value& value) {
  if (const auto* vec = value.get_if<std::vector<float>>()) return vec->size();
  if (const auto* codes = value.get_if<core::VecI8>()) return codes->codes.size();
  if (const auto* list = value.get_if<core::Value::List>()) {
    for (const core::Value& item : *list) {
      const auto kind = item.kind();
      if (kind != core::Value::Kind::I64 && kind != core::Value::Kind::F64) return std::nullopt;
    }
    return list->size();
  }
  return std::nullopt;
}

// Finiteness is judged on the 64-bit values, so a finite double beyond the float range passes
// here and becomes an infinite component of the stored vector.
bool all_finite(const core::Value& value) {
  if (const auto* vec = value.get_if<std::vector<float>>()) {
    return std::all_of(vec->begin(), vec->end(), [](float x) { return std::isfinite(x); });
  }
  if (const auto* list = value.get_if<core::Value::List>()) {
    return std::all_of(list->begin(), list->end(), [](const core::Value& item) {
      const double* x = item.get_if<double>();
      return x == nullptr || std::isfinite(*x);
    });
  }
  return true;
}

void check_one_index(const catalog::VectorIndexDescriptor& index, core::Value& value) {
  const std::optional<size_t> length = vector_length(value);
  if (!length) {
    throw ExecError::constraint_violation(
        fmt::format("{}.{} must be a numeric vector for index `{}` (dimension constraint)",
                    index.label, index.property, index.name));
  }
  if (*length != index.dim) {
    throw ExecError::constraint_violation(fmt::format(
        "{}.{} embedding has dim {} but vector index `{}` declares {} (dimension constraint)",
        index.label, index.property, *length, index.name, index.dim));
  }
  if (!all_finite(value)) {
    throw ExecError::constraint_violation(
        fmt::format("{}.{} embedding contains a non-finite component (NaN or infinity) for "
                    "vector index `{}`",
                    index.label, index.property, index.name));
  }
  if (value.get_if<core::Value::List>() != nullptr)
    value = core::Value::vec(*core::vector_components(value));
}

}  // namespace

void check_not_null(const catalog::Schema& schema, std::span<const std::string> labels,
                    const core::PropertyMap& properties) {
  for (const std::string& label : labels) {
    const auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const catalog::PropertyDef& property : def->second.properties) {
      if (property.nullable) continue;
      const auto value = properties.find(property.name);
      if (value == properties.end()) {
        throw ExecError::constraint_violation(
            fmt::format("{}.{} is declared NOT NULL but is missing (not-null constraint)", label,
                        property.name));
      }
      if (value->second.kind() == core::Value::Kind::Null) {
        throw ExecError::constraint_violation(
            fmt::format("{}.{} is declared NOT NULL but was set to null (not-null constraint)",
                        label, property.name));
      }
    }
  }
}

void check_vector_dimension(const catalog::Manifest& manifest, std::span<const std::string> labels,
                            core::PropertyMap& properties,
                            const std::optional<std::vector<std::string>>& written) {
  for (const catalog::VectorIndexDescriptor& index : manifest.vector_indexes) {
    if (!has_label(labels, index.label)) continue;
    if (written && std::find(written->begin(), written->end(), index.property) == written->end()) {
      continue;
    }
    const auto value = properties.find(index.property);
    if (value == properties.end() || value->second.kind() == core::Value::Kind::Null) continue;
    check_one_index(index, value->second);
  }
}

}  // namespace zelkra::query::exec::write
