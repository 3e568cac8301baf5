// One node's edges of one type: the memtable, the staged overlay, then the edge tables whose
// key range holds the node, each read page by page through the snapshot's edge-reader cache.
#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/edges/edge_records.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/record/version_merge.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// ZELKRA_SOLE_TABLE_EDGES=0: a node's edges that one table alone holds go through the version
// map like those of several sources.
bool sole_table_edges_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_SOLE_TABLE_EDGES");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// Whether the text road (lookup_text) takes the overflow texts of table rows as views into the
// checked property pages, which the answer keeps, instead of one heap string per row: in a
// process whose heap a large load left fragmented, the client that flushed, those strings and
// their scattered reads cost a warm out_edges of a node of 33,000 edges more than half its time.
// ZELKRA_EDGE_TEXT_VIEWS=0 copies each row's text out.
bool edge_text_views_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_EDGE_TEXT_VIEWS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// The end of the node's row range in its table, after the checks every read of the rows makes.
uint64_t checked_row_end(const sst::edges::PagedEdgeReader& reader,
                         const sst::edges::KeyEdgeRows& rows) {
  const uint64_t count = rows.partners.size();
  if (rows.lsns.size() != count || rows.tombstones.size() != count) {
    throw StorageError::invariant(
        fmt::format("edge metadata of {} gives {} partners, {} LSNs and {} tombstone flags",
                    reader.path(), count, rows.lsns.size(), rows.tombstones.size()));
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(rows.first_ordinal, count, &end)) {
    throw StorageError::invariant("edge lookup row range overflows u64");
  }
  return end;
}

EdgeRecord table_edge_record(std::string_view edge_type, core::NodeId node, bool incoming,
                             const core::NodeId& partner, uint64_t lsn,
                             const EdgeRowProperties& properties, uint64_t j) {
  return EdgeRecord{std::string(edge_type), incoming ? partner : node, incoming ? node : partner,
                    properties.row(j), lsn};
}

// The node's rows in one table, read with its reader.
struct TableRows {
  std::shared_ptr<const sst::edges::PagedEdgeReader> reader;
  sst::edges::KeyEdgeRows rows;
};

// How one read makes its versions of the node's edges: the record road decodes every row's
// properties into a map; the text road hands a row's overflow text on undecoded when its table
// holds no declared stream of the type (a declared value would have to be merged into it), and
// otherwise decodes as the record road does.
template <class Version>
struct EdgeVersions;

template <>
struct EdgeVersions<EdgeRecord> {
  std::string_view edge_type;
  core::NodeId node;
  bool incoming;

  EdgeRecord memtable(EdgeRecord record) const { return record; }
  EdgeRecord row(EdgeRowProperties& properties, const core::NodeId& partner, uint64_t lsn,
                 uint64_t j) const {
    return table_edge_record(edge_type, node, incoming, partner, lsn, properties, j);
  }
};

template <>
struct EdgeVersions<EdgeLookupVersion> {
  std::string_view edge_type;
  core::NodeId node;
  bool incoming;

  EdgeLookupVersion memtable(EdgeRecord record) const { return record; }
  EdgeLookupVersion row(EdgeRowProperties& properties, const core::NodeId& partner, uint64_t lsn,
                        uint64_t j) const {
    if (!properties.columns.empty()) {
      return table_edge_record(edge_type, node, incoming, partner, lsn, properties, j);
    }
    EdgeVersionText text{incoming ? partner : node, incoming ? node : partner, lsn, std::nullopt};
    if (properties.overflow_views) {
      if (std::optional<std::string_view> cell = properties.overflow_text(j)) {
        text.viewed = cell;
        text.page = properties.overflow_views->pages;
      }
      return text;
    }
    // Each row is made once, so its cell is moved out rather than copied.
    if (properties.overflow && j < properties.overflow->size()) {
      text.properties = std::move((*properties.overflow)[j]);
    }
    return text;
  }
};

// The property cells of the node's rows in one table; for the text road, the overflow texts as
// views into their pages where the switch and the table's form allow it.
template <class Version>
EdgeRowProperties table_row_properties(const TableRows& table,
                                       const std::vector<std::string>& declared, uint64_t end) {
  const bool views = std::is_same_v<Version, EdgeLookupVersion> && edge_text_views_enabled();
  EdgeRowProperties properties =
      read_edge_row_properties(*table.reader, declared, table.rows.first_ordinal, end, views);
  if (properties.overflow_views) core::profile::record("EdgeReader.text_views", 0);
  return properties;
}

// The node's live edges when one table alone holds its versions: the table's rows in partner
// order, each partner once, are the answer the version map would give, built straight into
// the result. None when the partners do not strictly ascend (the version map then settles them).
template <class Version>
std::optional<std::vector<Version>> sole_table_versions(const TableRows& table,
                                                        const EdgeVersions<Version>& make,
                                                        const std::vector<std::string>& declared) {
  const sst::edges::KeyEdgeRows& rows = table.rows;
  const uint64_t end = checked_row_end(*table.reader, rows);
  const std::vector<core::NodeId>& partners = rows.partners;
  for (size_t j = 1; j < partners.size(); ++j) {
    if (!(partners[j - 1] < partners[j])) return std::nullopt;
  }
  EdgeRowProperties properties = table_row_properties<Version>(table, declared, end);
  size_t live = 0;
  for (const uint8_t tombstone : rows.tombstones) live += tombstone == 0;
  std::vector<Version> versions;
  versions.reserve(live);
  for (uint64_t j = 0; j < partners.size(); ++j) {
    if (rows.tombstones[j]) continue;
    versions.push_back(make.row(properties, partners[j], rows.lsns[j], j));
  }
  return versions;
}

// The node's rows of one table as SoleTableEdgeRows (its node and direction left to the caller)
// when the table holds no declared stream of the type and the partners strictly ascend; none
// otherwise (the caller then reads the table's rows again, as versions).
std::optional<SoleTableEdgeRows> sole_table_rows(TableRows& table,
                                                 const std::vector<std::string>& declared) {
  const uint64_t end = checked_row_end(*table.reader, table.rows);
  const std::vector<core::NodeId>& partners = table.rows.partners;
  for (size_t j = 1; j < partners.size(); ++j) {
    if (!(partners[j - 1] < partners[j])) return std::nullopt;
  }
  EdgeRowProperties properties = table_row_properties<EdgeLookupVersion>(table, declared, end);
  if (!properties.columns.empty()) return std::nullopt;
  return SoleTableEdgeRows{core::NodeId{}, false, std::move(table.rows), std::move(properties)};
}

// Offers the node's rows of one table: partner, per-edge LSN and tombstone, and for live rows
// their version made from the overflow and declared streams of the node's row range.
template <class Version>
void offer_table_rows(const TableRows& table, const EdgeVersions<Version>& make,
                      const std::vector<std::string>& declared,
                      VersionMap<core::NodeId, Version>& versions) {
  const sst::edges::KeyEdgeRows& rows = table.rows;
  const uint64_t count = rows.partners.size();
  const uint64_t end = checked_row_end(*table.reader, rows);
  EdgeRowProperties properties = table_row_properties<Version>(table, declared, end);
  for (uint64_t j = 0; j < count; ++j) {
    const core::NodeId& partner = rows.partners[j];
    std::optional<Version> version;
    if (!rows.tombstones[j]) version = make.row(properties, partner, rows.lsns[j], j);
    versions.offer(partner, rows.lsns[j], std::move(version));
  }
}

// The live versions in ascending partner order.
template <class Version>
std::vector<Version> collect_live(VersionMap<core::NodeId, Version>& versions) {
  std::vector<Version> live;
  versions.for_each_live(
      [&](const core::NodeId&, Version& version) { live.push_back(std::move(version)); });
  return live;
}

// Whether out_edges and in_edges hand the overflow text of table rows to the caller undecoded
// (EdgeReader::lookup_text). ZELKRA_EDGE_LOOKUP_TEXT=0 makes lookup_text decode every row as
// lookup does.
bool edge_lookup_text_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_EDGE_LOOKUP_TEXT");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

}  // namespace

std::vector<EdgeRecord> EdgeReader::lookup(std::string_view edge_type, core::NodeId node,
                                           EdgeDirection direction) const {
  // The table road whatever ZELKRA_ADJACENCY says: the adjacency holds no properties, and
  // out_edges / in_edges give every edge with its properties. Topology-only reads
  // (AdjacencyReader::sorted_partners, expand) take the adjacency.
  return lookup_via_sst(edge_type, node, direction);
}

std::vector<EdgeRecord> EdgeReader::lookup_via_sst(std::string_view edge_type, core::NodeId node,
                                                   EdgeDirection direction) const {
  return lookup_versions<EdgeRecord>(edge_type, node, direction);
}

std::vector<EdgeLookupVersion> EdgeReader::lookup_text(std::string_view edge_type,
                                                       core::NodeId node,
                                                       EdgeDirection direction) const {
  if (!edge_lookup_text_enabled()) {
    std::vector<EdgeRecord> records = lookup_via_sst(edge_type, node, direction);
    return {std::make_move_iterator(records.begin()), std::make_move_iterator(records.end())};
  }
  core::profile::record("EdgeReader.lookup_text", 0);
  return lookup_versions<EdgeLookupVersion>(edge_type, node, direction);
}

std::variant<std::vector<EdgeLookupVersion>, SoleTableEdgeRows> EdgeReader::lookup_text_rows(
    std::string_view edge_type, core::NodeId node, EdgeDirection direction) const {
  if (!edge_lookup_text_enabled()) return lookup_text(edge_type, node, direction);
  core::profile::record("EdgeReader.lookup_text", 0);
  std::optional<SoleTableEdgeRows> rows;
  std::vector<EdgeLookupVersion> versions =
      lookup_versions<EdgeLookupVersion>(edge_type, node, direction, &rows);
  if (rows) return std::move(*rows);
  return versions;
}

template <class Version>
std::vector<Version> EdgeReader::lookup_versions(
    std::string_view edge_type, core::NodeId node, EdgeDirection direction,
    std::optional<SoleTableEdgeRows>* sole_rows) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::edge_lookup_via_sst");
  const bool incoming = direction == EdgeDirection::Incoming;
  const EdgeVersions<Version> make{edge_type, node, incoming};
  const catalog::SstKind kind = incoming ? catalog::SstKind::EdgesInv : catalog::SstKind::EdgesFwd;
  const std::vector<size_t> candidates =
      state_.manifest_state().sst_index->ssts_for_id(kind, edge_type, node.bytes);
  if (!incoming && !state_.staged() && candidates.empty()) {
    std::vector<EdgeRecord> records = committed_out_edges(edge_type, node);
    if constexpr (std::is_same_v<Version, EdgeRecord>) {
      return records;
    } else {
      return {std::make_move_iterator(records.begin()), std::make_move_iterator(records.end())};
    }
  }
  // Keyed by the partner: dst for outgoing, src for incoming.
  VersionMap<core::NodeId, Version> versions;
  std::unique_ptr<MemtableEdgeIter> items = state_.memtable_edges_iter(edge_type, node, incoming);
  while (std::optional<MemtableItem> item = items->next()) {
    const MemKey::Edge* key = item->first->as_edge();
    if (!key || key->edge_type != edge_type || (incoming ? key->dst : key->src) != node) continue;
    std::optional<Version> version;
    if (std::optional<EdgeRecord> record = memtable_edge_record(edge_type, *key, *item->second)) {
      version = make.memtable(std::move(*record));
    }
    versions.offer(incoming ? key->src : key->dst, item->second->lsn, std::move(version));
  }
  // Every candidate is read whatever the earlier sources held: a newer version of an edge may
  // lie in any of them.
  std::vector<TableRows> holding;
  for (const size_t position : candidates) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    if (!state_.bloom_may_contain(sst, node)) continue;
    std::shared_ptr<const sst::edges::PagedEdgeReader> reader =
        paged_reader(state_.object_key(sst.path));
    if (std::optional<sst::edges::KeyEdgeRows> rows = reader->edge_metadata(node)) {
      holding.push_back({std::move(reader), std::move(*rows)});
    }
  }
  if (holding.empty()) return collect_live(versions);
  const std::vector<std::string> declared =
      declared_edge_property_names(state_.manifest().schema, edge_type);
  if (holding.size() == 1 && versions.empty() && sole_table_edges_enabled()) {
    if constexpr (std::is_same_v<Version, EdgeLookupVersion>) {
      if (sole_rows != nullptr) {
        if (std::optional<SoleTableEdgeRows> rows = sole_table_rows(holding.front(), declared)) {
          rows->node = node;
          rows->incoming = incoming;
          // The sole table's road, its rows handed out as they are.
          core::profile::record("EdgeReader.sole_table_edges", 0);
          core::profile::record("EdgeReader.sole_table_rows", 0);
          *sole_rows = std::move(rows);
          return {};
        }
      }
    }
    if (std::optional<std::vector<Version>> sole =
            sole_table_versions(holding.front(), make, declared)) {
      core::profile::record("EdgeReader.sole_table_edges", 0);
      return std::move(*sole);
    }
  }
  for (const TableRows& table : holding) offer_table_rows(table, make, declared, versions);
  return collect_live(versions);
}

// The committed memtable alone holds one version per key, and a node's outgoing edges of one
// type are adjacent in key order, ascending by target: one descent, then a walk. Only for a
// node that no table may hold.
std::vector<EdgeRecord> EdgeReader::committed_out_edges(std::string_view edge_type,
                                                        core::NodeId node) const {
  std::vector<EdgeRecord> records;
  const MemtableMap::Map& map = state_.memtable().map();
  const std::string name(edge_type);
  for (auto it = map.lower_bound(MemKey::edge_probe(name, node, core::NodeId{})); it != map.end();
       ++it) {
    const MemKey::Edge* key = it->first.as_edge();
    if (!key || key->edge_type != edge_type || key->src != node) break;
    if (std::optional<EdgeRecord> record = memtable_edge_record(edge_type, *key, it->second)) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

std::vector<std::string> EdgeReader::type_names() const {
  const catalog::Manifest& m = state_.manifest();
  std::set<std::string> names;
  for (const auto& [name, def] : m.schema.edge_types) names.insert(name);
  // Edge keys sort after every node key, so the walk starts at the first edge key.
  for (auto it = state_.memtable().lower_bound(MemKey::edge("", core::NodeId{}, core::NodeId{}));
       it != state_.memtable().end(); ++it) {
    if (const MemKey::Edge* edge = it->first.as_edge()) names.emplace(edge->edge_type);
  }
  for (const catalog::SstDescriptor& sst : m.ssts) {
    if (sst.kind == catalog::SstKind::EdgesFwd || sst.kind == catalog::SstKind::EdgesInv) {
      names.insert(sst.scope);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace zelkra::storage
