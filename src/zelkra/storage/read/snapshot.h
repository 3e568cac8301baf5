// Snapshot: the read view through which every read of the storage engine goes. It fixes one
// manifest version (shared by reference count with the session and other readers), one version of
// the committed memtable and, for the write paths, the session's staged writes; beside them it owns
// caches that live exactly as long as it does and shares the process-wide ones.
//
// Lifetime: a read of the committed state makes its snapshot from the session's published
// CommittedView (committed_view.h) without the writer mutex, in constant time whatever the
// history: no copy of the manifest, the memtable or any map. The write paths make theirs under
// the writer mutex. The memtable view and the staged overlay are persistent maps held by
// reference count, so a snapshot never sees a later commit and its reads need no lock of their
// own. The memtable index capture and the unique index are held by counted reference too: a
// pool task that outlives its query still reads live memory.
//
// Sources and versions. Every read offers the memtable view first (the committed memtable,
// then the staged overlay) and the tables after it. A version met later replaces the held one
// only when its LSN is strictly greater, so among equal LSNs the first one met stays. A
// tombstone is a version like any other; a winning tombstone makes the node or edge absent.
//
// Tables. Node lookups, single and batched, read the node tables (node_lookup_tables.h); edge
// reads consult the edge tables of the manifest (page by page for one node's edges and for
// edge points, whole for scans); label scans read the node tables and their side-cars
// (snapshot_label_scan.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_index.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/memtable/unique_index.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/read/edge_point_types.h"
#include "zelkra/storage/read/label_scan_table.h"
#include "zelkra/storage/read/node_cache.h"
#include "zelkra/storage/read/snapshot_reader_cache.h"
#include "zelkra/storage/read_cache/cached_values.h"
#include "zelkra/storage/record/edge_record.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/property_predicate.h"
#include "zelkra/storage/sst/pages/node_property_pages.h"

namespace arrow {
class RecordBatch;
}

namespace zelkra::storage::sst::edges {
class PagedEdgeReader;
}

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

class AdjacencyCache;
class StorageCaches;

// How expand_edges reads edges. Topology: the adjacency when the snapshot carries one (LSNs,
// properties of memtable versions only), else the tables' partners (no properties, LSN 0).
// WithProperties: the tables' edges with properties and LSNs. TopologyFromSsts: the tables'
// partners, never the adjacency.
enum class EdgeFetchMode : uint8_t { Topology = 0, WithProperties = 1, TopologyFromSsts = 2 };
enum class ExpandDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };
struct CommittedView;

using SharedManifest = std::shared_ptr<const LoadedManifest>;

class Snapshot {
 public:
  static constexpr uint64_t kRangedReadThreshold = 16ull << 20;
  static constexpr uint64_t kRowGroupCacheMaxEntries = 2;
  static constexpr uint64_t kEdgeReaderCacheMaxEntries = 32;
  static constexpr uint64_t kNodePropertyReaderCacheMaxEntries = 32;
  static constexpr uint64_t kPinnedSourceCacheBytes = 65536;
  static constexpr uint64_t kPinnedSourceCacheMaxEntries = 64;

  // The bare snapshot: the manifest state, the memtable view and the store. No shared caches,
  // no staged overlay. No I/O, no failure. `root_path` may be null (derived from the store).
  Snapshot(SharedManifest manifest_state, MemtableView memtable, StoreHandle store,
           const SnapshotCacheBudgets& budgets,
           std::shared_ptr<const std::string> root_path = nullptr);
  Snapshot(LoadedManifest manifest_state, MemtableView memtable, StoreHandle store);

  // The committed view of every read: the published view with its node cache (level 2) and
  // cache set. Constant cost.
  static std::unique_ptr<Snapshot> of(const CommittedView& view);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // WriterSession::snapshot: the committed view, with the session's node cache as level 2
  // (null when the node cache is off).
  static std::unique_ptr<Snapshot> committed(SharedManifest manifest, const StoreHandle& store,
                                             const MemtableView& memtable,
                                             std::shared_ptr<NodeCache> node_cache_l2);
  static std::unique_ptr<Snapshot> committed(const LoadedManifest& manifest,
                                             const StoreHandle& store, const MemtableView& memtable,
                                             std::shared_ptr<NodeCache> node_cache_l2) {
    return committed(std::make_shared<const LoadedManifest>(manifest), store, memtable,
                     std::move(node_cache_l2));
  }
  // WriterSession::snapshot_with_staged: the read-your-writes view. With nothing staged it is
  // `committed`. Otherwise the staged map (an O(1) copy) becomes the overlay and the working
  // label dictionary replaces the manifest's, so that staged label ids resolve. When a node
  // write is staged (`staged_nodes`) the shared node cache is not attached: it describes
  // committed data only.
  static std::unique_ptr<Snapshot> with_staged(SharedManifest manifest, const StoreHandle& store,
                                               const MemtableView& memtable,
                                               std::shared_ptr<NodeCache> node_cache_l2,
                                               const MemtableMap& staged,
                                               const catalog::LabelDict& working_labels,
                                               bool staged_nodes);
  static std::unique_ptr<Snapshot> with_staged(
      const LoadedManifest& manifest, const StoreHandle& store, const MemtableView& memtable,
      std::shared_ptr<NodeCache> node_cache_l2, const MemtableMap& staged,
      const catalog::LabelDict& working_labels, bool staged_nodes) {
    return with_staged(std::make_shared<const LoadedManifest>(manifest), store, memtable,
                       std::move(node_cache_l2), staged, working_labels, staged_nodes);
  }

  // ---- attachments (construction steps of the session's snapshots) ----

  void attach_node_cache_l2(std::shared_ptr<NodeCache> cache) { node_cache_l2_ = std::move(cache); }
  void attach_staged(MemtableMap staged, catalog::LabelDict working_labels, bool staged_nodes);
  // The memtable index generation captured with the snapshot; it keys the node caches.
  void set_memtable_generation(uint64_t generation) { memtable_generation_ = generation; }
  // The session's memtable index as captured under its lock: the generation (which then keys
  // the node caches), that generation's count cache and the claimant map in force, each held
  // by counted reference.
  void attach_memtable_index(MemtableIndexCapture capture);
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
  // Made on first use: most snapshots serve one read that never looks into it.
  NodeCache& node_cache_l1() const;
  const std::shared_ptr<NodeCache>& node_cache_l2() const { return node_cache_l2_; }
  const SnapshotCacheBudgets& cache_budgets() const { return budgets_; }
  uint64_t ranged_read_threshold() const { return kRangedReadThreshold; }
  // The table-read caches are made on first use: a point read of the memtable needs none.
  SnapshotReaderCache<RowGroupCacheKey, DecodedRowGroup, RowGroupCacheKeyHash>& row_group_cache()
      const {
    return row_group_cache_.get();
  }
  SnapshotReaderCache<std::string, sst::pages::NodePropertyPages>& node_property_reader_cache()
      const {
    return node_property_reader_cache_.get();
  }
  // The node property pages of a node table, opened once per snapshot and kept in its reader
  // cache (snapshot_node_properties.cc). Null when the table has no usable pages: none in its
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

  // ---- node reads ----

  // One node by label and identifier through the level-1 and level-2 node caches, then
  // lookup_node_by_id; an empty label matches any node. Answers (absence included) are cached.
  // Throws StorageError.
  std::optional<NodeRecord> lookup_node(std::string_view label, core::NodeId id) const;
  // The newest live version by identifier alone: the memtable entry, then every node table
  // whose key range holds `id` (node_lookup_tables.h), in manifest order; no node cache, no
  // label check. Throws StorageError.
  std::optional<NodeRecord> lookup_node_by_id(core::NodeId id) const;
  // One answer per identifier, in input order (duplicates get equal copies): the newest live
  // version carrying `label` (any label when empty), through the node caches, the memtable
  // view and the node tables (snapshot_batch_lookup.cc). Runs in chunks of
  // ZELKRA_BATCH_LOOKUP_CHUNK identifiers (8192), one after another; answers, absence
  // included, are cached in both node caches. Throws StorageError; nothing partial is returned.
  std::vector<std::optional<NodeRecord>> batch_lookup_nodes(
      std::string_view label, std::span<const core::NodeId> ids) const;
  // One chunk of batch_lookup_nodes.
  std::vector<std::optional<NodeRecord>> batch_lookup_nodes_chunk(
      std::string_view label, std::span<const core::NodeId> ids) const;
  // Every live node carrying `label` (every live node when none) whose properties satisfy every
  // predicate, ascending by identifier. With a projection, records keep only the properties it
  // names (predicates still test the properties they name). A labelled scan over the disjoint
  // run of node tables with nothing in the memtable view first tries the label-membership road
  // (label_membership_scan.h); otherwise, or when that declines, the newest version of every
  // node of the memtable view and of every node table is merged (snapshot_label_scan.cc).
  // Throws StorageError; nothing partial is returned.
  std::vector<NodeRecord> scan_label(
      const std::optional<std::string>& label,
      const std::optional<std::vector<std::string>>& projection = std::nullopt,
      std::span<const sst::predicates::PropertyPredicate> predicates = {}) const;
  // The merge of scan_label alone, never the label-membership road (the authoritative answer).
  std::vector<NodeRecord> scan_label_merged(
      const std::optional<std::string>& label,
      const std::optional<std::vector<std::string>>& projection,
      std::span<const sst::predicates::PropertyPredicate> predicates) const;
  // scan_label(label) with the properties of each record as a PropertyList. Without a staged
  // overlay and without node tables, parts of kScanPartRows memtable entries or more are
  // decoded on the CPU pool.
  std::vector<FlatNodeRecord> scan_label_flat(const std::string& label) const;
  // The Arrow columns of scan_label_flat's records decoded without keeping the records: from
  // the committed memtable alone (label_scan_direct.h), or kept from the node tables' own
  // columns when the tables do not overlap and no memtable node lies in a table's key range
  // (label_scan_table_columns.h); none when the scan must go through the records.
  std::optional<std::vector<LabelScanColumn>> scan_label_columns(const std::string& label) const;
  static constexpr size_t kScanPartRows = 16384;
  std::vector<NodeRecord> scan_all_nodes(
      const std::optional<std::vector<std::string>>& projection = std::nullopt,
      std::span<const sst::predicates::PropertyPredicate> predicates = {}) const {
    return scan_label(std::nullopt, projection, predicates);
  }
  // Positions of every node table of the manifest, ascending.
  std::vector<size_t> label_sst_indices() const;

  // ---- catalog queries (snapshot_catalog.cc; none reads the store) ----

  // The node tables with rows as one run of disjoint key ranges in ascending key order, to be
  // read one after another with nothing to merge; none when the memtable or the staged overlay
  // holds any node entry (tombstones included), when a table's min_key exceeds its max_key, or
  // when two ranges touch or overlap. Empty when there is nothing to read.
  std::optional<std::vector<size_t>> disjoint_label_ssts() const;
  // Every edge type the snapshot knows: the schema's, those of every committed memtable edge
  // (tombstones included) and the scope of every edge table; sorted, without repeats. The
  // staged overlay is not consulted.
  std::vector<std::string> edge_type_names() const;
  // A copy of the schema's definition of `label`; a label the schema lacks (or the empty name)
  // gives a definition with that name and no properties.
  catalog::LabelDef label_def_cloned(std::string_view label) const;
  // The number of live nodes (carrying `label`, or all) from the tables' statistics alone;
  // none when they cannot give an exact count: the memtable or the overlay holds a node, the
  // node tables overlap, or a table's statistics are inconsistent. Reads no object.
  std::optional<uint64_t> count_nodes_from_metadata(std::optional<std::string_view> label) const;
  // The number of live nodes carrying `label` (all live nodes when none), as scan_label counts
  // them: the counts cached for the snapshot's memtable generation, then the tables' statistics
  // (count_nodes_from_metadata, which also fills the cache), then a reconciling scan of every
  // node with no property decoded, whose per-label tallies are cached when the snapshot holds
  // the memtable index and its generation. Throws the scan's StorageError.
  uint64_t count_nodes(std::optional<std::string_view> label) const;
  // Every label name the snapshot knows: the schema's labels, the label dictionary (the
  // working one in a staged snapshot) and the scope of every single-label node table; sorted,
  // without repeats.
  std::vector<std::string> label_names() const;

  // ---- object fetch (snapshot_object_fetch.cc) ----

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
  // the bloom cache of the attached cache set. Every fetch or parse error is passed on.
  bool bloom_may_contain(const catalog::SstDescriptor& sst, const core::NodeId& key) const;
  // The full object key of a path relative to the namespace root.
  std::string object_key(std::string_view relative_path) const;
  SnapshotReaderCache<std::string, PinnedObjectRangeSource>& pinned_sources() const {
    return pinned_sources_.get();
  }

  // ---- edge reads ----

  // The live edges of `edge_type` leaving (Outgoing) or entering (Incoming) `node`, ordered by
  // the partner (dst for outgoing, src for incoming), with their properties: the read of
  // out_edges and in_edges. Always the table road, so that its answer does not depend on
  // whether the adjacency is on (the adjacency keeps no properties).
  std::vector<EdgeRecord> edge_lookup(std::string_view edge_type, core::NodeId node,
                                      EdgeDirection direction) const;
  // edge_lookup through the compressed adjacency of `cache` (snapshot_adjacency.cc): the
  // memtable and staged overlay, then the adjacency of this manifest version, built on a miss.
  // Edges of the adjacency carry no properties; memtable versions carry theirs. When the
  // adjacency is too large to build, or without a cache, the edge tables answer
  // (edge_lookup_via_sst).
  std::vector<EdgeRecord> edge_lookup_via_csr(const std::shared_ptr<AdjacencyCache>& cache,
                                              std::string_view edge_type, core::NodeId node,
                                              EdgeDirection direction) const;
  // The live partners of `node` through `edge_type` in `direction`, ascending, without
  // properties: the memtable and overlay (payloads not decoded), then the adjacency when the
  // snapshot carries a cache and `sst_only` is false, else the edge tables page by page.
  std::vector<core::NodeId> sorted_partners(std::string_view edge_type, core::NodeId node,
                                            EdgeDirection direction, bool sst_only) const;
  // The edges of one expansion step from `node`: one direction, or both (`both`), where the
  // incoming edges follow the outgoing ones and a self-loop is returned once, as outgoing.
  // Throws StorageError; the executor converts it.
  std::vector<EdgeRecord> expand_edges(core::NodeId node, std::string_view edge_type,
                                       ExpandDirection direction, EdgeFetchMode mode) const;
  // The memtable, the staged overlay, then every EdgesFwd (outgoing) or EdgesInv (incoming)
  // table of the type whose key range holds the node, each behind its bloom screen and read
  // page by page (snapshot_edge_lookup.cc).
  std::vector<EdgeRecord> edge_lookup_via_sst(std::string_view edge_type, core::NodeId node,
                                              EdgeDirection direction) const;
  // Every live edge of `edge_type`, ordered by (src, dst): the memtable, then every EdgesFwd
  // table of the type fetched whole (snapshot_edge_scans.cc). The procedures' projections read
  // it as edges_with_properties.
  std::vector<EdgeRecord> scan_edge_type(std::string_view edge_type) const;
  std::vector<EdgeRecord> edges_with_properties(std::string_view edge_type) const {
    return scan_edge_type(edge_type);
  }
  // The number of live edges of `edge_type`. With at most one table carrying edge statistics
  // it decodes no edge: the table's live count, corrected by the memtable's edges probed in it.
  uint64_t read_edge_type(std::string_view edge_type) const;

  // The paged reader of the edge table at `path` (the full object key), opened once per
  // snapshot while its reader cache keeps it: one HEAD, then the reader's own verified reads
  // (snapshot_edge_readers.cc). Throws StorageError: ObjectStore when the HEAD fails,
  // Corrupted when it answers for another location, the open's own errors.
  std::shared_ptr<const sst::edges::PagedEdgeReader> fetch_paged_edge_reader(
      const std::string& path) const;
  SnapshotReaderCache<std::string, sst::edges::PagedEdgeReader>& edge_reader_cache() const {
    return edge_reader_cache_.get();
  }

  // One answer per key, in input order: the edge's record, or none when the snapshot holds no
  // live edge from key.src to key.dst of the type. Without `with_properties` records carry no
  // properties and no payload is decoded (edge_point_lookup.cc).
  std::vector<std::optional<EdgePointRecord>> batch_edge_point_lookup_via_sst(
      std::string_view edge_type, std::span<const EdgePointKey> keys, bool with_properties) const;
  bool edge_point_lookup_via_sst(std::string_view edge_type, const EdgePointKey& key) const;
  std::optional<EdgePointRecord> edge_point_record_via_sst(std::string_view edge_type,
                                                           const EdgePointKey& key) const;
  // The versions that the table's edge-point side-car holds for `keys` (ascending, distinct),
  // or Unusable when the side-car cannot be trusted for this call; errors that are no side-car
  // failure are thrown (edge_point_sidecar_probe.cc). Only for tables that admit a side-car.
  SidecarProbe probe_edge_point_sidecar(const catalog::SstDescriptor& sst,
                                        std::span<const EdgePointKey> keys,
                                        bool with_properties) const;

  // ---- procedure support reads (snapshot_support_reads.cc) ----

  // The label of `node`: the caller's `known` map first, else the first label of
  // label_names() under which lookup_node finds it; none when no label does.
  std::optional<std::string> resolve_node_label(
      core::NodeId node, const std::map<core::NodeId, std::string>& known) const;
  // Per memtable node (committed, then staged), the newest version's vector under `property`
  // when it carries `label` (int8 vectors expanded by their scale), else none; ascending ids.
  std::vector<std::pair<core::NodeId, std::optional<std::vector<float>>>>
  memtable_vector_candidates(std::string_view label, std::string_view property) const;
  // Whether the index tables of `index_name` (kind VectorGraph or TextIndex) may miss nodes
  // written after them. Reads descriptors only.
  bool legacy_index_is_stale(std::string_view index_name, catalog::SstKind kind) const;

 private:
  NodeCacheKey cache_key(std::string_view label, core::NodeId id) const;
  // The manifest's table at `position`; StorageError::Invariant beyond the list.
  const catalog::SstDescriptor& sst_at(size_t position) const;
  // The live record of a memtable node put (labels resolved through the label dictionary).
  NodeRecord decode_memtable_node(core::NodeId id, const MemtableEntry& entry) const;
  // edge_lookup of outgoing edges in the committed memtable alone (no staged overlay).
  std::vector<EdgeRecord> committed_out_edges(std::string_view edge_type, core::NodeId node) const;
  // scan_label_flat of the committed memtable alone (no staged overlay).
  std::vector<FlatNodeRecord> scan_committed_flat(const std::string& label) const;
  // scan_label_columns of a snapshot with node tables (label_scan_table_columns.h).
  std::optional<std::vector<LabelScanColumn>> tables_and_memtable_columns(
      const std::string& label) const;
  // scan_label_flat of a snapshot with node tables: scan_label's records, flattened.
  std::vector<FlatNodeRecord> scan_tables_flat(const std::string& label) const;

  std::optional<uint64_t> memtable_generation_;
  uint64_t namespace_identity_ = 0;
  SharedManifest manifest_state_;
  // The working label dictionary of a read-your-writes view, in place of the manifest's.
  std::optional<catalog::LabelDict> working_labels_;
  StoreHandle store_;
  MemtableView memtable_;
  std::shared_ptr<const std::string> root_path_;
  SnapshotCacheBudgets budgets_;
  mutable std::once_flag node_cache_l1_made_;
  mutable std::unique_ptr<NodeCache> node_cache_l1_;
  std::shared_ptr<NodeCache> node_cache_l2_;
  std::shared_ptr<StorageCaches> storage_caches_;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  MemtableIndexCapture memtable_index_;
  std::shared_ptr<UniqueIndex> unique_index_;
  LazySnapshotReaderCache<RowGroupCacheKey, DecodedRowGroup, RowGroupCacheKeyHash> row_group_cache_;
  LazySnapshotReaderCache<std::string, sst::pages::NodePropertyPages> node_property_reader_cache_;
  LazySnapshotReaderCache<std::string, PinnedObjectRangeSource> pinned_sources_;
  LazySnapshotReaderCache<std::string, sst::edges::PagedEdgeReader> edge_reader_cache_;
  std::shared_ptr<const MemtableMap> staged_;
  bool staged_nodes_ = false;
  bool single_read_ = false;
};

}  // namespace zelkra::storage
