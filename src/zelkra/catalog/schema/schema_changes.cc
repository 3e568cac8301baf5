/*
 * Adds or updates property declarations in a label map, and builds and compares index definitions
 * by a normal form of their property names. Both index functions go through sorted_names, so a
 * definition built by one can be matched by the other whatever the order or repeats in the
 * request.
 */
#include "zelkra/catalog/schema/schema_changes.h"

#include <algorithm>
#include <vector>

#include "zelkra/catalog/schema/schema_names.h"
#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

std::vector<std::string> sorted_names(std::span<const std::string> names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  // std::unique drops adjacent repeats, hence the sort first: {b, a, b} becomes {a, b, b}, then
  // {a, b}.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void upsert_label_property(std::map<std::string, LabelDef>& labels, std::string_view label,
                           std::string_view property, const DataType& data_type, bool unique,
                           bool indexed) {
  // The label is made before the property name is checked, so a refused name on a new label leaves
  // that label behind without properties.
  auto [it, inserted] = labels.try_emplace(std::string(label));
  if (inserted) it->second.name = std::string(label);
  std::vector<PropertyDef>& properties = it->second.properties;
  for (PropertyDef& existing : properties) {
    if (existing.name != property) continue;
    existing.unique = existing.unique || unique;
    existing.indexed = existing.indexed || indexed;
    return;
  }
  try {
    validate_property_name(property);
  } catch (const core::CoreError& e) {
    throw core::StorageError::core(e);
  }
  PropertyDef added;
  added.name = std::string(property);
  added.data_type = data_type;
  // Set explicitly because PropertyDef defaults to not nullable.
  added.nullable = true;
  added.unique = unique;
  added.indexed = indexed;
  properties.push_back(std::move(added));
}

IndexDef make_index_def(std::string name, std::string label,
                        std::span<const std::string> properties) {
  return IndexDef{std::move(name), std::move(label), sorted_names(properties)};
}

bool index_descriptor_matches(const IndexDef& def, std::string_view label,
                              std::span<const std::string> properties) {
  // Only the request is normalised here; a def holding {b, a} would not match {a, b}, so def
  // should come from make_index_def.
  return def.label == label && def.properties == sorted_names(properties);
}

}  // namespace zelkra::catalog
