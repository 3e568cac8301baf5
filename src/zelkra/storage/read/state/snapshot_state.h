// SnapshotState: what one snapshot reads, shared by reference with every reader of that snapshot
// (NodeReader, LabelScanReader, EdgeReader, AdjacencyReader, PropertyReader). It fixes one
// manifest version (shared by reference count with the session and other readers), one version of
// the committed memtable and, for the write paths, the session's staged writes; beside them it owns
// the caches that live exactly as long as it does and shares the process-wide ones. It also
// fetches the snapshot's objects (object_fetch.cc) and opens node property pages
// (node_property_pages.cc), since every reader goes through the caches these keep.
//
// The memtable view and the staged overlay are persistent maps held by reference count, so a
// snapshot never sees a later commit and its reads need no lock of their own. The memtable index
// capture and the unique index are held by counted reference too: a pool task that outlives its
// query still reads live memory.
//
// Sources and versions. Every read offers the memtable view first (the committed memtable,
// then the staged overlay) and the tables after it. A version met later replaces the held one
// only when its LSN is strictly greater, so among equal LSNs the first one met stays. A
// tombstone is a version like any other; a winning tombstone makes the node or edge absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_index.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/memtable/unique_index.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/read/state/bloom_filter_memo.h"
#include "zelkra/storage/read/state/node_cache.h"
#include "zelkra/storage/read/state/snapshot_reader_cache.h"
#include "zelkra/storage/read_cache/cached_values.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/pages/node_property_pages.h"

namespace zelkra::storage::sst::edges {
class PagedEdgeReader;
}

namespace zelkra::storage::sst::nodes {
class BloomFilter;
}  // namespace zelkra::storage::sst::nodes

namespace zelkra::storage {

// Byte budgets of the per-snapshot caches, read from the environment at every construction:
// ZELKRA_SNAPSHOT_NODE_CACHE_MAX_BYTES, _ROW_GROUP_CACHE_, _EDGE_READER_CACHE_ and
// _NODE_PROPERTY_READER_CACHE_MAX_BYTES (unset: the whole cache budget / 64, at most 1 MiB;
// malformed: 0, which makes the cache keep nothing).
struct SnapshotCacheBudgets {
  uint64_t node_cache = 0;
  uint64_t row_group = 0;
  uint64_t edge_reader = 0;
  uint64_t node_property_reader = 0;

  static SnapshotCacheBudgets from_env(const core::EnvLookup& env);
  friend bool operator==(const SnapshotCacheBudgets&, const SnapshotCacheBudgets&) = default;
};

// Key of the decoded row-group cache: the SST object's path and the row-group index.
struct RowGroupCacheKey {
  std::string path;
  uint64_t row_group = 0;
  friend bool operator==(const RowGroupCacheKey&, const RowGroupCacheKey&) = default;
};
struct RowGroupCacheKeyHash {
  size_t operator()(const RowGroupCacheKey& key) const noexcept;
};

// The table-read caches of a snapshot: decoded row groups, node property page readers, bound
// range sources and paged edge readers. All they hold describes immutable objects named by one
// manifest version, so the snapshots of the committed views that share that version share one
// set (CommittedView::reader_caches) and a statement finds what the one before it opened; any
// other snapshot makes a set of its own on first use.
class SnapshotReaderCaches {
 public:
  explicit SnapshotReaderCaches(const SnapshotCacheBudgets& budgets);
  SnapshotReaderCaches(const SnapshotReaderCaches&) = delete;
  SnapshotReaderCaches& operator=(const SnapshotReaderCaches&) = delete;

  // The budgets the set was made with.
  const SnapshotCacheBudgets& budgets() const { return budgets_; }

  SnapshotReaderCache<RowGroupCacheKey, DecodedRowGroup, RowGroupCacheKeyHash> row_groups;
  SnapshotReaderCache<std::string, sst::pages::NodePropertyPages> node_property_readers;
  SnapshotReaderCache<std::string, PinnedObjectRangeSource> pinned_sources;
  SnapshotReaderCache<std::string, sst::edges::PagedEdgeReader> edge_readers;
  BloomFilterMemo bloom_filters;

  static constexpr uint64_t kRowGroupCacheMaxEntries = 2;
  static constexpr uint64_t kEdgeReaderCacheMaxEntries = 32;
  static constexpr uint64_t kNodePropertyReaderCacheMaxEntries = 32;
  static constexpr uint64_t kPinnedSourceCacheBytes = 65536;
  static constexpr uint64_t kPinnedSourceCacheMaxEntries = 64;

 private:
  SnapshotCacheBudgets budgets_;
};

class AdjacencyCache;
class StorageCaches;

using SharedManifest = std::shared_ptr<const LoadedManifest>;

class SnapshotState {
 public:
  // A node table at least this large is read by ranges unless its bytes are already cached.
  static constexpr uint64_t kRangedReadThreshold = 16ull << 20;

  // The bare state: the manifest state, the memtable view and the store. No shared caches, no
  // staged overlay. No I/O, no failure. `root_path` may be null (derived from the store).
  SnapshotState(SharedManifest manifest_state, MemtableView memtable, StoreHandle store,
                const SnapshotCacheBudgets& budgets,
                std::shared_ptr<const std::string> root_path = nullptr);
  SnapshotState(const SnapshotState&) = delete;
  SnapshotState& operator=(const SnapshotState&) = delete;

  // ---- attachments (construction steps of the session's snapshots) ----

  void attach_node_cache_l2(std::shared_ptr<NodeCache> cache) { node_cache_l2_ = std::move(cache); }
  // The read-your-writes overlay: the staged map becomes the overlay and the working label
  // dictionary replaces the manifest's, so that staged label ids resolve. With staged node
  // writes the shared node cache and the memtable index capture are dropped: they describe
  // committed data only.
  void attach_staged(MemtableMap staged, catalog::LabelDict working_labels, bool staged_nodes);
  // The memtable index generation captured with the snapshot; it keys the node caches.
  void set_memtable_generation(uint64_t generation) { memtable_generation_ = generation; }
  // The session's memtable index as captured under its lock: the generation (which then keys
  // the node caches), that generation's count cache and the claimant map in force, each held
  // by counted reference.
  void attach_memtable_index(MemtableIndexCapture capture);
  // The label members of the committed memtable (null: unknown). attach_memtable_index brings
  // those of its capture; a staged snapshot keeps them, as they describe the committed memtable
  // alone and the staged overlay is walked whole.
  void attach_label_members(SharedLabelMembers members) { label_members_ = std::move(members); }
  // The session's unique index with its transactional claims; only a staged snapshot that
  // carries staged node writes has it. Held by counted reference, so a task that outlives the
  // query still reads live memory.
  void attach_unique_index(std::shared_ptr<UniqueIndex> index) { unique_index_ = std::move(index); }
  // The identity of the opened namespace (the writer session's); it keys the node caches.
  void set_namespace_identity(uint64_t identity) { namespace_identity_ = identity; }
  // Marks a snapshot made for one read: its level-1 node cache would only cost (no answer is
  // asked for twice), so lookups use the level-2 cache alone.
  void serve_single_read() { single_read_ = true; }
  // The typed caches of fetched and decoded objects that this snapshot's reads use: the
  // session's process-wide set, or a client's own set in its place (null: no caching).
  void attach_storage_caches(std::shared_ptr<StorageCaches> caches) {
    storage_caches_ = std::move(caches);
  }
  // The process-wide adjacency cache, or null (then edge reads use the edge tables alone).
  void attach_adjacency_cache(std::shared_ptr<AdjacencyCache> cache) {
    adjacency_cache_ = std::move(cache);
  }
  // The table-read caches shared by the snapshots of one manifest version, in place of a set
  // of the snapshot's own. Only before the first read.
  void attach_reader_caches(std::shared_ptr<SnapshotReaderCaches> caches) {
    reader_caches_ = std::move(caches);
  }

  // ---- state ----

  const LoadedManifest& manifest_state() const { return *manifest_state_; }
  const SharedManifest& shared_manifest() const { return manifest_state_; }
  const catalog::Manifest& manifest() const { return manifest_state_->manifest; }
  // The manifest's label dictionary, or the working one of a read-your-writes view.
  const catalog::LabelDict& label_dict() const {
    return working_labels_ ? *working_labels_ : manifest_state_->manifest.label_dict;
  }
  const StoreHandle& store() const { return store_; }
  const std::shared_ptr<const std::string>& root_path() const { return root_path_; }
  const MemtableMap& memtable() const { return *memtable_; }
  const MemtableView& memtable_view() const { return memtable_; }
  // The staged overlay, or null.
  const MemtableMap* staged() const { return staged_.get(); }
  bool staged_nodes() const { return staged_nodes_; }
  bool single_read() const { return single_read_; }
  std::optional<uint64_t> memtable_generation() const { return memtable_generation_; }
  uint64_t namespace_identity() const { return namespace_identity_; }
  const std::shared_ptr<StorageCaches>& storage_caches() const { return storage_caches_; }
  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_cache_; }
  // The captured memtable index, its generation's count cache and claimant map; null when
  // nothing was captured (bare snapshots, staged snapshots with staged node writes).
  const std::shared_ptr<MemtableIndex>& memtable_index() const { return memtable_index_.index; }
  const std::shared_ptr<MemtableGenerationCache>& generation_cache() const {
    return memtable_index_.counts;
  }
  const std::shared_ptr<ClaimantMap>& claimant_map() const { return memtable_index_.claimants; }
  // Not const: a property lookup that finds no warm state installs one (property_lookups.h).
  const std::shared_ptr<UniqueIndex>& unique_index() const { return unique_index_; }
  // The memtable generation when captured, else the manifest version.
  uint64_t cache_version() const;
  // The node caches' key of (label, id) in this snapshot.
  NodeCacheKey cache_key(std::string_view label, core::NodeId id) const;
  // Made on first use: most snapshots serve one read that never looks into it.
  NodeCache& node_cache_l1() const;
  // The statement's cache when a read has made it, else null (a read that only asks makes none).
  NodeCache* node_cache_l1_if_made() const;
  const std::shared_ptr<NodeCache>& node_cache_l2() const { return node_cache_l2_; }
  const SnapshotCacheBudgets& cache_budgets() const { return budgets_; }
  // The manifest's table at `position`; StorageError::Invariant beyond the list.
  const catalog::SstDescriptor& sst_at(size_t position) const;
  // The table-read caches are made on first use: a point read of the memtable needs none.
  SnapshotReaderCache<RowGroupCacheKey, DecodedRowGroup, RowGroupCacheKeyHash>& row_group_cache()
      const {
    return reader_caches().row_groups;
  }
  SnapshotReaderCache<std::string, sst::pages::NodePropertyPages>& node_property_reader_cache()
      const {
    return reader_caches().node_property_readers;
  }
  SnapshotReaderCache<std::string, sst::edges::PagedEdgeReader>& edge_reader_cache() const {
    return reader_caches().edge_readers;
  }
  // The node property pages of a node table, opened once per snapshot and kept in its reader
  // cache (node_property_pages.cc). Null when the table has no usable pages: none in its
  // descriptor, or an object that is damaged, missing, foreign or disagrees with the
  // descriptor; the caller then reads the properties from the table's rows. Limit, I/O and
  // other store errors are thrown.
  std::shared_ptr<const sst::pages::NodePropertyPages> node_property_pages(
      const catalog::SstDescriptor& sst) const;

  // ---- memtable views ----

  MemtableCursor memtable_cursor() const { return MemtableCursor(*memtable_, staged_.get()); }
  std::unique_ptr<MemtableEdgeIter> memtable_edges_iter(std::string_view edge_type,
                                                        core::NodeId node, bool incoming) const;
  // The entry of MemKey::Node(id) in the memtable or the staged overlay; of both, the greater
  // LSN, the staged one on a tie.
  std::optional<MemtableEntry> memtable_node_entry(core::NodeId id) const;
  // The live record of a memtable node put (labels resolved through the label dictionary).
  NodeRecord decode_memtable_node(core::NodeId id, const MemtableEntry& entry) const;
  // The label members of the committed memtable; null when unknown.
  const MemtableLabelMembers* memtable_label_members() const { return label_members_.get(); }

  // ---- object fetch (object_fetch.cc) ----

  // A range source bound to the immutable side object at `path` (the full key: root_path, "/"
  // and the descriptor's path). The first fetch of a key issues one HEAD and checks it against
  // the requested location and `expected_size`; the bound source is kept in this snapshot's
  // pinned-source cache, so later fetches of the key send no request. Throws StorageError:
  // ObjectStore when the HEAD fails, Corrupted when the object's location or size disagrees
  // (also on a hit; the entry stays), the binding's own error. Nothing is cached on failure.
  std::shared_ptr<PinnedObjectRangeSource> fetch_object_range(
      const std::string& path, std::optional<uint64_t> expected_size) const;
  // The whole object at `path` through the whole-object byte cache of the attached cache set
  // (one unconditional GET on a miss; without a cache set every call fetches). Throws
  // StorageError::ObjectStore.
  Bytes fetch_object(const std::string& path) const;
  // fetch_object of the table's object, after checking the running query's limits once:
  // StorageError::Cancelled before StorageError::Timeout.
  Bytes fetch_object_checked(const catalog::SstDescriptor& sst) const;
  // False when the table's bloom side-car rules `key` out; true when it may hold it, and at
  // once, with no request, when the table has no bloom side-car. Parsed filters are kept in
  // the bloom cache of the attached cache set, and those the table-read caches opened are found
  // there by relative path. Every fetch or parse error is passed on.
  bool bloom_may_contain(const catalog::SstDescriptor& sst, const core::NodeId& key) const;
  // The table's parsed bloom side-car, kept as bloom_may_contain keeps it; null when the table
  // has none. For a caller that tests many keys against one table.
  std::shared_ptr<const sst::nodes::BloomFilter> bloom_filter(
      const catalog::SstDescriptor& sst) const;
  // The full object key of a path relative to the namespace root.
  std::string object_key(std::string_view relative_path) const;
  SnapshotReaderCache<std::string, PinnedObjectRangeSource>& pinned_sources() const {
    return reader_caches().pinned_sources;
  }

 private:
  // The attached set, else one made on first use: most snapshots serve one point read from
  // the memtable and never look into their table-read caches.
  SnapshotReaderCaches& reader_caches() const;
  // The attached or already made set, else null: for a use that is not worth making one.
  SnapshotReaderCaches* reader_caches_if_made() const;

  std::optional<uint64_t> memtable_generation_;
  uint64_t namespace_identity_ = 0;
  SharedManifest manifest_state_;
  // The working label dictionary of a read-your-writes view, in place of the manifest's.
  std::optional<catalog::LabelDict> working_labels_;
  StoreHandle store_;
  MemtableView memtable_;
  std::shared_ptr<const std::string> root_path_;
  SnapshotCacheBudgets budgets_;
  // Guards the two parts made on first use (node_cache_l1_, reader_caches_). A plain mutex, not
  // std::call_once: a once flag's first pass wakes its waiters with a system call, and a snapshot
  // is made for every statement.
  mutable std::mutex lazy_mutex_;
  mutable std::unique_ptr<NodeCache> node_cache_l1_;
  std::shared_ptr<NodeCache> node_cache_l2_;
  std::shared_ptr<StorageCaches> storage_caches_;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  MemtableIndexCapture memtable_index_;
  SharedLabelMembers label_members_;
  std::shared_ptr<UniqueIndex> unique_index_;
  mutable std::shared_ptr<SnapshotReaderCaches> reader_caches_;
  std::shared_ptr<const MemtableMap> staged_;
  bool staged_nodes_ = false;
  bool single_read_ = false;
};

}  // namespace zelkra::storage
