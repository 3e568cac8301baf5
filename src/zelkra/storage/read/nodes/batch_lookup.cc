// Batch node lookup: many identifiers at once, chunk by chunk. Each chunk asks the level-1
// node cache, then the level-2 one, once for all its identifiers; the rest are offered the
// memtable view's version and then every node table whose key range covers a pending
// identifier, each table read once for the whole chunk (node_lookup_tables.h). Versions are
// settled by LSN: a later source replaces the held version only with a strictly greater LSN,
// so among equal LSNs the memtable wins, then the table met first in manifest order.
#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"

namespace zelkra::storage {

namespace {

using sst::nodes::NodeIdHash;
using PendingIds = sst::nodes::NodeIdSet;
using sst::nodes::NodeVersion;
using sst::nodes::NodeVersions;

bool key_range_holds_any(const catalog::SstDescriptor& sst, std::span<const core::NodeId> sorted) {
  // The first pending id not below min_key must not be above max_key.
  const auto it = std::lower_bound(
      sorted.begin(), sorted.end(), sst.min_key,
      [](const core::NodeId& id, const catalog::SstKey& key) { return id.bytes < key; });
  return it != sorted.end() && !(sst.max_key < it->bytes);
}

}  // namespace

std::vector<std::optional<NodeRecord>> NodeReader::batch_lookup(
    std::string_view label, std::span<const core::NodeId> ids) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes");
  if (ids.empty()) return {};
  const uint64_t chunk = std::max<uint64_t>(1, sst::nodes::batch_lookup_chunk_from_env());
  if (ids.size() <= chunk) return batch_lookup_chunk(label, ids);
  std::vector<std::optional<NodeRecord>> answers;
  answers.reserve(ids.size());
  for (size_t start = 0; start < ids.size(); start += chunk) {
    const size_t count = std::min<uint64_t>(chunk, ids.size() - start);
    std::vector<std::optional<NodeRecord>> part =
        batch_lookup_chunk(label, ids.subspan(start, count));
    std::move(part.begin(), part.end(), std::back_inserter(answers));
  }
  return answers;
}

std::vector<std::optional<NodeRecord>> NodeReader::batch_lookup_chunk(
    std::string_view label, std::span<const core::NodeId> ids) const {
  std::vector<std::optional<NodeRecord>> slots(ids.size());
  if (ids.empty()) return slots;
  std::unordered_map<core::NodeId, std::vector<size_t>, NodeIdHash> positions;
  std::vector<core::NodeId> distinct;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::vector<size_t>& at = positions[ids[i]];
    if (at.empty()) distinct.push_back(ids[i]);
    at.push_back(i);
  }
  const auto answer = [&](const core::NodeId& id, const NodeCacheEntry& entry) {
    for (const size_t i : positions[id]) slots[i] = entry;
  };

  // The node caches, one batched read per level.
  std::vector<core::NodeId> pending;
  {
    std::vector<NodeCacheKey> keys;
    keys.reserve(distinct.size());
    for (const core::NodeId& id : distinct) keys.push_back(state_.cache_key(label, id));
    const auto l1 = state_.node_cache_l1().get_many(keys);
    std::vector<NodeCacheKey> l2_keys;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (l1[i]) {
        core::profile::record("Snapshot::batch_lookup_nodes.l1_hit", 0);
        answer(distinct[i], *l1[i]);
      } else if (state_.node_cache_l2()) {
        l2_keys.push_back(std::move(keys[i]));
      } else {
        pending.push_back(distinct[i]);
      }
    }
    if (state_.node_cache_l2() && !l2_keys.empty()) {
      const auto l2 = state_.node_cache_l2()->get_many(l2_keys);
      for (size_t i = 0; i < l2_keys.size(); ++i) {
        if (!l2[i]) {
          pending.push_back(l2_keys[i].id);
          continue;
        }
        core::profile::record("Snapshot::batch_lookup_nodes.l2_hit", 0);
        answer(l2_keys[i].id, *l2[i]);
        state_.node_cache_l1().insert(l2_keys[i], std::move(*l2[i]));
      }
    }
  }
  if (pending.empty()) return slots;

  // The memtable view first; its versions stay pending, since a table may hold a newer one.
  NodeVersions versions;
  for (const core::NodeId& id : pending) {
    std::optional<MemtableEntry> entry = state_.memtable_node_entry(id);
    if (!entry) continue;
    NodeVersion version{entry->lsn, std::nullopt};
    if (!entry->is_tombstone()) version.record = state_.decode_memtable_node(id, *entry);
    versions.insert_or_assign(id, std::move(version));
  }

  std::sort(pending.begin(), pending.end());
  const PendingIds pending_set(pending.begin(), pending.end());
  for (const size_t position : node_table_positions(state_.manifest())) {
    const catalog::SstDescriptor& sst = state_.manifest_state().manifest.ssts[position];
    if (!key_range_holds_any(sst, pending)) continue;
    batch_lookup_in_table(state_, sst, pending_set, pending, versions);
  }

  for (const core::NodeId& id : pending) {
    NodeCacheEntry found;
    if (auto it = versions.find(id); it != versions.end() && it->second.record) {
      if (label.empty() || it->second.record->labels.contains(std::string(label))) {
        found = std::move(it->second.record);
      }
    }
    answer(id, found);
    const NodeCacheKey key = state_.cache_key(label, id);
    if (state_.node_cache_l2()) state_.node_cache_l2()->insert(key, found);
    state_.node_cache_l1().insert(key, std::move(found));
  }
  return slots;
}

}  // namespace zelkra::storage
