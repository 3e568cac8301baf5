// Batch node lookup: many identifiers at once, chunk by chunk. Each chunk asks the level-1
// node cache, then the level-2 one, once for all its identifiers; the rest are offered the
// memtable view's version and then every node table whose key range covers a pending
// identifier, each table read once for the pending identifiers within its range
// (node_lookup_tables.h). Versions are settled by LSN: a later source replaces the held version
// only with a strictly greater LSN, so among equal LSNs the memtable wins, then the table met
// first in manifest order.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"

namespace zelkra::storage {

namespace {

using sst::nodes::NodeIdHash;
using PendingIds = sst::nodes::NodeIdSet;
using sst::nodes::NodeVersion;
using sst::nodes::NodeVersions;

// Up to this many ids a chunk finds repeated ids by comparing, without a hash map.
constexpr size_t kFewIds = 16;

// The run of `sorted` (ascending) within the table's key range [min_key, max_key]: the only
// pending ids the table can hold, so the only ones worth asking it for (each costs a probe of
// its side-car or a search of its rows). Empty when none lies in the range.
std::span<const core::NodeId> ids_in_key_range(const catalog::SstDescriptor& sst,
                                               std::span<const core::NodeId> sorted) {
  const auto from = std::lower_bound(
      sorted.begin(), sorted.end(), sst.min_key,
      [](const core::NodeId& id, const catalog::SstKey& key) { return id.bytes < key; });
  const auto to = std::upper_bound(
      from, sorted.end(), sst.max_key,
      [](const catalog::SstKey& key, const core::NodeId& id) { return key < id.bytes; });
  return sorted.subspan(static_cast<size_t>(from - sorted.begin()), static_cast<size_t>(to - from));
}

// Each table is asked only for the pending ids within its key range unless
// ZELKRA_BATCH_LOOKUP_TABLE_RANGE is exactly "0" (every table in range of any is then asked for
// all of them).
bool table_range_road() {
  const char* text = core::env_value("ZELKRA_BATCH_LOOKUP_TABLE_RANGE");
  return text == nullptr || std::string_view(text) != "0";
}

// A copy of `record` with only the properties `only` names (every one when null); `only` is
// ascending, so the copy's entries go in at its end.
NodeRecord copy_of(const NodeRecord& record, const std::vector<std::string>* only) {
  if (only == nullptr) return record;
  NodeRecord copy{record.id, record.labels, {}, record.lsn, record.schema_version};
  for (const std::string& name : *only) {
    if (const auto it = record.properties.find(name); it != record.properties.end()) {
      copy.properties.emplace_hint(copy.properties.end(), it->first, it->second);
    }
  }
  return copy;
}

}  // namespace

std::vector<std::optional<NodeRecord>> NodeReader::batch_lookup(
    std::string_view label, std::span<const core::NodeId> ids,
    const std::vector<std::string>* only) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes");
  if (ids.empty()) return {};
  const uint64_t chunk = std::max<uint64_t>(1, sst::nodes::batch_lookup_chunk_from_env());
  if (ids.size() <= chunk) return batch_lookup_chunk(label, ids, only);
  std::vector<std::optional<NodeRecord>> answers;
  answers.reserve(ids.size());
  for (size_t start = 0; start < ids.size(); start += chunk) {
    const size_t count = std::min<uint64_t>(chunk, ids.size() - start);
    std::vector<std::optional<NodeRecord>> part =
        batch_lookup_chunk(label, ids.subspan(start, count), only);
    std::move(part.begin(), part.end(), std::back_inserter(answers));
  }
  return answers;
}

void NodeReader::batch_visit(std::string_view label, std::span<const core::NodeId> ids,
                             const std::function<void(size_t, const NodeRecord&)>& visit) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_lookup_nodes");
  const uint64_t chunk = std::max<uint64_t>(1, sst::nodes::batch_lookup_chunk_from_env());
  for (size_t start = 0; start < ids.size(); start += chunk) {
    const size_t count = std::min<uint64_t>(chunk, ids.size() - start);
    batch_visit_chunk(label, ids.subspan(start, count),
                      [&](size_t i, const SharedNodeEntry& entry) { visit(start + i, *entry); });
  }
}

std::vector<std::optional<NodeRecord>> NodeReader::batch_lookup_chunk(
    std::string_view label, std::span<const core::NodeId> ids,
    const std::vector<std::string>* only) const {
  std::vector<std::optional<NodeRecord>> slots(ids.size());
  batch_visit_chunk(label, ids, [&](size_t i, const SharedNodeEntry& entry) {
    slots[i].emplace(copy_of(*entry, only));
  });
  return slots;
}

void NodeReader::batch_visit_chunk(
    std::string_view label, std::span<const core::NodeId> ids,
    const std::function<void(size_t, const SharedNodeEntry&)>& visit) const {
  if (ids.empty()) return;
  // The distinct ids in order of first appearance; the positions of each one are chained from
  // `first[d]` through `next`. A single id needs no map.
  constexpr size_t kEnd = SIZE_MAX;
  std::vector<core::NodeId> distinct;
  std::vector<size_t> first;
  std::vector<size_t> next(ids.size(), kEnd);
  distinct.reserve(ids.size());
  first.reserve(ids.size());
  if (ids.size() <= kFewIds) {
    // A search's page of hits: comparing with the ids met so far costs less than a map.
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto met = std::find(distinct.begin(), distinct.end(), ids[i]);
      if (met == distinct.end()) {
        distinct.push_back(ids[i]);
        first.push_back(i);
        continue;
      }
      size_t last = first[static_cast<size_t>(met - distinct.begin())];
      while (next[last] != kEnd) last = next[last];
      next[last] = i;
    }
  } else {
    std::unordered_map<core::NodeId, size_t, NodeIdHash> last;  // id -> its latest position
    last.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto [it, added] = last.try_emplace(ids[i], i);
      if (added) {
        distinct.push_back(ids[i]);
        first.push_back(i);
      } else {
        next[it->second] = i;
        it->second = i;
      }
    }
  }
  // Every position of distinct id `d` gets its own copy of the shared answer.
  const auto answer = [&](size_t d, const SharedNodeEntry& entry) {
    for (size_t i = first[d]; i != kEnd; i = next[i]) {
      if (entry) visit(i, entry);
    }
  };

  // The node caches, one batched read per level.
  std::vector<size_t> pending;  // distinct ids by index
  {
    std::vector<NodeCacheKey> keys;
    keys.reserve(distinct.size());
    for (const core::NodeId& id : distinct) keys.push_back(state_.cache_key(label, id));
    // Only what a table read found goes into the statement's cache: a hit of the shared cache
    // is as cheap to ask again there.
    NodeCache* statement = state_.node_cache_l1_if_made();
    std::vector<size_t> l2_asked;
    std::vector<NodeCacheKey> l2_keys;
    if (statement == nullptr) {
      // No statement cache: every id goes to the shared cache, or else stays pending.
      l2_asked.resize(keys.size());
      for (size_t d = 0; d < keys.size(); ++d) l2_asked[d] = d;
      if (state_.node_cache_l2()) {
        l2_keys = std::move(keys);
      } else {
        pending = std::move(l2_asked);
        l2_asked.clear();
      }
    } else {
      const auto l1 = statement->get_many_shared(keys);
      l2_asked.reserve(keys.size());
      l2_keys.reserve(keys.size());
      for (size_t d = 0; d < keys.size(); ++d) {
        if (l1[d]) {
          core::profile::record("Snapshot::batch_lookup_nodes.l1_hit", 0);
          answer(d, *l1[d]);
        } else if (state_.node_cache_l2()) {
          l2_asked.push_back(d);
          l2_keys.push_back(std::move(keys[d]));
        } else {
          pending.push_back(d);
        }
      }
    }
    if (state_.node_cache_l2() && !l2_keys.empty()) {
      const auto l2 = state_.node_cache_l2()->get_many_shared(l2_keys);
      for (size_t i = 0; i < l2_keys.size(); ++i) {
        if (!l2[i]) {
          pending.push_back(l2_asked[i]);
          continue;
        }
        core::profile::record("Snapshot::batch_lookup_nodes.l2_hit", 0);
        answer(l2_asked[i], *l2[i]);
      }
    }
  }
  if (pending.empty()) return;

  // The memtable view first; its versions stay pending, since a table may hold a newer one.
  NodeVersions versions;
  for (const size_t d : pending) {
    const core::NodeId& id = distinct[d];
    std::optional<MemtableEntry> entry = state_.memtable_node_entry(id);
    if (!entry) continue;
    NodeVersion version{entry->lsn, std::nullopt};
    if (!entry->is_tombstone()) version.record = state_.decode_memtable_node(id, *entry);
    versions.insert_or_assign(id, std::move(version));
  }

  std::sort(pending.begin(), pending.end(),
            [&](size_t a, size_t b) { return distinct[a] < distinct[b]; });
  std::vector<core::NodeId> sorted;
  sorted.reserve(pending.size());
  for (const size_t d : pending) sorted.push_back(distinct[d]);
  const PendingIds pending_set(sorted.begin(), sorted.end());
  const bool by_range = table_range_road();
  for (const size_t position : node_table_positions(state_.manifest())) {
    const catalog::SstDescriptor& sst = state_.manifest_state().manifest.ssts[position];
    const std::span<const core::NodeId> in_range = ids_in_key_range(sst, sorted);
    if (in_range.empty()) continue;
    if (!by_range || in_range.size() == sorted.size()) {
      batch_lookup_in_table(state_, sst, pending_set, sorted, versions);
      continue;
    }
    core::profile::record("Snapshot::batch_lookup_nodes.table_range", 0);
    batch_lookup_in_table(state_, sst, pending_set, in_range, versions);
  }

  // One record per answer, shared by both caches; the callers get copies.
  const std::string wanted(label);
  for (const size_t d : pending) {
    const core::NodeId& id = distinct[d];
    SharedNodeEntry found;
    if (auto it = versions.find(id); it != versions.end() && it->second.record) {
      if (label.empty() || it->second.record->labels.contains(wanted)) {
        found = std::make_shared<const NodeRecord>(std::move(*it->second.record));
      }
    }
    answer(d, found);
    const NodeCacheKey key = state_.cache_key(label, id);
    if (state_.node_cache_l2()) state_.node_cache_l2()->insert_shared(key, found);
    state_.node_cache_l1().insert_shared(key, std::move(found));
  }
}

}  // namespace zelkra::storage
