// Name rules of the schema: default names of constraints and indexes, the lookups that schema
// commands use to find an existing index, and the validation that keeps user property names
// clear of the columns the engine itself writes into node tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/schema/schema.h"

namespace zelkra::catalog {

// "uniq_" label "_" properties joined by "_": uniq_Person_first_last (uniq_Person_ for none).
std::string default_constraint_name(std::string_view label,
                                    std::span<const std::string> properties);
// "idx_" label "_" properties joined by "_": idx_Doc_a_b.
std::string default_index_name(std::string_view label, std::span<const std::string> properties);

// The first index of the list with that name.
const IndexDef* find_index_by_name(std::span<const IndexDef> indexes, std::string_view name);

// The first property definition of the label named like the first of `properties` (which the
// caller never passes empty); none without a label definition or properties.
const PropertyDef* find_first_property_def(const LabelDef* label,
                                           std::span<const std::string> properties);

// Throws CoreError::Schema, tested in this order on the bytes of the name:
//   ""                             "property name must be non-empty"
//   starts with "__"               "property name '{}' uses the reserved '__' prefix"
//   starts with "prop_"            "property name '{}' uses the reserved 'prop_' prefix"
//   "lsn", "tombstone", "node_id"  "property name '{}' collides with an engine-managed column"
void validate_property_name(std::string_view name);

}  // namespace zelkra::catalog
