// Property side-cars of node tables written straight into a store, in the layouts the flush
// writes: legacy whole objects ("bincode_v0") and paged indexes ("paged_v1": Equality postings
// as external arrays of NodeIds, Unique values inline), with the descriptors that name them.
// For the tests of the property lookups.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelkra/catalog/tables/sidecar_descriptors.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/index/property/legacy_property_sidecar.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"

namespace zelkra::storage::testing {

inline std::string id_bytes(const std::vector<core::NodeId>& ids) {
  std::string bytes;
  for (const core::NodeId& id : ids) {
    bytes.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  }
  return bytes;
}

// A paged Equality index of `postings` (keys ascending, as the map keeps them).
inline std::string paged_equality_object(const LegacyEqualityMap& postings) {
  SpooledPagedIndexWriter writer(PagedIndexKind::Equality);
  for (const auto& [key, ids] : postings) writer.push_external(key, id_bytes(ids));
  SpooledPagedIndex index = std::move(writer).finish();
  return testing_paged::object_bytes(index);
}

inline std::string paged_unique_object(const LegacyUniqueMap& ids) {
  SpooledPagedIndexWriter writer(PagedIndexKind::Unique);
  for (const auto& [key, id] : ids) writer.push(key, id_bytes({id}));
  SpooledPagedIndex index = std::move(writer).finish();
  return testing_paged::object_bytes(index);
}

// Uploads `body` under `relative` (below the namespace root); returns its size.
inline uint64_t put_sidecar_object(const StoreHandle& store, const std::string& relative,
                                   const std::string& body) {
  put_object(store, relative, body);
  return body.size();
}

// An equality side-car of `property` in the given main format, optionally with a separate paged
// object ("{relative}.paged"); the flags as given.
struct EqualitySidecarLayout {
  std::string property;
  std::string relative;  // main object, below the namespace root
  catalog::SidecarFormat format = catalog::SidecarFormat::PagedV1;
  bool separate_paged = false;
  catalog::EqualityKeyEncoding encoding = catalog::EqualityKeyEncoding::ScalarV1;
  bool mixed_type_complete = true;
  bool numeric_complete = true;
};

inline catalog::EqualityIndexDescriptor put_equality_sidecar(const StoreHandle& store,
                                                             const EqualitySidecarLayout& layout,
                                                             const LegacyEqualityMap& postings) {
  catalog::EqualityIndexDescriptor d;
  d.property = layout.property;
  d.path = layout.relative;
  d.distinct_values = postings.size();
  d.key_encoding = layout.encoding;
  d.mixed_type_complete = layout.mixed_type_complete;
  d.numeric_complete = layout.numeric_complete;
  d.format = layout.format;
  d.size_bytes = put_sidecar_object(store, layout.relative,
                                    layout.format == catalog::SidecarFormat::PagedV1
                                        ? paged_equality_object(postings)
                                        : encode_legacy_equality_sidecar(postings));
  if (layout.separate_paged) {
    catalog::PagedPropertyIndexDescriptor paged;
    paged.path = layout.relative + ".paged";
    paged.size_bytes = put_sidecar_object(store, paged.path, paged_equality_object(postings));
    d.paged = paged;
  }
  return d;
}

inline catalog::UniquePropertyIndexDescriptor put_unique_sidecar(
    const StoreHandle& store, const std::string& property, const std::string& relative,
    catalog::SidecarFormat format, bool separate_paged, const LegacyUniqueMap& ids) {
  catalog::UniquePropertyIndexDescriptor d;
  d.property = property;
  d.path = relative;
  d.entry_count = ids.size();
  d.format = format;
  d.size_bytes = put_sidecar_object(store, relative,
                                    format == catalog::SidecarFormat::PagedV1
                                        ? paged_unique_object(ids)
                                        : encode_legacy_unique_sidecar(ids));
  if (separate_paged) {
    catalog::PagedPropertyIndexDescriptor paged;
    paged.path = relative + ".paged";
    paged.size_bytes = put_sidecar_object(store, paged.path, paged_unique_object(ids));
    d.paged = paged;
  }
  return d;
}

// A composite side-car over `properties`: a paged Equality index keyed by composite_key.
inline catalog::CompositeEqualityIndexDescriptor put_composite_sidecar(
    const StoreHandle& store, std::vector<std::string> properties, const std::string& relative,
    const LegacyEqualityMap& postings) {
  catalog::CompositeEqualityIndexDescriptor d;
  d.properties = std::move(properties);
  d.path = relative;
  d.distinct_values = postings.size();
  d.mixed_type_complete = true;
  d.format = catalog::SidecarFormat::PagedV1;
  d.size_bytes = put_sidecar_object(store, relative, paged_equality_object(postings));
  return d;
}

}  // namespace zelkra::storage::testing
