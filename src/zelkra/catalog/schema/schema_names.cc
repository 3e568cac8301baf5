/*
 * Builds default constraint and index names from a label and its properties, and searches index
 * and property lists front to back for the first match. The lookups return pointers into the
 * caller's data, or null when nothing matches.
 */
#include "zelkra/catalog/schema/schema_names.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelkra::catalog {
namespace {

// With no properties the join is empty and the underscore after the label remains.
std::string joined_name(std::string_view prefix, std::string_view label,
                        std::span<const std::string> properties) {
  return fmt::format("{}{}_{}", prefix, label, fmt::join(properties, "_"));
}

}  // namespace

std::string default_constraint_name(std::string_view label,
                                    std::span<const std::string> properties) {
  return joined_name("uniq_", label, properties);
}

std::string default_index_name(std::string_view label, std::span<const std::string> properties) {
  return joined_name("idx_", label, properties);
}

// The pointer stays usable only as long as the searched list is neither moved nor reallocated.
const IndexDef* find_index_by_name(std::span<const IndexDef> indexes, std::string_view name) {
  for (const IndexDef& index : indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

const PropertyDef* find_first_property_def(const LabelDef* label,
                                           std::span<const std::string> properties) {
  // The null test must come first, and the empty test protects properties.front() below.
  if (!label || label->properties.empty() || properties.empty()) return nullptr;
  for (const PropertyDef& def : label->properties) {
    if (def.name == properties.front()) return &def;
  }
  return nullptr;
}

}  // namespace zelkra::catalog
