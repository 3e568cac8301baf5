// WriterSession: the single writer of one namespace. It holds the current manifest, the
// memtable (committed rows not yet flushed into tables), the batch staged since the last
// commit and the counters from which LSNs and WAL segment numbers are drawn.
//
//   session = WriterSession::open(store);            // recovery: claim or bootstrap, replay
//   session->upsert_node("Person", id, record);      // staging: checks, then the LSN
//   session->commit_batch();                         // WAL segment + manifest pointer CAS
//
// Every method runs under the namespace's writer mutex (the caller holds it for the whole
// call, across all its waits); the session is used by one thread at a time. Snapshots share
// the memtable through memtable_view(), an O(1) copy of the persistent map.
//
// A commit whose outcome cannot be determined, or whose cleanup fails, poisons the session:
// staging still works, every later commit fails, and the namespace must be opened again
// (recovery then repairs or discards the interrupted commit).
//
// The public members are what production callers use. The rest is private; the storage tests
// reach it through WriterSessionTestPeer (storage/testing/writer_session_test_peer.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/flush/flush_driver.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_index.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/memtable/unique_index.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/record/mem_key.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/record/shared_bytes_pool.h"
#include "zelkra/storage/sst/pages/node_property_limits.h"
#include "zelkra/storage/writer/commit/commit_protocol.h"
#include "zelkra/storage/writer/commit/write_batch.h"
#include "zelkra/storage/writer/recovery.h"

namespace zelkra::storage {

class AdjacencyCache;
struct EncodedNodePayload;
class CommittedViewCell;
struct CommittedView;
class NodeCache;
class Snapshot;
class SnapshotReaderCaches;
class StorageCaches;

// The result of a commit that wrote something.
struct CommitReceipt {
  uint64_t wal_seq = 0;
  uint64_t last_lsn = 0;
  uint64_t op_count = 0;
  uint64_t manifest_version = 0;
  friend bool operator==(const CommitReceipt&, const CommitReceipt&) = default;
};

// A staged node as the read-your-own-writes lookup returns it.
struct StagedNodeRecord {
  core::NodeId id;
  std::set<std::string> labels;
  core::PropertyMap properties;
  uint64_t lsn = 0;
  uint64_t schema_version = 0;
};
struct StagedEdgeRecord {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;
  uint64_t lsn = 0;
};
struct StagedTombstone {};
using StagedNode = std::variant<StagedTombstone, StagedNodeRecord>;
using StagedEdge = std::variant<StagedTombstone, StagedEdgeRecord>;

// The records whose WAL bytes were encoded in slices side by side (encode_run_ops), since the
// process started.
uint64_t run_ops_staged_in_slices();

class WriterSession {
 public:
  // Everything recovery establishes (the initial values of an opened session).
  using Recovered = recovery::Recovered;

  explicit WriterSession(Recovered recovered);
  // Waits for the hint writes still running; a large memtable is released on a thread of its
  // own, so that closing does not walk it on the caller's thread.
  ~WriterSession();
  WriterSession(const WriterSession&) = delete;
  WriterSession& operator=(const WriterSession&) = delete;

  // Opens the namespace of `store`: recovery claims the writer role (or bootstraps an empty
  // namespace) and rebuilds the memtable from the memtable snapshot and the WAL; the session
  // built from it then attaches the process-wide caches (the adjacency cache too), seeds the
  // node counts from the tables' statistics when the memtable is empty and drops cached
  // objects of tables the manifest no longer lists.
  static std::unique_ptr<WriterSession> open(const StoreHandle& store);

  // Refuses a label and an edge type that staging would refuse, for loaders that check the
  // names they were given before reading any input.
  static void check_load_names(std::string_view label, std::string_view edge_type);

  // ---- caches ----

  // Attaches the process-wide caches (either may be null: that cache is off) and draws the
  // session's namespace identity, which keys the node caches. Called by recovery.
  void attach_caches(std::shared_ptr<StorageCaches> caches, std::shared_ptr<NodeCache> node_cache);
  // The committed view of every read: the current manifest and memtable view, the session's
  // node cache as level 2 and its cache set.
  std::unique_ptr<Snapshot> snapshot() const;
  // The read-your-writes view of the write paths. With nothing staged it is snapshot().
  // Otherwise the staged overlay and the working label dictionary are attached; with a staged
  // node write also the unique index (and neither the shared node cache nor the memtable index
  // capture, which describe committed data only).
  std::unique_ptr<Snapshot> snapshot_with_staged() const;
  // The cell where the session publishes that view whenever a commit or a catalog change
  // applies. Readers may load it from any thread without the writer mutex (committed_view.h).
  const std::shared_ptr<CommittedViewCell>& committed_views() const { return committed_views_; }
  // Drops the cached objects of tables the current manifest no longer lists; called after every
  // manifest change the session adopts. Nothing when the session has no cache set.
  void evict_stale_caches();
  // Seeds the memtable index's node counts from the tables' statistics when the memtable is
  // empty; caches nothing when the statistics cannot give exact counts.
  void warm_node_counts();

  const std::shared_ptr<StorageCaches>& caches() const { return caches_; }
  const std::shared_ptr<NodeCache>& node_cache() const { return node_cache_; }
  // The process-wide adjacency cache (AdjacencyCache::shared(), attached by recovery), which
  // every snapshot of the session carries; null when adjacency reads are off.
  void attach_adjacency_cache(std::shared_ptr<AdjacencyCache> cache);
  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_cache_; }
  uint64_t namespace_identity() const { return namespace_identity_; }

  // ---- staging (no store I/O but the warm-up scans of the unique check) ----
  //
  // Every write enters the batch through these methods, and each runs its checks itself, in
  // this order: the unique constraints of the node's labels (the written node never counts
  // as a holder; a refusal throws ConstraintViolation and takes no LSN), then the LSN, then
  // the storable-value checks (a record that the stored JSON cannot carry back, such as
  // non-finite floats, text that is not UTF-8 or too deep values, throws StorageError; the
  // LSN stays used), then the values of the vector indexes of the node's labels
  // (vector_index_values.h: ConstraintViolation, the LSN stays used). A refused write stages
  // nothing. A node property whose value is Null is staged as absent (node tables cannot tell
  // the two apart).

  // Stages a node upsert whose record carries exactly `label` (or no label); the record's own
  // label list is not used.
  uint64_t upsert_node(std::optional<std::string_view> label, core::NodeId id,
                       const core::NodeWriteRecord& record);
  // Stages a node upsert carrying the whole label set `labels` (repeats allowed, in any order):
  // interns the labels in the given order, stores their ids ascending and without repeats, and
  // records the node's unique claims under every label.
  uint64_t upsert_node_with_labels(std::span<const std::string> labels, core::NodeId id,
                                   const core::NodeWriteRecord& record);
  // Stages the rows as upsert_node(label, ...) in row order, with consecutive LSNs, moving
  // their property maps. Beyond the checks of upsert_node, a row fails with ConstraintViolation
  // "{label}.{property} = {debug value} appears on two ids in the same merge_nodes batch
  // (unique constraint)" when an earlier row of the call carried that value of a unique
  // property with another id (compared by debug text, even if that row has moved off it since).
  // A refused row ends the call; the rows before it stay staged. Returns the number of rows.
  uint64_t merge_nodes(std::string_view label, std::vector<NodeUpsertRow> rows);
  // merge_nodes over rows that the caller keeps: each staged row's property map is left in its
  // row, without its Null entries, for the caller to reuse rather than freed here.
  // `schema_version`: the version every staged record carries.
  uint64_t merge_nodes_in_place(std::string_view label, std::span<NodeUpsertRow> rows,
                                uint64_t schema_version = 0);
  // Stages the rows as upsert_edge(edge_type, ...) in row order, with consecutive LSNs, moving
  // their property maps; the edge type is checked and interned once for the call. A row whose
  // record cannot be stored ends the call; the rows before it stay staged. Returns the number
  // of rows.
  uint64_t merge_edges(std::string_view edge_type, std::vector<EdgeUpsertRow> rows,
                       uint64_t schema_version = 0);
  // merge_edges for a bulk load (writer_session_staged_run.cc): the same checks, LSNs, WAL
  // records and errors, the records encoded side by side, but the overlay entries wait in a run
  // that fold_staged_run() sorts once and puts into the overlay in one step, instead of entering
  // the overlay's tree one by one. Until then the run's writes are in the batch (they commit and
  // withdraw with it) but the staged reads do not see them: the caller folds before it reads
  // or marks, and commit_batch folds first. The rows' property maps are moved from.
  uint64_t stage_edge_run(std::string_view edge_type, std::vector<EdgeUpsertRow>& rows,
                          uint64_t schema_version = 0);
  // merge_nodes_in_place for a bulk load, with the overlay entries in the run as stage_edge_run
  // puts them: the same checks, LSNs, WAL records, index hooks and errors. The unique checks
  // read the staged writes, so a label with a unique constraint folds the run and takes
  // merge_nodes_in_place itself.
  uint64_t stage_node_run(std::string_view label, std::span<NodeUpsertRow> rows,
                          uint64_t schema_version = 0);
  void fold_staged_run();

  // The staged batch's size: its writes and the bytes of their WAL records.
  struct StagedFootprint {
    size_t ops = 0;
    size_t wal_bytes = 0;
  };
  StagedFootprint staged_footprint() const noexcept {
    return {batch_.staged_ops.size(), batch_.pending.mark().bytes};
  }
  // Makes room for `ops` more staged writes of `wal_bytes` WAL bytes in all, so that a bulk load
  // that knows its row count grows its buffers once instead of doubling them as they fill (each
  // doubling copies what is staged and touches fresh pages). Changes no content.
  void reserve_staging(size_t ops, size_t wal_bytes);
  uint64_t upsert_edge(std::string_view edge_type, core::NodeId src, core::NodeId dst,
                       const core::EdgeWriteRecord& record);
  uint64_t tombstone_edge(std::string_view edge_type, core::NodeId src, core::NodeId dst);
  // The node tombstone sequence: take an LSN, stage the tombstone, then give up the unique keys
  // the node holds.
  uint64_t tombstone_node(core::NodeId id);

  // The unique checks that staging runs (unique_constraint_check.h), without staging: the
  // message of the first violation, none when `properties` may be written under `labels` as
  // node `writing`. The Cypher write paths ask first, to report a violation before their own
  // schema checks.
  std::optional<std::string> unique_violation(std::span<const std::string> labels,
                                              const core::PropertyMap& properties,
                                              core::NodeId writing);

  // ---- the statement's own writes (read-your-own-writes) ----

  // The staged version of a node or edge, if any. Throws the decoding StorageError of a staged
  // payload, and StorageError::Invariant for a staged label id the dictionary lacks.
  std::optional<StagedNode> lookup_staged_node(core::NodeId id) const;
  std::optional<StagedEdge> lookup_staged_edge(std::string_view edge_type, core::NodeId src,
                                               core::NodeId dst) const;
  // Whether a node write (upsert or tombstone) is staged since the last commit or discard.
  bool has_staged_nodes() const { return has_staged_nodes_; }
  // Every node that holds the values of `pairs` (property name and value, in any order) as a
  // key of the constraint (label, sorted names), as the session's unique index knows it, staged
  // writes included; empty when the key is free. When the index cannot answer, the label is
  // scanned with the staged writes and a complete state is installed first (the warm-up of the
  // unique checks). None when the values form no unique key (a Null, a NaN, a list, a map, a
  // vector, no pairs). Keys are exact (unique_key.h): an Integer never holds a Float's key.
  // Throws the scan's StorageError, leaving the index as it was.
  std::optional<std::vector<core::NodeId>> unique_key_holders(
      const std::string& label, std::span<const std::pair<std::string, const core::Value*>> pairs);

  // Drops everything staged since the last commit (a failed or abandoned Cypher write). LSNs
  // handed out stay used and interned labels stay in the dictionary.
  void discard_staged();

  // A point in the staged batch, so that what is staged after it can be withdrawn while what
  // came before stays (a bulk import that fails part way through a file keeps the caller's own
  // staged writes). Valid until the next commit or discard.
  struct StagedMark {
    wal::WalSegmentBuilder::Mark wal;
    size_t op_count = 0;
    MemtableMap staged;  // the overlay then: an O(1) copy of the persistent map
    bool has_staged_nodes = false;
  };
  StagedMark staged_mark() const;
  // Withdraws the writes staged after `mark`. LSNs handed out stay used and interned labels stay
  // in the dictionary. The unique index's rollback record covers the whole batch, so when node
  // writes are withdrawn its states are dropped instead; the next check warms them again.
  void withdraw_staged_since(const StagedMark& mark);

  // ---- reads of the write paths (staged_property_lookup.cc) ----

  // The node of `label` (any label when empty) whose `property` holds each text, as the
  // statement sees it: the committed answer corrected by the staged node writes (a node
  // created, changed or deleted earlier in the statement). One answer per text, in order; the
  // greatest LSN wins, then the smallest id. When the label declares the property unique, the
  // answers also seed the unique index (UniqueIndex::seed_lookup_results), so that the unique
  // checks of later writes need no label scan for these keys. Throws StorageError.
  std::vector<std::optional<NodeRecord>> batch_lookup_nodes_by_property(
      const std::string& label, const std::string& property, std::span<const std::string> values);
  // UniqueIndex::seed_lookup_results with the session's staged-nodes flag.
  void seed_unique_lookup_results(const std::string& label, const std::string& property,
                                  std::span<const std::string> values,
                                  std::span<const std::optional<NodeRecord>> results);
  // Staged node entries visited by the staged corrections of batch_lookup_nodes_by_property:
  // the cost to watch when many lookups meet many staged writes.
  uint64_t staged_entries_visited() const {
    return staged_entries_visited_.load(std::memory_order_relaxed);
  }

  // ---- commit ----

  // Makes the staged batch durable and visible through the commit protocol
  // (commit_protocol.h): the WAL segment, then the next manifest body, then its pointer (the
  // commit point); then applies the batch to the memtable. Returns nothing for an empty batch.
  // `limits` (the query's, when a write query commits) is checked once, before anything is
  // written.
  std::optional<CommitReceipt> commit_batch(const QueryLimits* limits = nullptr);

  // ---- flush (writer_session_flush.cc) ----

  // Commits the staged batch, then writes the memtable into level-0 tables and publishes the
  // successor manifest (storage/flush/flush_driver.h) with `schema`, the schema the caller
  // captured. On success the memtable is empty and the caches, the memtable index's claimants
  // and the unique index follow the new manifest. On failure everything but that commit is as
  // before: the memtable and the manifest's WAL segments still hold every committed write.
  flush::FlushResult flush(const catalog::Schema& schema,
                           const core::EnvLookup& env = core::process_env());

  // ---- catalog changes ----

  // Publishes the successor manifest with `schema` (the Search-LSM catalog reconciled), then
  // adopts it: a new memtable view, the memtable index and the unique index emptied, stale
  // cache entries dropped. The staged batch stays staged and is committed later against the
  // new manifest. On failure (a StorageError of the publish) the session is unchanged.
  void publish_catalog_change(catalog::Schema schema);
  // Throws StorageError::Fenced when the current manifest carries a higher epoch than the
  // session's own (another writer has claimed the namespace). Every catalog command checks it
  // first.
  void check_not_fenced() const;
  // The same as publish_catalog_change with `edit` applied to the successor manifest (version,
  // writer id and creation time already set) instead of a new schema: the search index commands
  // edit the manifest's index lists.
  void publish_manifest_change(const std::function<void(catalog::Manifest&)>& edit);

  // ---- state ----

  // Every edge type the session knows (schema, memtable, staged ops, edge tables), ascending.
  std::vector<std::string> edge_type_names() const;
  const StoreHandle& store() const { return store_; }
  const LoadedManifest& manifest() const { return manifest_; }
  const WriterIdentity& identity() const { return identity_; }
  // The largest number of level-0 tables sharing one (kind, scope) in the current manifest;
  // the compaction driver's trigger.
  uint64_t l0_counts_by_scope() const;
  const MemtableView& memtable_view() const { return memtable_view_; }

 private:
  friend class WriterSessionTestPeer;

  // What the memtable index needs from a commit (label changes of the staged nodes, claimant
  // deltas); prepared before the writes, applied after the commit point.
  struct IndexInputs {
    std::optional<NodeLabelChanges> label_changes;
    std::optional<ClaimantDelta> claimant_delta;
    std::optional<std::vector<MemtableLabelMembers::Added>> label_members;
  };

  // Takes the next LSN; at the largest value every further call receives that same value.
  // A number taken by a staging call that then fails is never reused.
  uint64_t take_lsn();
  // The label's id in the working dictionary, adding it when new. Refuses a name that is not
  // UTF-8 (StorageError::Core), since the dictionary is stored in the manifest.
  uint32_t intern_label(std::string_view name);
  // The rows' records encoded in parallel with the id the label has, or will have once the first
  // row interns it; a name the dictionary would refuse is left to the first row to refuse (none).
  std::vector<EncodedNodePayload> encode_rows(std::string_view label, std::span<NodeUpsertRow> rows,
                                              uint64_t schema_version);
  // upsert_node after its unique check. The record is the staging's own to change: its Null
  // properties are dropped and its labels replaced (its own label list is not used).
  // `encoded`: the record's JSON made ahead by merge_nodes, used when it carries the same label.
  // `into_run`: the overlay entry goes to the staged run (stage_node_run).
  uint64_t stage_node_upsert(std::optional<std::string_view> label, core::NodeId id,
                             core::NodeWriteRecord& record, EncodedNodePayload* encoded = nullptr,
                             bool into_run = false);
  // The block of the record's storable JSON (storable_node_json's checks and bytes).
  SharedBytes node_payload(const core::NodeWriteRecord& record);
  // Throws ConstraintViolation when the node's unique values are held by another node.
  void check_unique(std::span<const std::string> labels, const core::PropertyMap& properties,
                    core::NodeId writing);
  // The one path by which anything enters the batch: appends the encoded WalEntry of (key,
  // payload, lsn) to the pending list, the op to staged_ops, and the entry to the overlay.
  // Cannot fail once the bytes exist. `overlay`: a transient batch of the overlay to insert
  // through instead (its caller installs it).
  void encode_write_op(MemKey key, SharedBytes payload, uint64_t lsn,
                       MemtableMap::Batch* overlay = nullptr);
  // encode_write_op with the entry appended to staged_run_ instead of the overlay.
  void encode_run_op(MemKey key, SharedBytes payload, uint64_t lsn);
  // encode_run_op of each (keys[i], payloads[i], lsns[i]) in order, the WAL records of a large
  // call encoded in slices side by side on the CPU pool; the bytes and entries are the same.
  void encode_run_ops(std::span<MemKey> keys, std::span<SharedBytes> payloads,
                      std::span<const uint64_t> lsns);

  // Replaces memtable_view() by a view of the current memtable and publishes the committed
  // view (manifest, memtable view, caches) to committed_views().
  void publish_memtable_view();
  void publish_committed_view();
  // After a published flush: an empty memtable and its view replace the flushed one, whose
  // entries the caller's thread frees (what a reader still holds goes with its last owner).
  void replace_flushed_memtable();
  // The table-read caches for `view` (about to be published): the current view's while the
  // manifest version is the same, else a new empty set.
  std::shared_ptr<SnapshotReaderCaches> reader_caches_for(const CommittedView& view) const;
  void apply_committed(PublishedCommit published, IndexInputs inputs, bool had_nodes);
  // Removes what earlier failed flushes left: our unpublished manifest body first (throws when
  // it cannot be removed), then the uploaded objects (those that still fail stay listed).
  void settle_flush_leftovers();
  void adopt_flush_leftovers(flush::FlushLeftovers leftovers);
  bool write_memtable_snapshot() const;

  // Hooks of the memtable index and the unique index, called at the points where those
  // indexes follow staging and commit.
  void on_node_upsert_staged(core::NodeId id, std::span<const std::string> labels,
                             const core::PropertyMap& properties);
  void on_node_tombstone_staged(core::NodeId id);
  IndexInputs prepare_index_inputs();
  void apply_index_batch(IndexInputs inputs);
  void on_batch_committed();
  void on_batch_discarded();
  void on_catalog_changed();
  // The label ids of stored node versions before the batch, for the node counts. `entries`:
  // the memtable entry of each id (null: none) when the caller looked them up already.
  std::vector<std::optional<std::vector<uint32_t>>> prior_node_labels(
      std::span<const core::NodeId> ids, std::span<const MemtableEntry* const> entries = {}) const;

  StoreHandle store_;           // manifest objects, memtable snapshot, cleanup deletes
  StoreHandle manifest_store_;  // WAL segments
  LoadedManifest manifest_;
  // Set by a commit to the published manifest (equal to manifest_), which the next published
  // view takes instead of a copy of manifest_.
  std::shared_ptr<const LoadedManifest> next_view_manifest_;
  WriteBatch batch_;
  // The next WAL segment number, the poisoned flag and a leftover body of the commit protocol.
  CommitProtocolState commit_state_;
  catalog::LabelDict label_dict_;
  MemtableMap memtable_;
  MemtableView memtable_view_;
  std::shared_ptr<CommittedViewCell> committed_views_;
  MemtableMap staged_;
  // Entries staged by stage_edge_run and stage_node_run and not yet in staged_, in LSN order.
  std::vector<std::pair<MemKey, MemtableEntry>> staged_run_;
  SharedBytesPool payload_pool_;  // one block per distinct short record staged
  std::string json_scratch_;      // a node record's JSON before it is copied into its block
  // The node property limits a flush applies, read from the environment at the first record.
  std::optional<sst::pages::NodePropertyLimits> node_property_limits_;
  // Only equality of generations is ever tested, so any start will do.
  std::shared_ptr<MemtableIndex> memtable_index_ = std::make_shared<MemtableIndex>(1);
  std::shared_ptr<UniqueIndex> unique_index_ = std::make_shared<UniqueIndex>();
  WriterIdentity identity_;
  uint64_t next_lsn_;
  uint64_t committed_wal_seq_;
  uint64_t snapshot_every_;
  uint64_t commits_since_snapshot_ = 0;
  bool has_staged_nodes_ = false;
  std::atomic<uint64_t> staged_entries_visited_{0};
  std::shared_ptr<StorageCaches> caches_;
  std::shared_ptr<NodeCache> node_cache_;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  uint64_t namespace_identity_ = 0;
  // Objects uploaded by failed flushes that could not be removed yet.
  std::vector<ObjectPath> flush_garbage_;
  // Uploads of a failed flush whose unpublished manifest body could not be removed: garbage
  // once that body is gone, live if a claim adopted it.
  struct GatedFlushGarbage {
    uint64_t body_version = 0;
    std::vector<ObjectPath> objects;
  };
  std::vector<GatedFlushGarbage> gated_flush_garbage_;
  // Last, so that it is destroyed first: its destructor waits for the hint writes.
  std::unique_ptr<manifest::CurrentHintWriter> hints_ =
      std::make_unique<manifest::CurrentHintWriter>();
};

}  // namespace zelkra::storage
