// Edge properties read through one end of each edge: a hop that followed a node's edges asks for
// their properties by that node, so each edge is found among the node's rows of the forward
// (source) or inverse (target) tables, one row lookup per node and table for all its edges,
// instead of one probe of the edge-point side-car per edge. Versions are merged as point
// lookups merge them: the memtable and the staged overlay first, then the tables newest first,
// a strictly greater LSN replacing; the winners' properties are read as runs of table rows.
#include <algorithm>
#include <map>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage {
namespace {

using EndVersions = std::vector<std::optional<EdgePointVersion>>;

// The merge rule of point lookups: a strictly greater LSN replaces; on a tie the version met
// first stays.
void merge_end_version(std::optional<EdgePointVersion>& held, EdgePointVersion offered) {
  if (!held || held->lsn < offered.lsn) held = std::move(offered);
}

// The newer of the committed and the staged entry (the staged one on a tie).
const MemtableEntry* end_memtable_entry(const MemtableMap& memtable, const MemtableMap* staged,
                                        const MemKey& key) {
  const MemtableEntry* committed = memtable.get(key);
  const MemtableEntry* overlay = staged ? staged->get(key) : nullptr;
  if (overlay && (!committed || overlay->lsn >= committed->lsn)) return overlay;
  return committed;
}

// The node an end names, and the partner at the other end.
const core::NodeId& end_node(const EdgePointKey& key, bool target) {
  return target ? key.dst : key.src;
}
const core::NodeId& end_partner(const EdgePointKey& key, bool target) {
  return target ? key.src : key.dst;
}

}  // namespace

std::vector<std::optional<EdgePointVersion>> EdgeReader::end_versions(
    std::string_view edge_type, const std::vector<EdgePointKey>& unique, EdgeEnd end) const {
  const bool target = end == EdgeEnd::Target;
  EndVersions versions(unique.size());
  for (size_t i = 0; i < unique.size(); ++i) {
    const MemKey key = MemKey::edge(std::string(edge_type), unique[i].src, unique[i].dst);
    const MemtableEntry* entry = end_memtable_entry(state_.memtable(), state_.staged(), key);
    if (!entry) continue;
    if (entry->is_tombstone()) {
      versions[i] = EdgePointVersion{entry->lsn, EdgePointTombstone{}};
    } else {
      versions[i] = EdgePointVersion{entry->lsn,
                                     core::EdgeWriteRecord::from_json(*entry->payload).properties};
    }
  }

  // The keys by their end's node, nodes ascending: key indices per node.
  std::vector<size_t> order(unique.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const core::NodeId& na = end_node(unique[a], target);
    const core::NodeId& nb = end_node(unique[b], target);
    return na != nb ? na < nb : a < b;
  });
  std::vector<core::NodeId> nodes;
  std::vector<size_t> node_start;  // into `order`, nodes.size() + 1
  for (size_t k = 0; k < order.size(); ++k) {
    const core::NodeId& node = end_node(unique[order[k]], target);
    if (nodes.empty() || nodes.back() != node) {
      nodes.push_back(node);
      node_start.push_back(k);
    }
  }
  node_start.push_back(order.size());

  // Table position -> the nodes (indices into `nodes`, ascending) it may hold.
  const catalog::SstKind kind = target ? catalog::SstKind::EdgesInv : catalog::SstKind::EdgesFwd;
  std::map<size_t, std::vector<size_t>> candidates;
  for (size_t n = 0; n < nodes.size(); ++n) {
    for (const size_t position :
         state_.manifest_state().sst_index->ssts_for_id(kind, edge_type, nodes[n].bytes)) {
      candidates[position].push_back(n);
    }
  }
  std::vector<size_t> tables;
  tables.reserve(candidates.size());
  for (const auto& [position, held] : candidates) tables.push_back(position);
  std::sort(tables.begin(), tables.end(), [&](size_t a, size_t b) {
    const uint64_t la = state_.sst_at(a).max_lsn, lb = state_.sst_at(b).max_lsn;
    return la != lb ? la > lb : a > b;
  });

  for (const size_t position : tables) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    // The nodes with a key this table may still improve, behind the bloom screen.
    std::vector<size_t> pending;
    std::vector<core::NodeId> asked;
    for (const size_t n : candidates[position]) {
      bool improvable = false;
      for (size_t k = node_start[n]; k < node_start[n + 1] && !improvable; ++k) {
        const std::optional<EdgePointVersion>& held = versions[order[k]];
        improvable = !held || held->lsn < sst.max_lsn;
      }
      if (!improvable || !state_.bloom_may_contain(sst, nodes[n])) continue;
      pending.push_back(n);
      asked.push_back(nodes[n]);
    }
    if (pending.empty()) continue;
    const std::string path = state_.object_key(sst.path);
    const std::shared_ptr<const sst::edges::PagedEdgeReader> reader = paged_reader(path);
    const std::vector<std::optional<sst::edges::KeyEdgeRows>> found =
        reader->edge_metadata_many(asked);
    if (found.size() != asked.size()) {
      throw core::StorageError::invariant("edge metadata read returned a misaligned result");
    }
    for (size_t p = 0; p < pending.size(); ++p) {
      if (!found[p]) continue;
      const sst::edges::KeyEdgeRows& rows = *found[p];
      const size_t count = rows.partners.size();
      if (rows.lsns.size() != count || rows.tombstones.size() != count) {
        throw core::StorageError::invariant("edge metadata rows of unequal lengths");
      }
      const bool ascending = std::is_sorted(rows.partners.begin(), rows.partners.end());
      const size_t n = pending[p];
      for (size_t k = node_start[n]; k < node_start[n + 1]; ++k) {
        const size_t i = order[k];
        const core::NodeId& partner = end_partner(unique[i], target);
        size_t j = 0;
        size_t stop = count;
        if (ascending) {
          j = static_cast<size_t>(
              std::lower_bound(rows.partners.begin(), rows.partners.end(), partner) -
              rows.partners.begin());
        }
        for (; j < stop; ++j) {
          if (rows.partners[j] != partner) {
            if (ascending) stop = j;
            continue;
          }
          if (rows.tombstones[j] != 0) {
            merge_end_version(versions[i], EdgePointVersion{rows.lsns[j], EdgePointTombstone{}});
          } else {
            merge_end_version(
                versions[i],
                EdgePointVersion{rows.lsns[j], EdgePointRowRef{path, rows.first_ordinal + j}});
          }
        }
      }
    }
  }
  return versions;
}

std::vector<std::optional<core::PropertyMap>> EdgeReader::batch_end_properties(
    std::string_view edge_type, std::span<const EdgePointKey> keys, std::span<const EdgeEnd> ends,
    const std::vector<std::string>& properties) const {
  if (ends.size() != keys.size()) {
    throw core::StorageError::invariant("edge ends do not match the keys");
  }
  if (keys.empty()) return {};
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_edge_end_properties");
  // Each key once, with the end it came with first.
  std::vector<std::pair<EdgePointKey, EdgeEnd>> unique;
  unique.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) unique.emplace_back(keys[i], ends[i]);
  std::stable_sort(unique.begin(), unique.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  unique.erase(std::unique(unique.begin(), unique.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               unique.end());
  EndVersions versions(unique.size());
  for (const EdgeEnd end : {EdgeEnd::None, EdgeEnd::Source, EdgeEnd::Target}) {
    std::vector<EdgePointKey> part;
    std::vector<size_t> at;
    for (size_t i = 0; i < unique.size(); ++i) {
      if (unique[i].second != end) continue;
      part.push_back(unique[i].first);
      at.push_back(i);
    }
    if (part.empty()) continue;
    EndVersions found = end == EdgeEnd::None ? point_versions(edge_type, part, true)
                                             : end_versions(edge_type, part, end);
    for (size_t k = 0; k < at.size(); ++k) versions[at[k]] = std::move(found[k]);
  }
  std::vector<std::optional<core::PropertyMap>> answers =
      version_properties(edge_type, versions, properties);

  std::vector<std::optional<core::PropertyMap>> out;
  out.reserve(keys.size());
  for (const EdgePointKey& key : keys) {
    const auto it =
        std::lower_bound(unique.begin(), unique.end(), key,
                         [](const auto& a, const EdgePointKey& k) { return a.first < k; });
    out.push_back(answers[static_cast<size_t>(it - unique.begin())]);
  }
  return out;
}

}  // namespace zelkra::storage
