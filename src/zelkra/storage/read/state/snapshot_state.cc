// SnapshotState: construction, attachments, the node cache key and the memtable views.

#include "zelkra/storage/read/state/snapshot_state.h"

#include <fmt/format.h>

#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/cache/cache_budgets.h"

namespace zelkra::storage {

SnapshotCacheBudgets SnapshotCacheBudgets::from_env(const core::EnvLookup& env) {
  // The fields are filled by position, so these calls must follow the declaration order of the
  // struct. All four are uint64_t, and a swapped pair would compile and silently exchange two
  // budgets.
  return SnapshotCacheBudgets{
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_NODE_CACHE_MAX_BYTES"),
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES"),
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES"),
      cache::snapshot_cache_budget(env, "ZELKRA_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES"),
  };
}

size_t RowGroupCacheKeyHash::operator()(const RowGroupCacheKey& key) const noexcept {
  // The shift keeps the two hashes from being combined symmetrically. Colliding keys still stay
  // apart, because the map also compares path and row group for equality.
  return std::hash<std::string>{}(key.path) ^ (std::hash<uint64_t>{}(key.row_group) << 1);
}

// A null memtable becomes an empty map, so later reads dereference memtable_ without a check. The
// default root path is derived from store_, not from the moved-from parameter; this works because
// store_ is declared, and so initialized, before root_path_.
SnapshotState::SnapshotState(SharedManifest manifest_state, MemtableView memtable,
                             StoreHandle store, const SnapshotCacheBudgets& budgets,
                             std::shared_ptr<const std::string> root_path)
    : manifest_state_(std::move(manifest_state)),
      store_(std::move(store)),
      memtable_(memtable ? std::move(memtable) : std::make_shared<const MemtableMap>()),
      root_path_(root_path ? std::move(root_path)
                           : std::make_shared<const std::string>(store_.paths.join().text())),
      budgets_(budgets) {}

// Three caches take their byte limit from the budgets, while pinned sources use a fixed one. The
// entry limits are constants, so raising the row-group budget still keeps at most two row groups.
SnapshotReaderCaches::SnapshotReaderCaches(const SnapshotCacheBudgets& budgets)
    : row_groups(budgets.row_group, kRowGroupCacheMaxEntries),
      node_property_readers(budgets.node_property_reader, kNodePropertyReaderCacheMaxEntries),
      pinned_sources(kPinnedSourceCacheBytes, kPinnedSourceCacheMaxEntries),
      edge_readers(budgets.edge_reader, kEdgeReaderCacheMaxEntries),
      budgets_(budgets) {}

SnapshotReaderCaches& SnapshotState::reader_caches() const {
  // The check and the creation share one lock, so readers racing on first use get the same set.
  // The reference stays good while this state holds that set, which is why a shared set has to be
  // attached before any read.
  const std::lock_guard lock(lazy_mutex_);
  if (!reader_caches_) reader_caches_ = std::make_shared<SnapshotReaderCaches>(budgets_);
  return *reader_caches_;
}

SnapshotReaderCaches* SnapshotState::reader_caches_if_made() const {
  const std::lock_guard lock(lazy_mutex_);
  return reader_caches_.get();
}

// With staged nodes this must run after attach_node_cache_l2 and attach_memtable_index, since
// either one called later would put back what is dropped here. The staged map is frozen as const
// once moved in.
void SnapshotState::attach_staged(MemtableMap staged, catalog::LabelDict working_labels,
                                  bool staged_nodes) {
  staged_ = std::make_shared<const MemtableMap>(std::move(staged));
  working_labels_ = std::move(working_labels);
  staged_nodes_ = staged_nodes;
  if (staged_nodes) {
    // The shared node cache and the memtable index capture describe committed data only.
    node_cache_l2_.reset();
    // Without a generation, cache_version() falls back to the manifest version.
    memtable_generation_.reset();
    memtable_index_ = {};
  }
}

void SnapshotState::attach_memtable_index(MemtableIndexCapture capture) {
  // Both values are copied out before the capture is moved into memtable_index_ on the last line;
  // reading them after the move could find them emptied.
  memtable_generation_ = capture.generation;
  label_members_ = capture.label_members;
  memtable_index_ = std::move(capture);
}

NodeCache& SnapshotState::node_cache_l1() const {
  const std::lock_guard lock(lazy_mutex_);
  if (!node_cache_l1_) node_cache_l1_ = std::make_unique<NodeCache>(budgets_.node_cache);
  return *node_cache_l1_;
}

NodeCache* SnapshotState::node_cache_l1_if_made() const {
  const std::lock_guard lock(lazy_mutex_);
  return node_cache_l1_.get();
}

uint64_t SnapshotState::cache_version() const {
  // Presence decides, not the value: a captured generation of 0 is used as it is. Generation 7
  // over manifest version 3 gives 7.
  return memtable_generation_ ? *memtable_generation_ : manifest_state_->manifest.version;
}

std::unique_ptr<MemtableEdgeIter> SnapshotState::memtable_edges_iter(std::string_view edge_type,
                                                                     core::NodeId node,
                                                                     bool incoming) const {
  return make_memtable_edges_iter(*memtable_, staged_.get(), edge_type, node, incoming);
}

std::optional<MemtableEntry> SnapshotState::memtable_node_entry(core::NodeId id) const {
  const MemKey key = MemKey::node(id);
  const MemtableEntry* committed_entry = memtable_->get(key);
  const MemtableEntry* staged_entry = staged_ ? staged_->get(key) : nullptr;
  if (committed_entry && staged_entry) {
    // The comparison is strict, so LSN 10 on both sides picks the staged entry, while committed 11
    // against staged 10 picks the committed one. The entry is returned by value, and a tombstone
    // is returned too, so the caller has to check for it.
    return committed_entry->lsn > staged_entry->lsn ? *committed_entry : *staged_entry;
  }
  if (committed_entry) return *committed_entry;
  if (staged_entry) return *staged_entry;
  return std::nullopt;
}

NodeRecord SnapshotState::decode_memtable_node(core::NodeId id, const MemtableEntry& entry) const {
  // The payload is dereferenced unchecked, so the caller must pass a put that carries one, not a
  // tombstone. Label ids go through label_dict(), which lets ids added by staged writes resolve,
  // and the LSN comes from the entry rather than the JSON.
  core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry.payload);
  return NodeRecord{id, label_names_from_ids(record.labels, label_dict()),
                    std::move(record.properties), entry.lsn, record.schema_version};
}

NodeCacheKey SnapshotState::cache_key(std::string_view label, core::NodeId id) const {
  return NodeCacheKey{root_path_, namespace_identity_, cache_version(), std::string(label), id};
}

const catalog::SstDescriptor& SnapshotState::sst_at(size_t position) const {
  const std::vector<catalog::SstDescriptor>& ssts = manifest().ssts;
  // With 4 tables, position 3 is the last one accepted and 4 throws. The returned reference points
  // into the shared manifest and lives as long as it does.
  if (position >= ssts.size()) {
    throw core::StorageError::invariant(
        fmt::format("SST index {} is beyond the manifest's {} tables", position, ssts.size()));
  }
  return ssts[position];
}

}  // namespace zelkra::storage
