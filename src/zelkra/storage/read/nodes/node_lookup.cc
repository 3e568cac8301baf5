// NodeReader: one node through the node caches, then by identifier through the memtable view
// and the node tables; the label of a node.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/tables/node_lookup_tables.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::storage {

namespace {

// Whether a lookup through the node caches keeps a record read from a node-record index in
// those caches alone, not also its stored bytes in the index page cache: the cached record
// answers a repeated lookup, and not keeping the bytes spares every cold lookup a cache insert
// and the memory it grows by. Only where the process-wide node cache is on.
// ZELKRA_NODE_RECORD_KEPT_ONCE=0 keeps both.
bool record_kept_once(const SnapshotState& state) {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_NODE_RECORD_KEPT_ONCE");
    return value == nullptr || std::string_view(value) != "0";
  }();
  if (!enabled || !state.node_cache_l2()) return false;
  core::profile::record("NodeReader.record_kept_once", 0);
  return true;
}

// The nodes lookup_text answered from their text lately, by a fingerprint of the key in a slot
// of its own: a node looked up again takes the record road, which keeps it in the node cache, so
// that a node read often is answered from there (a hit costs a third of a read of the text). A
// slot holds the latest key that fell in it; a race between threads only changes which road one
// lookup takes.
class RecentTextLookups {
 public:
  // Whether the key was the last one in its slot, which it becomes either way.
  bool seen_again(uint64_t namespace_identity, std::string_view label, const core::NodeId& id) {
    uint64_t fingerprint = std::hash<std::string_view>()(label) ^ namespace_identity;
    uint64_t half[2];
    std::memcpy(half, id.bytes.data(), sizeof(half));
    fingerprint = (fingerprint ^ half[0]) * 0x9E3779B97F4A7C15ULL;
    fingerprint = (fingerprint ^ half[1]) * 0xC2B2AE3D27D4EB4FULL;
    fingerprint ^= fingerprint >> 29;
    fingerprint |= 1;  // 0 marks an empty slot
    std::atomic<uint64_t>& slot = slots_[fingerprint >> (64 - kSlotBits)];
    if (slot.load(std::memory_order_relaxed) == fingerprint) return true;
    slot.store(fingerprint, std::memory_order_relaxed);
    return false;
  }

 private:
  static constexpr int kSlotBits = 14;
  std::array<std::atomic<uint64_t>, size_t{1} << kSlotBits> slots_{};
};

RecentTextLookups& recent_text_lookups() {
  static auto* recent = new RecentTextLookups();
  return *recent;
}

}  // namespace

template <class Version, class FromMemtable, class FromLiveRow>
std::optional<Version> NodeReader::newest_version(core::NodeId id, bool keep_record_values,
                                                  bool with_text, FromMemtable&& from_memtable,
                                                  FromLiveRow&& from_live_row) const {
  VersionCandidate<Version> candidate;
  if (std::optional<MemtableEntry> entry = state_.memtable_node_entry(id)) {
    if (entry->is_tombstone()) {
      candidate.offer(entry->lsn, std::nullopt);
    } else {
      candidate.offer(entry->lsn, from_memtable(*entry));
    }
  }
  // Every node table whose key range holds `id`, after the memtable. The candidates are read
  // in manifest order, as the batch lookup reads them, so that both settle equal LSNs alike.
  std::vector<size_t> tables = state_.manifest_state().sst_index->node_ssts_for_id(id.bytes);
  std::sort(tables.begin(), tables.end());
  for (const size_t position : tables) {
    const catalog::SstDescriptor& sst = state_.manifest_state().manifest.ssts[position];
    std::shared_ptr<const std::string> text;
    sst::nodes::NodeRowLookup row =
        lookup_node_in_table(state_, sst, id, keep_record_values, with_text ? &text : nullptr);
    switch (row.kind) {
      case sst::nodes::NodeRowLookup::Kind::NotFound:
        break;
      case sst::nodes::NodeRowLookup::Kind::Tombstone:
        candidate.offer(row.lsn, std::nullopt);
        break;
      case sst::nodes::NodeRowLookup::Kind::Live:
        candidate.offer(row.lsn, from_live_row(row, sst, text));
        break;
    }
  }
  return candidate.take_live();
}

std::optional<NodeRecord> NodeReader::lookup(std::string_view label, core::NodeId id) const {
  const SharedNodeEntry found = lookup_shared(label, id);
  if (!found) return std::nullopt;
  return *found;
}

SharedNodeEntry NodeReader::lookup_shared(std::string_view label, core::NodeId id) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_node");
  const NodeCacheKey key = state_.cache_key(label, id);
  if (!state_.single_read()) {
    if (std::optional<NodeCacheEntry> hit = state_.node_cache_l1().get(key)) {
      core::profile::record("Snapshot::lookup_node.l1_hit", 0);
      if (!*hit) return nullptr;
      return std::make_shared<const NodeRecord>(std::move(**hit));
    }
  }
  if (state_.node_cache_l2()) {
    const auto hits = state_.node_cache_l2()->get_many_shared({&key, 1});
    if (hits[0]) {
      core::profile::record("Snapshot::lookup_node.l2_hit", 0);
      if (!state_.single_read()) state_.node_cache_l1().insert_shared(key, *hits[0]);
      return *hits[0];
    }
  }
  std::optional<NodeRecord> found = newest_by_id(id, !record_kept_once(state_));
  if (found && !label.empty() && !found->labels.contains(std::string(label))) found.reset();
  // One record shared by both caches and the caller.
  SharedNodeEntry shared = found ? std::make_shared<const NodeRecord>(std::move(*found)) : nullptr;
  if (!state_.single_read()) state_.node_cache_l1().insert_shared(key, shared);
  if (state_.node_cache_l2()) state_.node_cache_l2()->insert_shared(key, shared);
  return shared;
}

NodeLookupText NodeReader::lookup_text(std::string_view label, core::NodeId id) const {
  if (!state_.single_read()) return {lookup_shared(label, id), std::nullopt};
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_node");
  if (state_.node_cache_l2()) {
    const NodeCacheKey key = state_.cache_key(label, id);
    const auto hits = state_.node_cache_l2()->get_many_shared({&key, 1});
    if (hits[0]) {
      core::profile::record("Snapshot::lookup_node.l2_hit", 0);
      return {*hits[0], std::nullopt};
    }
  }
  if (recent_text_lookups().seen_again(state_.namespace_identity(), label, id)) {
    core::profile::record("NodeReader.lookup_text.seen_again", 0);
    return {lookup_shared(label, id), std::nullopt};
  }
  core::profile::record("NodeReader.lookup_text", 0);
  // The versions as newest_by_id offers them, a text standing for a record not decoded.
  using Version = std::variant<NodeRecord, NodeVersionText>;
  std::optional<Version> found = newest_version<Version>(
      id, true, true,
      [&](const MemtableEntry& entry) {
        return Version(NodeVersionText{id, entry.lsn,
                                       std::make_shared<const std::string>(entry.payload.view()),
                                       std::nullopt});
      },
      [&](sst::nodes::NodeRowLookup& row, const catalog::SstDescriptor& sst,
          std::shared_ptr<const std::string>& text) -> std::optional<Version> {
        if (text) return Version(NodeVersionText{id, row.lsn, std::move(text), sst.scope});
        if (row.record) return Version(std::move(*row.record));
        return std::nullopt;
      });
  if (!found) return {};
  if (NodeVersionText* text = std::get_if<NodeVersionText>(&*found)) {
    return {nullptr, std::move(*text)};
  }
  NodeRecord& record = std::get<NodeRecord>(*found);
  if (!label.empty() && !record.labels.contains(std::string(label))) return {};
  return {std::make_shared<const NodeRecord>(std::move(record)), std::nullopt};
}

std::optional<NodeRecord> NodeReader::lookup_by_id(core::NodeId id) const {
  return newest_by_id(id, true);
}

std::optional<NodeRecord> NodeReader::newest_by_id(core::NodeId id, bool keep_record_values) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::lookup_node_by_id");
  return newest_version<NodeRecord>(
      id, keep_record_values, false,
      [&](const MemtableEntry& entry) { return state_.decode_memtable_node(id, entry); },
      [](sst::nodes::NodeRowLookup& row, const catalog::SstDescriptor&,
         std::shared_ptr<const std::string>&) { return std::move(row.record); });
}

std::optional<std::string> NodeReader::resolve_label(
    core::NodeId node, const std::map<core::NodeId, std::string>& known) const {
  if (const auto it = known.find(node); it != known.end()) return it->second;
  for (const std::string& label : label_names(state_.manifest(), state_.label_dict())) {
    if (lookup(label, node)) return label;
  }
  return std::nullopt;
}

}  // namespace zelkra::storage
