// Small reads that procedures and the search paths use: the label of a node for the schema
// views, the vectors of recently written nodes for filtered vector search, and whether a stored
// index may miss nodes written after it.
#include <map>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/read/properties/property_reader.h"

namespace zelkra::storage {
namespace {

// Both ends are inclusive, so ranges that only touch, such as a..c and c..f, meet.
bool key_ranges_meet(const catalog::SstDescriptor& a, const catalog::SstDescriptor& b) {
  // A range whose min lies above its max says nothing usable about its keys, so it counts as
  // meeting everything and the caller leans towards stale.
  if (a.min_key > a.max_key || b.min_key > b.max_key) return true;
  return !(a.min_key > b.max_key) && !(b.min_key > a.max_key);
}

// The vector a node version offers for `property`, or none.
std::optional<std::vector<float>> vector_of(const core::PropertyMap& properties,
                                            std::string_view property) {
  const auto it = properties.find(std::string(property));
  if (it == properties.end()) return std::nullopt;
  if (const auto* floats = it->second.get_if<std::vector<float>>()) return *floats;
  // Quantized vectors are expanded to floats, code times scale: code -4 at scale 0.5 becomes -2.0.
  if (const auto* codes = it->second.get_if<core::VecI8>()) {
    std::vector<float> out;
    out.reserve(codes->codes.size());
    for (const int8_t code : codes->codes) out.push_back(static_cast<float>(code) * codes->scale);
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Folds the memtable's node entries to one decision per node, in ascending id order. A node whose
// newest version is deleted, lacks the label or holds no vector stays in the answer with none,
// which differs from a node the memtable doesn't have.
std::vector<std::pair<core::NodeId, std::optional<std::vector<float>>>>
PropertyReader::memtable_vector_candidates(std::string_view label,
                                           std::string_view property) const {
  // The newest version of each node: (LSN, vector or none).
  std::map<core::NodeId, std::pair<uint64_t, std::optional<std::vector<float>>>> decided;
  MemtableCursor cursor = state_.memtable_cursor();
  while (std::optional<MemtableItem> item = cursor.next()) {
    const MemKey::Node* key = item->first->as_node();
    if (!key) continue;
    const MemtableEntry& entry = *item->second;
    std::optional<std::vector<float>> vector;
    if (!entry.is_tombstone()) {
      const core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry.payload);
      if (label_ids_contain(record.labels, state_.label_dict(), label)) {
        vector = vector_of(record.properties, property);
      }
    }
    // The vector is copied here, not moved, because the next line still needs it when the node was
    // already present.
    auto [it, inserted] = decided.try_emplace(key->id, entry.lsn, vector);
    // The greatest LSN wins whatever order the cursor yields: a vector at LSN 7 and a tombstone at
    // LSN 9 end as none.
    if (!inserted && entry.lsn > it->second.first) it->second = {entry.lsn, std::move(vector)};
  }
  std::vector<std::pair<core::NodeId, std::optional<std::vector<float>>>> out;
  out.reserve(decided.size());
  for (auto& [id, version] : decided) out.emplace_back(id, std::move(version.second));
  return out;
}

bool PropertyReader::legacy_index_is_stale(std::string_view index_name,
                                           catalog::SstKind kind) const {
  const std::vector<catalog::SstDescriptor>& ssts = state_.manifest().ssts;
  auto is_node_table = [](const catalog::SstDescriptor& s) {
    return s.kind == catalog::SstKind::Nodes;
  };
  const SstGroup* group = state_.manifest_state().sst_index->lookup(kind, index_name);
  // With no index table at all, a single node table is enough to make the index stale.
  if (group == nullptr || group->positions.empty()) {
    return std::any_of(ssts.begin(), ssts.end(), is_node_table);
  }
  // Stays empty when the manifest has no index of that name; any node table above the floor then
  // means stale.
  std::optional<std::string> label;
  if (kind == catalog::SstKind::VectorGraph) {
    for (const auto& index : state_.manifest().vector_indexes) {
      if (index.name == index_name) label = index.label;
    }
  } else {
    for (const auto& index : state_.manifest().text_indexes) {
      if (index.name == index_name) label = index.label;
    }
  }
  // The group isn't empty here, so the floor ends as the lowest max_lsn among the index's tables.
  uint64_t floor = UINT64_MAX;
  for (const size_t position : group->positions)
    floor = std::min(floor, state_.sst_at(position).max_lsn);
  const std::optional<uint32_t> label_id = label ? state_.label_dict().id_of(*label) : std::nullopt;
  for (const catalog::SstDescriptor& node_table : ssts) {
    if (!is_node_table(node_table) || node_table.max_lsn <= floor) continue;
    if (!label || node_table.scope == *label) return true;
    if (node_table.scope.empty()) {
      // A table without a scope may mix labels; without per-label counts the label can't be ruled
      // out.
      const auto& index = node_table.label_index;
      if (!index || index->per_label_counts.empty()) return true;
      for (const auto& [id, count] : index->per_label_counts) {
        if (label_id && id == *label_id && count > 0) return true;
      }
    }
    // Even a table not shown to hold the label counts when its keys meet those of an older index
    // table. With index tables at LSN 10 and 20, a node table at 15 passes the floor of 10 and is
    // compared with the first alone.
    for (const size_t position : group->positions) {
      const catalog::SstDescriptor& index_table = state_.sst_at(position);
      if (index_table.max_lsn < node_table.max_lsn && key_ranges_meet(node_table, index_table)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace zelkra::storage
