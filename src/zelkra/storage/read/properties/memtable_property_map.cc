// What the memtable view (committed memtable and staged overlay) holds of property values: the
// index-key map of one (label, property), the composite-key matches of a tuple, and the
// property names it knows.
#include <algorithm>
#include <set>
#include <string>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/memtable/memtable_committed_nodes.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/read/labels/label_memtable_entries.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/record/composite_key.h"

namespace zelkra::storage {
namespace {

// Calls `visit(id, record)` for the newest version of every node of the memtable view, in id
// order, unless that version is a tombstone. Throws the decoding StorageError.
template <class Visit>
void for_each_memtable_node(const SnapshotState& snapshot, std::string_view label, Visit&& visit) {
  // With a label, only the entries that may be of it are decoded.
  std::optional<LabelMemtableEntries> walk;
  if (!label.empty()) walk.emplace(snapshot, std::string(label));
  MemtableCursor cursor = snapshot.memtable_cursor();
  while (std::optional<MemtableItem> item = walk ? walk->next() : cursor.next()) {
    const MemtableEntry& entry = *item->second;
    if (entry.is_tombstone()) continue;
    const core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry.payload);
    if (!label.empty() && !label_ids_contain(record.labels, snapshot.label_dict(), label)) {
      continue;
    }
    visit(item->first->as_node()->id, record);
  }
}

}  // namespace

std::shared_ptr<const ValueClaims> memtable_property_map(const SnapshotState& snapshot,
                                                         std::string_view label,
                                                         std::string_view property) {
  LabelProperty pair{std::string(label), std::string(property)};
  // A captured claimant map exists only when no node write is staged: the committed rows are
  // then the whole memtable view of nodes.
  if (snapshot.memtable_index() && snapshot.claimant_map()) {
    const MemtableCommittedNodes source(snapshot.memtable_view(), snapshot.label_dict().names());
    return snapshot.claimant_map()->claims_for(pair, source, snapshot.memtable_index()->stats());
  }
  auto built = std::make_shared<ValueClaims>();
  for_each_memtable_node(snapshot, label,
                         [&](const core::NodeId& id, const core::NodeWriteRecord& record) {
                           const auto it = record.properties.find(pair.property);
                           if (it == record.properties.end()) return;
                           if (auto key = it->second.index_key()) built->add(*key, id);
                         });
  return built;
}

std::vector<core::NodeId> memtable_tuple_matches(const SnapshotState& snapshot,
                                                 std::string_view label,
                                                 std::span<const std::string> properties,
                                                 std::string_view key) {
  std::vector<core::NodeId> matches;
  std::vector<const core::Value*> values(properties.size());
  for_each_memtable_node(snapshot, label,
                         [&](const core::NodeId& id, const core::NodeWriteRecord& record) {
                           for (size_t i = 0; i < properties.size(); ++i) {
                             const auto it = record.properties.find(properties[i]);
                             if (it == record.properties.end()) return;
                             values[i] = &it->second;
                           }
                           const std::optional<std::string> found = composite_key(values);
                           if (found && *found == key) matches.push_back(id);
                         });
  return matches;
}

std::vector<std::string> property_keys(const SnapshotState& snapshot) {
  static constexpr std::string_view kColumnPrefix = "prop_";
  std::set<std::string> names;
  const catalog::Manifest& manifest = snapshot.manifest();
  for (const std::string& label : LabelScanReader(snapshot).names()) {
    const auto def = manifest.schema.labels.find(label);
    if (def != manifest.schema.labels.end()) {
      for (const catalog::PropertyDef& p : def->second.properties) names.insert(p.name);
    }
  }
  // Every property a node table records, with or without bounds: its typed columns and the
  // properties its per-label statistics saw (a flushed table is scoped to no single label).
  for (const catalog::SstDescriptor& sst : manifest.ssts) {
    if (sst.kind != catalog::SstKind::Nodes) continue;
    for (const catalog::PropertyColumnStats& stats : sst.property_stats) {
      std::string_view name = stats.name;
      // A column name is the prefix and the property's name; the bare prefix names nothing.
      if (name.size() > kColumnPrefix.size() && name.starts_with(kColumnPrefix)) {
        name.remove_prefix(kColumnPrefix.size());
      }
      names.emplace(name);
    }
    for (const catalog::PerLabelPropertyStat& stats : sst.per_label_property_stats) {
      names.insert(stats.property);
    }
  }
  for_each_memtable_node(snapshot, "", [&](const core::NodeId&, const core::NodeWriteRecord& r) {
    for (const auto& [name, value] : r.properties) names.insert(name);
  });
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace zelkra::storage
