// PropertyReader: finding the nodes of one snapshot by property value: the transactional
// lookups of the writer's unique index, the memtable's property maps, the indexed ids of one
// value or a tuple of values through the node tables' side-cars, text lookups, the ordered
// text scan, and the small reads of the search paths. It holds the snapshot's state by
// reference; the lookups themselves are the functions of property_lookups.h,
// property_text_lookup.h and ordered_string_scan.h, which it calls inline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/read/properties/ordered_string_scan.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/properties/property_text_lookup.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {

class PropertyReader {
 public:
  explicit PropertyReader(const SnapshotState& state) : state_(state) {}

  // property_lookups.h
  std::optional<std::vector<core::NodeId>> transactional_property_lookup(
      std::string_view label, std::string_view property, const core::Value& value) const {
    return storage::transactional_property_lookup(state_, label, property, value);
  }
  std::optional<std::vector<core::NodeId>> transactional_tuple_lookup(
      std::string_view label, std::span<const std::string> properties,
      std::span<const core::Value> values) const {
    return storage::transactional_tuple_lookup(state_, label, properties, values);
  }
  std::shared_ptr<const ValueClaims> memtable_property_map(std::string_view label,
                                                           std::string_view property) const {
    return storage::memtable_property_map(state_, label, property);
  }
  IndexedIds indexed_node_ids_by_property_value(const IndexedIdsOptions& options,
                                                std::string_view label, std::string_view property,
                                                const core::Value& value) const {
    return storage::indexed_node_ids_by_property_value(state_, options, label, property, value);
  }
  std::optional<std::vector<core::NodeId>> indexed_node_ids_by_property_tuple(
      std::string_view label, std::span<const std::string> properties,
      std::span<const core::Value> values) const {
    return storage::indexed_node_ids_by_property_tuple(state_, label, properties, values);
  }
  std::optional<std::vector<std::vector<NodeRecord>>> batch_lookup_nodes_by_property_values(
      std::string_view label, std::string_view property,
      std::span<const core::Value> values) const {
    return storage::batch_lookup_nodes_by_property_values(state_, label, property, values);
  }
  std::vector<std::string> property_keys() const { return storage::property_keys(state_); }

  // property_text_lookup.h
  std::optional<NodeRecord> lookup_node_by_property(std::string_view label,
                                                    std::string_view property,
                                                    const std::string& text) const {
    return storage::lookup_node_by_property(state_, label, property, text);
  }
  std::vector<NodeRecord> lookup_nodes_by_property(std::string_view label,
                                                   std::string_view property,
                                                   const std::string& text) const {
    return storage::lookup_nodes_by_property(state_, label, property, text);
  }
  std::vector<std::optional<NodeRecord>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property, std::span<const std::string> texts) const {
    return storage::batch_lookup_nodes_by_property(state_, label, property, texts);
  }
  std::vector<std::vector<NodeRecord>> batch_lookup_nodes_by_property_multi(
      std::string_view label, std::string_view property, std::span<const std::string> texts,
      const std::vector<std::string>* only = nullptr) const {
    return storage::batch_lookup_nodes_by_property_multi(state_, label, property, texts, only);
  }
  std::vector<NodeRecord> lookup_nodes_by_property_any_label(std::string_view property,
                                                             const std::string& text) const {
    return storage::lookup_nodes_by_property_any_label(state_, property, text);
  }

  // ordered_string_scan.h
  std::optional<std::vector<core::NodeId>> ordered_node_ids_by_string_property(
      std::string_view label, std::string_view property, uint64_t limit) const {
    return storage::ordered_node_ids_by_string_property(state_, label, property, limit);
  }

  // ---- search support (support_reads.cc) ----

  // Per memtable node (committed, then staged), the newest version's vector under `property`
  // when it carries `label` (int8 vectors expanded by their scale), else none; ascending ids.
  std::vector<std::pair<core::NodeId, std::optional<std::vector<float>>>>
  memtable_vector_candidates(std::string_view label, std::string_view property) const;
  // Whether the index tables of `index_name` (kind VectorGraph or TextIndex) may miss nodes
  // written after them. Reads descriptors only.
  bool legacy_index_is_stale(std::string_view index_name, catalog::SstKind kind) const;

 private:
  const SnapshotState& state_;
};

}  // namespace zelkra::storage
