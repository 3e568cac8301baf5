// Batched edge-point lookups: for one edge type and a batch of (source, target) pairs, whether
// each edge exists and, when asked, with which properties. Keys are deduplicated; the memtable
// and the staged overlay answer first, then the forward tables whose key range may hold each
// source, newest first (by max_lsn), each consulted once for the keys it can still improve:
// through its edge-point side-car when usable, else a bloom screen per source and a partner
// lookup in its paged reader. Properties of a version found by the paged reader are read from
// the table's property pages at the end, and only for the winner.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/edges/edge_point_sidecar.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using Versions = std::vector<std::optional<EdgePointVersion>>;

// The merge rule: a strictly greater LSN replaces; on a tie the version met first stays.
void merge(std::optional<EdgePointVersion>& held, EdgePointVersion offered) {
  if (!held || held->lsn < offered.lsn) held = std::move(offered);
}

// The newer of the committed and the staged entry (the staged one on a tie).
const MemtableEntry* memtable_entry(const MemtableMap& memtable, const MemtableMap* staged,
                                    const MemKey& key) {
  const MemtableEntry* committed = memtable.get(key);
  const MemtableEntry* overlay = staged ? staged->get(key) : nullptr;
  if (overlay && (!committed || overlay->lsn >= committed->lsn)) return overlay;
  return committed;
}

size_t index_of(const std::vector<EdgePointKey>& unique, const EdgePointKey& key) {
  return static_cast<size_t>(std::lower_bound(unique.begin(), unique.end(), key) - unique.begin());
}

}  // namespace

std::vector<std::optional<EdgePointVersion>> EdgeReader::point_versions(
    std::string_view edge_type, const std::vector<EdgePointKey>& unique,
    bool with_properties) const {
  Versions versions(unique.size());

  for (size_t i = 0; i < unique.size(); ++i) {
    const MemKey key = MemKey::edge(std::string(edge_type), unique[i].src, unique[i].dst);
    const MemtableEntry* entry = memtable_entry(state_.memtable(), state_.staged(), key);
    if (!entry) continue;
    if (entry->is_tombstone()) {
      versions[i] = EdgePointVersion{entry->lsn, EdgePointTombstone{}};
    } else if (with_properties) {
      versions[i] = EdgePointVersion{entry->lsn,
                                     core::EdgeWriteRecord::from_json(*entry->payload).properties};
    } else {
      versions[i] = EdgePointVersion{entry->lsn, core::PropertyMap{}};
    }
  }

  // Table position -> the keys (indices into `unique`, ascending) it may hold.
  std::map<size_t, std::vector<size_t>> candidates;
  {
    std::optional<core::NodeId> last_src;
    std::vector<size_t> tables;
    for (size_t i = 0; i < unique.size(); ++i) {
      if (!last_src || *last_src != unique[i].src) {
        tables = state_.manifest_state().sst_index->ssts_for_id(catalog::SstKind::EdgesFwd,
                                                                edge_type, unique[i].src.bytes);
        last_src = unique[i].src;
      }
      for (const size_t position : tables) candidates[position].push_back(i);
    }
  }
  std::vector<size_t> order;
  order.reserve(candidates.size());
  for (const auto& [position, pending] : candidates) order.push_back(position);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const uint64_t la = state_.sst_at(a).max_lsn, lb = state_.sst_at(b).max_lsn;
    return la != lb ? la > lb : a > b;
  });

  for (const size_t position : order) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    std::vector<size_t> pending;
    for (const size_t i : candidates[position]) {
      if (!versions[i] || versions[i]->lsn < sst.max_lsn) pending.push_back(i);
    }
    if (pending.empty()) continue;
    if (admits_edge_point_sidecar(sst)) {
      std::vector<EdgePointKey> pending_keys;
      pending_keys.reserve(pending.size());
      for (const size_t i : pending) pending_keys.push_back(unique[i]);
      SidecarProbe probe = probe_point_sidecar(sst, pending_keys, with_properties);
      if (probe.usable) {
        for (auto& [key, version] : probe.versions) {
          merge(versions[index_of(unique, key)], std::move(version));
        }
        continue;
      }
    }
    // Bloom screen, one probe per distinct source, before the reader is opened.
    std::set<core::NodeId> admitted;
    for (const size_t i : pending) {
      const core::NodeId& src = unique[i].src;
      if (admitted.contains(src)) continue;
      if (state_.bloom_may_contain(sst, src)) admitted.insert(src);
    }
    if (admitted.empty()) continue;
    const std::string path = state_.object_key(sst.path);
    const std::shared_ptr<const sst::edges::PagedEdgeReader> reader = paged_reader(path);
    for (const size_t i : pending) {
      if (!admitted.contains(unique[i].src)) continue;
      const std::optional<sst::edges::EdgePointHit> hit =
          reader->lookup_edge(unique[i].src, unique[i].dst);
      if (!hit) continue;
      if (hit->tombstone) {
        merge(versions[i], EdgePointVersion{hit->lsn, EdgePointTombstone{}});
      } else {
        merge(versions[i], EdgePointVersion{hit->lsn, EdgePointRowRef{path, hit->edge_ordinal}});
      }
    }
  }
  return versions;
}

std::vector<std::optional<EdgePointRecord>> EdgeReader::batch_point_lookup(
    std::string_view edge_type, std::span<const EdgePointKey> keys, bool with_properties) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_edge_point_lookup_via_sst");
  if (keys.empty()) return {};
  std::vector<EdgePointKey> unique(keys.begin(), keys.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  Versions versions = point_versions(edge_type, unique, with_properties);

  std::vector<std::optional<EdgePointRecord>> answers(unique.size());
  std::optional<std::vector<std::string>> declared;
  for (size_t i = 0; i < unique.size(); ++i) {
    if (!versions[i]) continue;
    EdgePointVersion& version = *versions[i];
    if (std::holds_alternative<EdgePointTombstone>(version.payload)) continue;
    EdgePointRecord record{std::string(edge_type), unique[i].src, unique[i].dst, {}, version.lsn};
    if (auto* properties = std::get_if<core::PropertyMap>(&version.payload)) {
      record.properties = std::move(*properties);
    } else if (with_properties) {
      const EdgePointRowRef& ref = std::get<EdgePointRowRef>(version.payload);
      if (ref.row == UINT64_MAX) {
        throw StorageError::invariant("edge point row range overflows u64");
      }
      if (!declared) declared = declared_edge_property_names(state_.manifest().schema, edge_type);
      const std::shared_ptr<const sst::edges::PagedEdgeReader> reader = paged_reader(ref.sst_path);
      record.properties = read_edge_row_properties(*reader, *declared, ref.row, ref.row + 1).row(0);
    }
    answers[i] = std::move(record);
  }

  std::vector<std::optional<EdgePointRecord>> out;
  out.reserve(keys.size());
  for (const EdgePointKey& key : keys) out.push_back(answers[index_of(unique, key)]);
  return out;
}

bool EdgeReader::point_exists(std::string_view edge_type, const EdgePointKey& key) const {
  return batch_point_lookup(edge_type, std::span(&key, 1), false).front().has_value();
}

std::optional<EdgePointRecord> EdgeReader::point_record(std::string_view edge_type,
                                                        const EdgePointKey& key) const {
  return std::move(batch_point_lookup(edge_type, std::span(&key, 1), true).front());
}

}  // namespace zelkra::storage
