// Edge-type scans: every live edge of one type (scan with its properties, scan_ends with its
// ends and one number property) and the number of them (count). All merge the memtable, the
// staged overlay and every forward table of the type by (src, dst): the greatest LSN wins, the
// first met on a tie.
#include <arrow/buffer.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/edges/edge_records.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage {
namespace {

using EdgeKey = std::pair<core::NodeId, core::NodeId>;
// The newest (LSN, live) of each edge, for counting.
using EdgeLiveness = std::map<EdgeKey, std::pair<uint64_t, bool>>;

// Keeps one (LSN, live) pair per edge. Only a strictly greater LSN replaces the held pair, so
// offers of (7, live), (7, dead) and (9, dead) in that order hold (7, live) after two and end as
// (9, dead). Tombstones are stored too, because a deletion must still be weighed against the
// table's row.
void offer_liveness(EdgeLiveness& versions, const EdgeKey& key, uint64_t lsn, bool live) {
  auto [it, inserted] = versions.try_emplace(key, lsn, live);
  if (!inserted && lsn > it->second.first) it->second = {lsn, live};
}

// A long decode tests the running query's limits before its edges 0, 1024, 2048, ...
void check_limits_at(size_t j) {
  // The modulo comes first, so the installed limits are looked up once per 1024 edges; without
  // installed limits the decode runs on unchecked.
  if (j % 1024 != 0) return;
  if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
}

// Copies the object's bytes into a string of its own, so an opened table briefly exists twice in
// memory.
std::string image_of(const Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes->data()),
                     static_cast<size_t>(bytes->size()));
}

}  // namespace

std::optional<EdgeRecord> memtable_edge_record(std::string_view edge_type, const MemKey::Edge& key,
                                               const MemtableEntry& entry) {
  // Must come before the payload is dereferenced below: only an entry that is no tombstone is
  // parsed.
  if (entry.is_tombstone()) return std::nullopt;
  core::EdgeWriteRecord record = core::EdgeWriteRecord::from_json(*entry.payload);
  return EdgeRecord{std::string(edge_type), key.src, key.dst, std::move(record.properties),
                    entry.lsn};
}

// Gathers every version of the type into one map before returning, so memory grows with the type's
// edges; scan_ends and scan_properties pass edges on one by one instead. Deleted versions are
// offered as an empty record rather than skipped, since otherwise an older live version in another
// source would reappear.
std::vector<EdgeRecord> EdgeReader::scan(std::string_view edge_type) const {
  VersionMap<EdgeKey, EdgeRecord> versions;
  for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
    if (!part) continue;
    MemtableRange range = memtable_range_for_name(*part, edge_type);
    while (std::optional<MemtableItem> item = range.next()) {
      const MemKey::Edge* key = item->first->as_edge();
      // The type is compared again on each key, and keys that are no edge keys are passed over, so
      // the range may hold more than this scan wants.
      if (!key || key->edge_type != edge_type) continue;
      versions.offer({key->src, key->dst}, item->second->lsn,
                     memtable_edge_record(edge_type, *key, *item->second));
    }
  }
  const SstGroup* group =
      state_.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group != nullptr && !group->positions.empty()) {
    const std::vector<std::string> declared =
        declared_edge_property_names(state_.manifest().schema, edge_type);
    for (const size_t position : group->positions) {
      const sst::edges::EdgeSstReader reader = sst::edges::EdgeSstReader::open(
          image_of(state_.fetch_object_checked(state_.sst_at(position))));
      // The decoded edges, the overflow cells and the declared columns are parallel: index j means
      // the same table row in all three.
      const std::vector<sst::edges::EdgeSstEdge> edges = reader.decode_edges();
      const std::optional<std::vector<sst::edges::PropertyCell>> overflow =
          reader.property_column(sst::edges::kOverflowStreamName);
      const std::vector<sst::edges::DeclaredPropertyColumn> columns =
          sst::edges::declared_property_columns(reader, declared);
      for (size_t j = 0; j < edges.size(); ++j) {
        check_limits_at(j);
        const sst::edges::EdgeSstEdge& edge = edges[j];
        std::optional<EdgeRecord> record;
        // A tombstone row leaves `record` empty, and its properties are never built.
        if (!edge.tombstone) {
          std::optional<std::string_view> overflow_text;
          // The length is tested before the cell, so a row beyond the end of the overflow column
          // counts as having no overflow text.
          if (overflow && j < overflow->size() && (*overflow)[j]) overflow_text = *(*overflow)[j];
          record = EdgeRecord{std::string(edge_type), edge.key, edge.partner,
                              sst::edges::edge_property_map(overflow_text, columns, j), edge.lsn};
        }
        // In a forward table the key is the source and the partner the target, which matches the
        // (src, dst) order used for the memtable entries.
        versions.offer({edge.key, edge.partner}, edge.lsn, std::move(record));
      }
    }
  }
  return collect_live_edges(versions);
}

// Builds a key that names the stored edges of the type by the tables they lie in. It gives none as
// soon as the memtable or the staged overlay has entries in the type's range, because the key
// could not tell their content apart, and none when the type has no table.
std::optional<std::string> EdgeReader::stored_edges_key(std::string_view edge_type) const {
  for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
    if (part != nullptr && memtable_range_for_name(*part, edge_type).remaining() != 0) {
      return std::nullopt;
    }
  }
  const SstGroup* group =
      state_.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group == nullptr || group->positions.empty()) return std::nullopt;
  // Each part after its length, so that no two lists of names give one key.
  std::string key;
  // Type "ab" with path "c" gives "2:ab1:c", while "a" with "bc" gives "1:a2:bc"; joined without
  // lengths, both would read "abc".
  const auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(edge_type);
  // The paths go in as the group lists them, so the same tables in another order make a different
  // key.
  for (const size_t position : group->positions) {
    add(state_.object_key(state_.sst_at(position).path));
  }
  return key;
}

// The value comes back without its type, so a caller must cast it to the type that was stored
// under this key. Without caches the answer is null, and the caller has to build the stream
// itself.
std::shared_ptr<const void> EdgeReader::kept_stream(const std::string& key) const {
  const std::shared_ptr<StorageCaches>& caches = state_.storage_caches();
  return caches ? caches->get_edge_stream(key) : nullptr;
}

void EdgeReader::keep_stream(const std::string& key, std::shared_ptr<const void> value,
                             uint64_t bytes) const {
  // The caller is not told whether the value was kept. The division rounds down: with a budget of
  // 100, a value of 33 bytes is handed to the cache and one of 34 is dropped.
  const std::shared_ptr<StorageCaches>& caches = state_.storage_caches();
  // At most a third of the budget, so that the partner tables read beside it stay kept.
  if (caches && bytes <= caches->budgets().edge_streams / 3) {
    caches->insert_edge_stream(key, std::move(value), bytes);
  }
}

// Adds up entries and rows without merging them, so superseded versions and tombstones count as
// well: an edge written in two tables and deleted in the memtable adds 3 here and 0 to count.
uint64_t EdgeReader::estimated_count(std::string_view edge_type) const {
  uint64_t total = 0;
  for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
    if (part != nullptr) total += memtable_range_for_name(*part, edge_type).remaining();
  }
  const SstGroup* group =
      state_.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group != nullptr) {
    for (const size_t position : group->positions) total += state_.sst_at(position).row_count;
  }
  return total;
}

// Passes on the merge's winners except the tombstones. The visited object is reused for the next
// edge, so a visitor must copy what it wants to keep.
void EdgeReader::scan_ends(std::string_view edge_type,
                           std::optional<std::string_view> number_property,
                           const std::function<void(const MergedEdgeVersion&)>& visit) const {
  merge_edge_versions(state_, edge_type, number_property, [&](const MergedEdgeVersion& version) {
    if (version.live) visit(version);
  });
}

// The values stand in the order of `properties`. As in scan_ends, the object is overwritten for
// the next edge.
void EdgeReader::scan_properties(
    std::string_view edge_type, const std::vector<std::string>& properties,
    const std::function<void(const MergedEdgeProperties&)>& visit) const {
  merge_edge_property_versions(state_, edge_type, properties,
                               [&](const MergedEdgeProperties& version) {
                                 if (version.live) visit(version);
                               });
}

// Takes the cheap way only with exactly one forward table: with several, one edge may have rows in
// more than one of them, and their row counts could not simply be added. Every other case falls
// through to the full merge.
uint64_t EdgeReader::count(std::string_view edge_type) const {
  const SstGroup* group =
      state_.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group != nullptr && group->positions.size() == 1) {
    const catalog::SstDescriptor& sst = state_.sst_at(group->positions.front());
    // Null when the descriptor carries statistics of another kind; the merge then does the
    // counting.
    const auto* stats = std::get_if<catalog::EdgeTableStats>(&sst.kind_specific.variant);
    // Entries are summed, not distinct edges: an edge in both the memtable and the overlay weighs
    // twice here, though it is probed once.
    uint64_t memtable_entries = 0;
    for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
      if (part != nullptr)
        memtable_entries += memtable_range_for_name(*part, edge_type).remaining();
    }
    // A probe reads a page of the table; past a small share of its rows, merging the whole
    // table's key columns costs less.
    if (stats != nullptr &&
        memtable_entries <= std::max(kAlwaysProbed, sst.row_count / kRowsPerProbe)) {
      return count_by_probes(sst, *stats, edge_type);
    }
  }
  uint64_t live = 0;
  // No property is asked for, so the merge reads no property stream. Tombstones are visited too
  // and add 0.
  merge_edge_versions(state_, edge_type, std::nullopt,
                      [&](const MergedEdgeVersion& version) { live += version.live ? 1 : 0; });
  return live;
}

// Right only while `sst` is the type's sole forward table. With 100 rows and 4 tombstones the base
// is 96; one new edge, two deletions of live edges and one rewrite of a live edge adjust it by +1,
// -2 and 0, giving 95.
uint64_t EdgeReader::count_by_probes(const catalog::SstDescriptor& sst,
                                     const catalog::EdgeTableStats& stats,
                                     std::string_view edge_type) const {
  EdgeLiveness versions;
  for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
    if (!part) continue;
    MemtableRange range = memtable_range_for_name(*part, edge_type);
    while (std::optional<MemtableItem> item = range.next()) {
      const MemKey::Edge* key = item->first->as_edge();
      if (!key || key->edge_type != edge_type) continue;
      // Both maps go into `versions` first, so an edge found in each is probed and corrected once,
      // by its newest version.
      offer_liveness(versions, {key->src, key->dst}, item->second->lsn,
                     !item->second->is_tombstone());
    }
  }
  // The table's live count from its statistics, corrected by the memtable's edges probed in the
  // table: no edge of the table is decoded.
  const uint64_t base =
      sst.row_count > stats.tombstone_count ? sst.row_count - stats.tombstone_count : 0;
  // Nothing to correct, so the table is not opened at all. The base above is held at 0 when
  // tombstones reach the row count, as the unsigned subtraction would otherwise wrap.
  if (versions.empty()) return base;
  const std::shared_ptr<const sst::edges::PagedEdgeReader> reader =
      paged_reader(state_.object_key(sst.path));
  int64_t adjustment = 0;
  for (const auto& [key, version] : versions) {
    const std::optional<sst::edges::EdgePointHit> hit = reader->lookup_edge(key.first, key.second);
    // A table version newer than the memtable's (never after a flush) keeps its own count.
    if (hit && hit->lsn > version.first) continue;
    // A missing row and a tombstone row are alike here: neither is part of the base.
    const bool table_live = hit && !hit->tombstone;
    // Only a change of state moves the count; live over live and dead over dead leave it alone.
    if (version.second && !table_live) ++adjustment;
    if (!version.second && table_live) --adjustment;
  }
  // Summed as signed because deletions can make the adjustment negative; a result below zero is
  // returned as 0.
  const int64_t total = static_cast<int64_t>(base) + adjustment;
  return total > 0 ? static_cast<uint64_t>(total) : 0;
}

}  // namespace zelkra::storage
