// Which property side-car of a node table may answer a lookup. A side-car answer says which
// rows of one table held a value when the table was written; the readers merge the answers of
// every table of the label and confirm them against the nodes.
//
// Coverage: the side-cars of a label answer only when every candidate table has one for the
// value; a single table without one sends the lookup to its other road (an empty list of
// candidates is covered).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

// The equality side-car of `table` for `property` = `value`: the first entry of the property
// that is complete for mixed types, when it also admits the value (a probe key in its key
// encoding: "scalar_v1" Bool, I64, F64, Str, Date and DateTime with an index key, "string_v0"
// Str alone; an I64 or F64 needs numeric_complete, a Date or DateTime temporal_complete). Later
// entries are not tried.
const catalog::EqualityIndexDescriptor* equality_sidecar_for_value(
    const catalog::SstDescriptor& table, std::string_view property, const core::Value& value);

// The probe key of `value` in `sidecar`'s key encoding, or none: the equality key
// (Value::index_key) for "scalar_v1", the text itself for "string_v0".
std::optional<std::string> sidecar_probe_key(const catalog::EqualityIndexDescriptor& sidecar,
                                             const core::Value& value);

// The side-car of a text lookup of (label, property) in one table: the table's first unique
// side-car of the property when the table was written for `label` (a non-empty scope equal to
// it) or the side-car is the one a flush wrote for `label` (unique_sidecar_covers), else its first
// equality side-car of the property complete for mixed types (a text always has a probe key), else
// none. The text lookups across labels use `unique_allowed` false.
struct TextLookupSidecar {
  const catalog::UniquePropertyIndexDescriptor* unique = nullptr;
  const catalog::EqualityIndexDescriptor* equality = nullptr;
  bool found() const { return unique != nullptr || equality != nullptr; }
};
TextLookupSidecar find_equality_index(const catalog::SstDescriptor& table, std::string_view label,
                                      std::string_view property, bool unique_allowed = true);

// Per candidate table, in order, the first composite side-car over exactly `properties` (same
// names in the same order) that is complete for mixed types and has a path; none as soon as one
// candidate has none. Positions beyond `tables` have none.
std::optional<std::vector<const catalog::CompositeEqualityIndexDescriptor*>>
select_composite_sidecars(std::span<const catalog::SstDescriptor> tables,
                          std::span<const size_t> candidates,
                          std::span<const std::string> properties);

}  // namespace zelkra::storage
