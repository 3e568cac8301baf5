// Edge reads through the compressed adjacency: one node's edges (lookup), its
// sorted partners (sorted_partners, for the leapfrog join) and the edge fetch of one expansion
// step (expand). The adjacency holds the edge tables of one manifest version; the
// memtable and the staged overlay are merged at every read, so one adjacency serves every
// snapshot of its version.
#include "zelkra/storage/read/adjacency/adjacency_reader.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/manifest/sst_index.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/read/adjacency/adjacency_build.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/edges/edge_records.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/version_merge.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

namespace zelkra::storage {
namespace {

// The partner set's record: the partner itself when live.
using PartnerVersions = VersionMap<core::NodeId, core::NodeId>;

EdgeRecord topology_record(std::string_view edge_type, core::NodeId node, core::NodeId partner,
                           bool incoming, uint64_t lsn) {
  return EdgeRecord{
      std::string(edge_type), incoming ? partner : node, incoming ? node : partner, {}, lsn};
}

catalog::SstKind table_kind(EdgeDirection direction) {
  return direction == EdgeDirection::Incoming ? catalog::SstKind::EdgesInv
                                              : catalog::SstKind::EdgesFwd;
}

// A node's versions in the memtable and the staged overlay (payloads not decoded).
PartnerVersions memtable_partners(const SnapshotState& state, std::string_view edge_type,
                                  core::NodeId node, EdgeDirection direction) {
  const bool incoming = direction == EdgeDirection::Incoming;
  PartnerVersions versions;
  std::unique_ptr<MemtableEdgeIter> items = state.memtable_edges_iter(edge_type, node, incoming);
  while (std::optional<MemtableItem> item = items->next()) {
    const MemKey::Edge* key = item->first->as_edge();
    if (!key || key->edge_type != edge_type || (incoming ? key->dst : key->src) != node) continue;
    const core::NodeId partner = incoming ? key->src : key->dst;
    versions.offer(partner, item->second->lsn,
                   item->second->is_tombstone() ? std::nullopt : std::optional(partner));
  }
  return versions;
}

// One stored table's edges of a node, when it holds the node.
void offer_stored(PartnerVersions& versions, std::optional<sst::edges::KeyEdgeRows> rows) {
  if (!rows) return;
  if (rows->lsns.size() != rows->partners.size() ||
      rows->tombstones.size() != rows->partners.size()) {
    throw core::StorageError::invariant("edge metadata rows disagree in length");
  }
  for (size_t j = 0; j < rows->partners.size(); ++j) {
    const core::NodeId& partner = rows->partners[j];
    versions.offer(partner, rows->lsns[j],
                   rows->tombstones[j] ? std::nullopt : std::optional(partner));
  }
}

// The live partners of a node that the memtable and the overlay do not touch, when at most one
// of its tables holds it and that table's partners ascend strictly (as written): each partner is
// then its only version, so no merge is needed and, without a tombstone, the decoded list is the
// answer itself. None when the rows need the merge (or its checks).
std::optional<std::vector<core::NodeId>> unmerged_partners(
    std::span<std::optional<sst::edges::KeyEdgeRows>> stored) {
  sst::edges::KeyEdgeRows* only = nullptr;
  for (std::optional<sst::edges::KeyEdgeRows>& rows : stored) {
    if (!rows) continue;
    if (only != nullptr) return std::nullopt;
    only = &*rows;
  }
  if (only == nullptr) return std::vector<core::NodeId>();
  const std::vector<core::NodeId>& partners = only->partners;
  if (only->lsns.size() != partners.size() || only->tombstones.size() != partners.size()) {
    return std::nullopt;
  }
  for (size_t j = 1; j < partners.size(); ++j) {
    if (!(partners[j - 1] < partners[j])) return std::nullopt;
  }
  const std::vector<uint8_t>& tombstones = only->tombstones;
  if (std::all_of(tombstones.begin(), tombstones.end(), [](uint8_t t) { return t == 0; })) {
    return std::move(only->partners);
  }
  std::vector<core::NodeId> live;
  live.reserve(partners.size());
  for (size_t j = 0; j < partners.size(); ++j) {
    if (tombstones[j] == 0) live.push_back(partners[j]);
  }
  return live;
}

std::vector<core::NodeId> live_partners(PartnerVersions& versions) {
  std::vector<core::NodeId> partners;
  partners.reserve(4);
  versions.for_each_live(
      [&](const core::NodeId&, core::NodeId& partner) { partners.push_back(partner); });
  return partners;
}

}  // namespace

std::vector<EdgeRecord> AdjacencyReader::lookup(const std::shared_ptr<AdjacencyCache>& cache,
                                                std::string_view edge_type, core::NodeId node,
                                                EdgeDirection direction) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::edge_lookup_via_csr");
  if (!cache) return EdgeReader(state_).lookup_via_sst(edge_type, node, direction);
  std::shared_ptr<const Csr> csr;
  {
    std::optional<core::ProfileScope> build_scope =
        core::ProfileScope::start_if_enabled("AdjacencyCache::get_or_build");
    csr = adjacency_get_or_build(*cache, adjacency_key_of(state_, edge_type, direction),
                                 AdjacencyBuildInputs::of(state_));
  }
  if (!csr) return EdgeReader(state_).lookup_via_sst(edge_type, node, direction);
  const bool incoming = direction == EdgeDirection::Incoming;
  VersionMap<core::NodeId, EdgeRecord> versions;
  std::unique_ptr<MemtableEdgeIter> items = state_.memtable_edges_iter(edge_type, node, incoming);
  while (std::optional<MemtableItem> item = items->next()) {
    const MemKey::Edge* key = item->first->as_edge();
    if (!key || key->edge_type != edge_type || (incoming ? key->dst : key->src) != node) continue;
    versions.offer(incoming ? key->src : key->dst, item->second->lsn,
                   memtable_edge_record(edge_type, *key, *item->second));
  }
  // Offered after the memtable, so a memtable version wins a tie of LSNs.
  if (const std::optional<CsrPartnerView> view = csr->find_node(node)) {
    for (size_t j = 0; j < view->partners.size(); ++j) {
      std::optional<EdgeRecord> record;
      if (!view->tombstones[j]) {
        record = topology_record(edge_type, node, view->partners[j], incoming, view->lsns[j]);
      }
      versions.offer(view->partners[j], view->lsns[j], std::move(record));
    }
  }
  return collect_live_edges(versions);
}

std::vector<core::NodeId> AdjacencyReader::sorted_partners(std::string_view edge_type,
                                                           core::NodeId node,
                                                           EdgeDirection direction,
                                                           bool sst_only) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::sorted_partners");
  PartnerVersions versions = memtable_partners(state_, edge_type, node, direction);
  if (!sst_only && state_.adjacency_cache()) {
    const std::shared_ptr<const Csr> csr = adjacency_get_or_build(
        *state_.adjacency_cache(), adjacency_key_of(state_, edge_type, direction),
        AdjacencyBuildInputs::of(state_));
    if (csr) {
      if (const std::optional<CsrPartnerView> view = csr->find_node(node)) {
        for (size_t j = 0; j < view->partners.size(); ++j) {
          const core::NodeId& partner = view->partners[j];
          versions.offer(partner, view->lsns[j],
                         view->tombstones[j] ? std::nullopt : std::optional(partner));
        }
      }
      return live_partners(versions);
    }
    // Too large for an adjacency: the tables answer.
  }
  const catalog::SstKind kind = table_kind(direction);
  for (const size_t position :
       state_.manifest_state().sst_index->ssts_for_id(kind, edge_type, node.bytes)) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    if (!state_.bloom_may_contain(sst, node)) continue;
    const std::shared_ptr<const sst::edges::PagedEdgeReader> reader =
        EdgeReader(state_).paged_reader(state_.object_key(sst.path));
    offer_stored(versions, reader->edge_metadata(node));
  }
  return live_partners(versions);
}

std::vector<std::vector<core::NodeId>> AdjacencyReader::sorted_partners_many(
    std::string_view edge_type, std::span<const core::NodeId> nodes, EdgeDirection direction,
    bool sst_only) const {
  std::vector<std::vector<core::NodeId>> out(nodes.size());
  if (!sst_only && state_.adjacency_cache()) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      out[i] = sorted_partners(edge_type, nodes[i], direction, sst_only);
    }
    return out;
  }
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::sorted_partners_many");
  // Each node's tables in the order sorted_partners offers them, in one list: node i's are
  // places [first[i], first[i + 1]), and each table's keys by node and place.
  const catalog::SstKind kind = table_kind(direction);
  std::vector<size_t> positions;
  std::vector<size_t> first(nodes.size() + 1, 0);
  if (const SstGroup* group = state_.manifest_state().sst_index->lookup(kind, edge_type)) {
    positions.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      SstIndex::group_ssts_for_id(*group, nodes[i].bytes, positions);
      first[i + 1] = positions.size();
    }
  }
  std::vector<std::optional<sst::edges::KeyEdgeRows>> stored(positions.size());
  std::map<size_t, std::vector<std::pair<size_t, size_t>>> keys_of_table;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (size_t at = first[i]; at < first[i + 1]; ++at) {
      keys_of_table[positions[at]].emplace_back(i, at);
    }
  }
  std::vector<core::NodeId> keys;
  std::vector<size_t> kept;
  for (const auto& [position, slots] : keys_of_table) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    // The table's bloom side-car, found once for all of its keys.
    const std::shared_ptr<const sst::nodes::BloomFilter> bloom = state_.bloom_filter(sst);
    keys.clear();
    kept.clear();
    for (const auto& [i, at] : slots) {
      if (bloom != nullptr && !bloom->may_contain(nodes[i])) continue;
      keys.push_back(nodes[i]);
      kept.push_back(at);
    }
    if (keys.empty()) continue;
    const std::shared_ptr<const sst::edges::PagedEdgeReader> reader =
        EdgeReader(state_).paged_reader(state_.object_key(sst.path));
    std::vector<std::optional<sst::edges::KeyEdgeRows>> rows = reader->edge_metadata_many(keys);
    for (size_t j = 0; j < kept.size(); ++j) stored[kept[j]] = std::move(rows[j]);
  }
  // Without memtable or staged entries no node has versions there to merge.
  const bool overlay =
      !state_.memtable().empty() || (state_.staged() != nullptr && !state_.staged()->empty());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::span<std::optional<sst::edges::KeyEdgeRows>> own =
        std::span(stored).subspan(first[i], first[i + 1] - first[i]);
    PartnerVersions versions;
    if (overlay) versions = memtable_partners(state_, edge_type, nodes[i], direction);
    if (versions.empty()) {
      if (std::optional<std::vector<core::NodeId>> partners = unmerged_partners(own)) {
        out[i] = std::move(*partners);
        continue;
      }
    }
    for (std::optional<sst::edges::KeyEdgeRows>& rows : own)
      offer_stored(versions, std::move(rows));
    out[i] = live_partners(versions);
  }
  return out;
}

uint64_t PartnerTable::memory_bytes() const {
  return sizeof(PartnerTable) +
         sizeof(core::NodeId) * (nodes.capacity() + partners.capacity() + distinct.capacity()) +
         sizeof(uint64_t) * offsets.capacity();
}

namespace {

// Builds a partner table node by node, in ascending node order.
struct PartnerTableBuilder {
  PartnerTable table;

  // Closes the list of `node` begun since the last close; a node without partners is left out.
  void close(const core::NodeId& node) {
    if (table.partners.size() == table.offsets.back()) return;
    table.nodes.push_back(node);
    table.offsets.push_back(table.partners.size());
  }
  // One stored node's versions, ascending by partner, one per partner.
  void add_stored(const core::NodeId& node, std::span<const core::NodeId> partners,
                  std::span<const uint8_t> tombstones) {
    for (size_t j = 0; j < partners.size(); ++j) {
      if (tombstones.empty() || tombstones[j] == 0) table.partners.push_back(partners[j]);
    }
    close(node);
  }
};

// Unless ZELKRA_WHOLE_PARTNER_DECODE is exactly "0", a type's one table is decoded whole into
// its partner table's lists; else it is walked key by key into a builder. Read at every build.
bool whole_partner_decode_on() {
  const char* value = core::env_value("ZELKRA_WHOLE_PARTNER_DECODE");
  return value == nullptr || std::string_view(value) != "0";
}

// Every partner of the table once, ascending.
std::vector<core::NodeId> distinct_partners(const std::vector<core::NodeId>& partners) {
  std::vector<core::NodeId> out(partners);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  out.shrink_to_fit();
  return out;
}

}  // namespace

std::shared_ptr<const PartnerTable> AdjacencyReader::stored_partner_table(
    std::string_view edge_type, EdgeDirection direction, bool with_distinct) const {
  const AdjacencyBuildInputs inputs = AdjacencyBuildInputs::of(state_);
  PartnerTableBuilder out;
  if (state_.adjacency_cache()) {
    const std::shared_ptr<const Csr> csr = adjacency_get_or_build(
        *state_.adjacency_cache(), adjacency_key_of(state_, edge_type, direction), inputs);
    if (!csr) return nullptr;
    out.table.partners.reserve(csr->partners().size());
    const std::span<const core::NodeId> partners(csr->partners());
    const std::span<const uint8_t> tombstones(csr->tombstones());
    for (size_t i = 0; i < csr->node_ids().size(); ++i) {
      const uint32_t first = csr->offsets()[i];
      const uint32_t count = csr->offsets()[i + 1] - first;
      out.add_stored(csr->node_ids()[i], partners.subspan(first, count),
                     tombstones.subspan(first, count));
    }
    return std::make_shared<const PartnerTable>(std::move(out.table));
  }
  // Without an adjacency, a type's one table is decoded whole into the table's lists: each of
  // its pairs is its only version, when each key's partners ascend strictly (as written). What
  // the decode gives depends on the table alone, so it is kept under the table's path.
  if (const std::optional<std::string> path =
          single_edge_table_path(inputs, edge_type, direction)) {
    if (inputs.caches) {
      if (std::shared_ptr<const void> kept = inputs.caches->get_edge_stream(*path)) {
        core::profile::record(kKeptPartnerTableEvent, 0);
        auto table = std::static_pointer_cast<const PartnerTable>(kept);
        if (!with_distinct || table->has_distinct) return table;
        // Kept without its distinct partners: kept again with them.
        PartnerTable whole = *table;
        whole.distinct = distinct_partners(whole.partners);
        whole.has_distinct = true;
        table = std::make_shared<const PartnerTable>(std::move(whole));
        inputs.caches->insert_edge_stream(*path, table, table->memory_bytes());
        return table;
      }
    }
    const sst::edges::EdgeSstReader reader = open_edge_table(inputs, *path);
    if (reader.footer().edge_count > kCsrMaxEntries) return nullptr;
    bool ascending = true;
    if (whole_partner_decode_on()) {
      std::optional<sst::edges::KeyPartnerLists> lists = reader.key_partner_lists();
      ascending = lists.has_value();
      if (ascending) {
        core::profile::record(kWholePartnerDecodeEvent, 0);
        out.table.nodes = std::move(lists->keys);
        out.table.offsets = std::move(lists->offsets);
        out.table.partners = std::move(lists->partners);
      }
    } else {
      out.table.partners.reserve(reader.footer().edge_count);
      reader.for_each_key_partners([&](uint64_t, const core::NodeId& key,
                                       std::span<const core::NodeId> partners,
                                       std::span<const uint8_t> tombstones) {
        for (size_t j = 1; ascending && j < partners.size(); ++j) {
          ascending = partners[j - 1] < partners[j];
        }
        if (ascending) out.add_stored(key, partners, tombstones);
      });
    }
    if (ascending) {
      out.table.partners.shrink_to_fit();
      if (!inputs.caches) return std::make_shared<const PartnerTable>(std::move(out.table));
      if (with_distinct) {
        out.table.distinct = distinct_partners(out.table.partners);
        out.table.has_distinct = true;
      }
      auto table = std::make_shared<const PartnerTable>(std::move(out.table));
      inputs.caches->insert_edge_stream(*path, table, table->memory_bytes());
      return table;
    }
    out = PartnerTableBuilder{};
  }
  // Several tables: their pairs merged to the newest version of each, walked once.
  const std::optional<std::vector<sst::edges::EdgeSstEdge>> entries =
      adjacency_entries(inputs, edge_type, direction);
  if (!entries) return nullptr;
  out.table.partners.reserve(entries->size());
  std::vector<core::NodeId> partners;
  std::vector<uint8_t> tombstones;
  for (size_t i = 0; i < entries->size();) {
    const core::NodeId node = (*entries)[i].key;
    partners.clear();
    tombstones.clear();
    for (; i < entries->size() && (*entries)[i].key == node; ++i) {
      partners.push_back((*entries)[i].partner);
      tombstones.push_back((*entries)[i].tombstone ? 1 : 0);
    }
    out.add_stored(node, partners, tombstones);
  }
  return std::make_shared<const PartnerTable>(std::move(out.table));
}

std::shared_ptr<const PartnerTable> AdjacencyReader::partner_table(std::string_view edge_type,
                                                                   EdgeDirection direction,
                                                                   bool with_distinct) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::partner_table");
  const bool incoming = direction == EdgeDirection::Incoming;
  // The nodes whose partners the memtable or the overlay may change, ascending.
  std::set<core::NodeId> touched;
  for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
    if (part == nullptr) continue;
    MemtableRange range = memtable_range_for_name(*part, edge_type);
    while (std::optional<MemtableItem> item = range.next()) {
      const MemKey::Edge* key = item->first->as_edge();
      if (key != nullptr && key->edge_type == edge_type)
        touched.insert(incoming ? key->dst : key->src);
    }
  }
  std::shared_ptr<const PartnerTable> stored =
      stored_partner_table(edge_type, direction, with_distinct);
  if (!stored || touched.empty()) return stored;
  // The stored lists, each touched node's read as sorted_partners reads it instead.
  PartnerTableBuilder out;
  out.table.partners.reserve(stored->partners.size());
  std::vector<core::NodeId> touched_partners;
  auto next_touched = touched.begin();
  const auto read_touched = [&] {
    const core::NodeId& t = *next_touched++;
    for (const core::NodeId& p : sorted_partners(edge_type, t, direction, false)) {
      out.table.partners.push_back(p);
      if (stored->has_distinct) touched_partners.push_back(p);
    }
    out.close(t);
  };
  const std::span<const core::NodeId> partners(stored->partners);
  for (size_t i = 0; i < stored->nodes.size(); ++i) {
    const core::NodeId& node = stored->nodes[i];
    while (next_touched != touched.end() && *next_touched < node) read_touched();
    if (next_touched != touched.end() && *next_touched == node) {
      read_touched();
      continue;
    }
    const auto list =
        partners.subspan(stored->offsets[i], stored->offsets[i + 1] - stored->offsets[i]);
    out.table.partners.insert(out.table.partners.end(), list.begin(), list.end());
    out.close(node);
  }
  while (next_touched != touched.end()) read_touched();
  if (stored->has_distinct) {
    // The stored ids and the touched lists' partners: every partner is among them.
    std::sort(touched_partners.begin(), touched_partners.end());
    touched_partners.erase(std::unique(touched_partners.begin(), touched_partners.end()),
                           touched_partners.end());
    out.table.distinct.reserve(stored->distinct.size() + touched_partners.size());
    std::set_union(stored->distinct.begin(), stored->distinct.end(), touched_partners.begin(),
                   touched_partners.end(), std::back_inserter(out.table.distinct));
    out.table.has_distinct = true;
  }
  return std::make_shared<const PartnerTable>(std::move(out.table));
}

std::vector<EdgeRecord> AdjacencyReader::expand(core::NodeId node, std::string_view edge_type,
                                                ExpandDirection direction,
                                                EdgeFetchMode mode) const {
  auto fetch = [&](EdgeDirection d) {
    if (mode == EdgeFetchMode::WithProperties)
      return EdgeReader(state_).lookup_via_sst(edge_type, node, d);
    if (mode == EdgeFetchMode::Topology && state_.adjacency_cache()) {
      return lookup(state_.adjacency_cache(), edge_type, node, d);
    }
    std::vector<EdgeRecord> records;
    const bool incoming = d == EdgeDirection::Incoming;
    for (const core::NodeId& partner : sorted_partners(edge_type, node, d, true)) {
      records.push_back(topology_record(edge_type, node, partner, incoming, 0));
    }
    return records;
  };
  if (direction == ExpandDirection::Outgoing) return fetch(EdgeDirection::Outgoing);
  if (direction == ExpandDirection::Incoming) return fetch(EdgeDirection::Incoming);
  std::vector<EdgeRecord> records = fetch(EdgeDirection::Outgoing);
  for (EdgeRecord& record : fetch(EdgeDirection::Incoming)) {
    if (record.src != record.dst) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace zelkra::storage
