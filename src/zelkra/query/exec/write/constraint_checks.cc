/*
 * Tests a node's labels and properties against the schema and the vector indexes, throwing at the
 * first violation. The not-null check only reads the properties, while the vector check may also
 * rewrite a list into the vector form, so its caller must go on with the modified map.
 */
#include "zelkra/query/exec/write/constraint_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zelkra/core/value/quantize.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/writer/constraints/vector_index_values.h"

namespace zelkra::query::exec::write {
namespace {

using plan::ExecError;

bool has_label(std::span<const std::string> labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

void check_one_index(const catalog::VectorIndexDescriptor& index, core::Value& value) {
  // Must come before the conversion, which dereferences the extracted components and so relies on
  // the list having been accepted.
  if (auto refusal = storage::vector_index_refusal(index, value)) {
    throw ExecError::constraint_violation(std::move(*refusal));
  }
  // A value already in vector form is left alone, so a second index on the same property does not
  // convert it again.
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
      // Absence and an explicit Null both fail, but with different messages.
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
    // Without a written list each index of the node's labels is tested; an empty list is different
    // and tests none.
    if (written && std::find(written->begin(), written->end(), index.property) == written->end()) {
      continue;
    }
    const auto value = properties.find(index.property);
    // A missing or Null property is no violation here; requiring a value is left to the not-null
    // check.
    if (value == properties.end() || value->second.kind() == core::Value::Kind::Null) continue;
    check_one_index(index, value->second);
  }
}

}  // namespace zelkra::query::exec::write
