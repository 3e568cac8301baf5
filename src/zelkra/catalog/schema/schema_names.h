// Name rules of the schema: default names of constraints and indexes and the lookups that schema
// commands use to find an existing index or property definition. The validation of property
// names lives in schema.h, beside the reader that applies it.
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

}  // namespace zelkra::catalog
