// The edge reads of a snapshot: lookups of one node's edges and edge-type scans.
#include <optional>
#include <utility>

#include "zelkra/core/json/write_records.h"
#include "zelkra/core/profile_registry.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/table_reads_guard.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::storage {
namespace {

// The record of a memtable edge version; none for a tombstone.
std::optional<EdgeRecord> memtable_edge_record(std::string_view edge_type, const MemKey::Edge& key,
                                               const MemtableEntry& entry) {
  if (entry.is_tombstone()) return std::nullopt;
  core::EdgeWriteRecord record = core::EdgeWriteRecord::from_json(*entry.payload);
  return EdgeRecord{std::string(edge_type), key.src, key.dst, std::move(record.properties),
                    entry.lsn};
}

std::vector<EdgeRecord> collect_live(VersionMap<core::NodeId, EdgeRecord>& versions) {
  std::vector<EdgeRecord> records;
  versions.for_each_live(
      [&](const core::NodeId&, EdgeRecord& record) { records.push_back(std::move(record)); });
  return records;
}

}  // namespace

std::vector<EdgeRecord> Snapshot::edge_lookup(std::string_view edge_type, core::NodeId node,
                                              EdgeDirection direction) const {
  // The adjacency (CSR) road takes over here when ZELKRA_ADJACENCY is on and the snapshot
  // carries an adjacency cache; until that cache exists every lookup goes through the tables.
  return edge_lookup_via_sst(edge_type, node, direction);
}

std::vector<EdgeRecord> Snapshot::edge_lookup_via_sst(std::string_view edge_type, core::NodeId node,
                                                      EdgeDirection direction) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::edge_lookup_via_sst");
  const bool incoming = direction == EdgeDirection::Incoming;
  if (!incoming && !staged_) return committed_out_edges(edge_type, node);
  // Keyed by the partner: dst for outgoing, src for incoming.
  VersionMap<core::NodeId, EdgeRecord> versions;
  std::unique_ptr<MemtableEdgeIter> items = memtable_edges_iter(edge_type, node, incoming);
  while (std::optional<MemtableItem> item = items->next()) {
    const MemKey::Edge* key = item->first->as_edge();
    if (!key || key->edge_type != edge_type || (incoming ? key->dst : key->src) != node) continue;
    versions.offer(incoming ? key->src : key->dst, item->second->lsn,
                   memtable_edge_record(edge_type, *key, *item->second));
  }
  // Table road: the EdgesFwd (outgoing) or EdgesInv (incoming) tables of the type that may
  // hold the node, in SstIndex::ssts_for_id order, each behind its bloom screen.
  const catalog::SstKind kind = incoming ? catalog::SstKind::EdgesInv : catalog::SstKind::EdgesFwd;
  require_no_table_reads(
      "edge lookup", manifest_state_->sst_index->ssts_for_id(kind, edge_type, node.bytes).size());
  return collect_live(versions);
}

// The committed memtable alone holds one version per key, and a node's outgoing edges of one
// type are adjacent in key order, ascending by target: one descent, then a walk.
std::vector<EdgeRecord> Snapshot::committed_out_edges(std::string_view edge_type,
                                                      core::NodeId node) const {
  std::vector<EdgeRecord> records;
  const MemtableMap::Map& map = memtable_->map();
  const std::string name(edge_type);
  for (auto it = map.lower_bound(MemKey::edge_probe(name, node, core::NodeId{})); it != map.end();
       ++it) {
    const MemKey::Edge* key = it->first.as_edge();
    if (!key || key->edge_type != edge_type || key->src != node) break;
    if (std::optional<EdgeRecord> record = memtable_edge_record(edge_type, *key, it->second)) {
      records.push_back(std::move(*record));
    }
  }
  require_no_table_reads(
      "edge lookup",
      manifest_state_->sst_index->ssts_for_id(catalog::SstKind::EdgesFwd, edge_type, node.bytes)
          .size());
  return records;
}

std::vector<EdgeRecord> Snapshot::scan_edge_type(std::string_view edge_type) const {
  VersionMap<std::pair<core::NodeId, core::NodeId>, EdgeRecord> versions;
  for (const MemtableMap* part : {memtable_.get(), staged_.get()}) {
    if (!part) continue;
    MemtableRange range = memtable_range_for_name(*part, edge_type);
    while (std::optional<MemtableItem> item = range.next()) {
      const MemKey::Edge* key = item->first->as_edge();
      if (!key || key->edge_type != edge_type) continue;
      versions.offer({key->src, key->dst}, item->second->lsn,
                     memtable_edge_record(edge_type, *key, *item->second));
    }
  }
  // Table road: every EdgesFwd table of the type (SstIndex::lookup), fetched whole and
  // decoded, merged after the memtable in the group's order.
  const SstGroup* group = manifest_state_->sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  require_no_table_reads("edge-type scan", group ? group->positions.size() : 0);

  std::vector<EdgeRecord> records;
  versions.for_each_live(
      [&](const auto&, EdgeRecord& record) { records.push_back(std::move(record)); });
  return records;
}

}  // namespace zelkra::storage
