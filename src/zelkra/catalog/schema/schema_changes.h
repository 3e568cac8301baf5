// Schema edits and index definitions as the index and constraint commands make them: a
// declared property of a label is added or has its flags raised, and an index definition
// keeps its property names sorted by their bytes without repeats, so that two commands naming
// the same properties in another order or with repeats describe the same index.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "zelkra/catalog/schema/schema.h"

namespace zelkra::catalog {

// Declares `property` on `label` (the label definition is made when missing). An existing
// property keeps its type and nullability and only gains the flags: unique |= `unique`,
// indexed |= `indexed`. A new one is appended, nullable, after validate_property_name:
// its CoreError is thrown as StorageError::Core.
void upsert_label_property(std::map<std::string, LabelDef>& labels, std::string_view label,
                           std::string_view property, const DataType& data_type, bool unique,
                           bool indexed);

// An index definition with its property names sorted by bytes, repeats removed.
IndexDef make_index_def(std::string name, std::string label,
                        std::span<const std::string> properties);
// Whether `def` indexes `label` and its (normalised) property list equals `properties`
// sorted by bytes without repeats.
bool index_descriptor_matches(const IndexDef& def, std::string_view label,
                              std::span<const std::string> properties);

}  // namespace zelkra::catalog
