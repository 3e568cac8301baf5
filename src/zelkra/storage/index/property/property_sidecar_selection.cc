/*
 * Picks, from the descriptors of a node table, the side-car that can answer a lookup, without
 * opening any object. Single-property lookups test the flags and encoding of one descriptor, while
 * the composite lookup needs a match in each candidate table. Results are pointers into the
 * descriptors passed in, so those must outlive them and stay unmoved.
 */
#include "zelkra/storage/index/property/property_sidecar_selection.h"

#include <algorithm>

#include "zelkra/storage/index/property/sidecar_object_names.h"

namespace zelkra::storage {

const catalog::EqualityIndexDescriptor* equality_sidecar_for_value(
    const catalog::SstDescriptor& table, std::string_view property, const core::Value& value) {
  const auto& entries = table.equality_property_indices;
  const auto chosen = std::find_if(entries.begin(), entries.end(), [&](const auto& d) {
    return d.property == property && d.mixed_type_complete;
  });
  // The search ends at the first entry complete for mixed types. If that one fails a check below,
  // the answer is null even when a later entry would pass.
  if (chosen == entries.end()) return nullptr;
  using Kind = core::Value::Kind;
  const Kind kind = value.kind();
  if ((kind == Kind::I64 || kind == Kind::F64) && !chosen->numeric_complete) return nullptr;
  if ((kind == Kind::Date || kind == Kind::DateTime) && !chosen->temporal_complete) return nullptr;
  // The key is built here just to learn whether one exists: a Bool has none under a text-only
  // encoding, so that side-car is refused.
  return sidecar_probe_key(*chosen, value) ? &*chosen : nullptr;
}

std::optional<std::string> sidecar_probe_key(const catalog::EqualityIndexDescriptor& sidecar,
                                             const core::Value& value) {
  using Kind = core::Value::Kind;
  const Kind kind = value.kind();
  if (sidecar.key_encoding == catalog::EqualityKeyEncoding::ScalarV1) {
    const bool scalar = kind == Kind::Bool || kind == Kind::I64 || kind == Kind::F64 ||
                        kind == Kind::Str || kind == Kind::Date || kind == Kind::DateTime;
    if (!scalar) return std::nullopt;
    return value.index_key();
  }
  if (const auto* text = value.get_if<std::string>()) return *text;
  return std::nullopt;
}

TextLookupSidecar find_equality_index(const catalog::SstDescriptor& table, std::string_view label,
                                      std::string_view property, bool unique_allowed) {
  TextLookupSidecar found;
  if (unique_allowed) {
    // A table written for the label answers with its unique side-car of the property; a
    // flushed table holds one unique side-car per (label, property), named for its label.
    const bool table_of_label = !table.scope.empty() && table.scope == label;
    for (const auto& d : table.unique_property_indices) {
      if (d.property == property &&
          (table_of_label || (!label.empty() && unique_sidecar_covers(d, label, property)))) {
        found.unique = &d;
        // Returning here leaves equality null, so at most one of the two pointers is set.
        return found;
      }
    }
  }
  for (const auto& d : table.equality_property_indices) {
    if (d.property == property && d.mixed_type_complete) {
      found.equality = &d;
      return found;
    }
  }
  return found;
}

std::optional<std::vector<const catalog::CompositeEqualityIndexDescriptor*>>
select_composite_sidecars(std::span<const catalog::SstDescriptor> tables,
                          std::span<const size_t> candidates,
                          std::span<const std::string> properties) {
  std::vector<const catalog::CompositeEqualityIndexDescriptor*> chosen;
  chosen.reserve(candidates.size());
  // With no candidates the loop is skipped and an empty list is returned, which differs from none:
  // it counts as covered.
  for (const size_t position : candidates) {
    if (position >= tables.size()) return std::nullopt;
    const catalog::CompositeEqualityIndexDescriptor* found = nullptr;
    for (const auto& d : tables[position].composite_equality_indices) {
      // The four-iterator form of std::equal also compares lengths, so (city) does not match
      // (city, zip). An empty path marks a descriptor that has no object to read.
      if (d.mixed_type_complete && !d.path.empty() &&
          std::equal(d.properties.begin(), d.properties.end(), properties.begin(),
                     properties.end())) {
        found = &d;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    chosen.push_back(found);
  }
  return chosen;
}

}  // namespace zelkra::storage
