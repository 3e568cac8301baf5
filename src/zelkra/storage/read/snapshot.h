// Snapshot: the read view through which every read of the storage engine goes. It holds the
// snapshot's state (SnapshotState: one manifest version, one version of the committed memtable,
// for the write paths the session's staged writes, and the caches that live as long as it does)
// and hands out the readers of each concern, which share that state by reference:
//
//   nodes()       point and batch lookups, node counts          (nodes/node_reader.h)
//   labels()      label scans and the label catalog             (labels/label_scan_reader.h)
//   edges()       edge lookups, scans, counts and edge points   (edges/edge_reader.h)
//   adjacency()   topology reads through the adjacency          (adjacency/adjacency_reader.h)
//   properties()  lookups by property value                     (properties/property_reader.h)
//
// A reader is a reference to the state: making one allocates nothing and its reads call no
// virtual function.
//
// Lifetime: a read of the committed state makes its snapshot from the session's published
// CommittedView (state/committed_view.h) without the writer mutex, in constant time whatever the
// history: no copy of the manifest, the memtable or any map. The write paths make theirs under
// the writer mutex.
//
// Caches and settings are given when a snapshot is made (`of`, `staged`); after that its state
// is read-only to its users. Only snapshots made by hand piece by piece (tests, benchmarks)
// finish their construction through SnapshotSetup.
#pragma once

#include <memory>
#include <utility>

#include "zelkra/storage/read/adjacency/adjacency_reader.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/properties/property_reader.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {

struct CommittedView;
class UniqueIndex;

// What a read of the committed view sets when it makes its snapshot.
struct SnapshotSettings {
  // The typed caches of fetched and decoded objects the reads use in place of the view's (a
  // client's own set); null: the view's.
  std::shared_ptr<StorageCaches> storage_caches;
  // A snapshot made for one read: lookups use the level-2 node cache alone, since a level-1
  // cache would only cost (no answer is asked for twice).
  bool single_read = false;
};

class Snapshot {
 public:
  // The bare snapshot: the manifest state, the memtable view and the store. No shared caches,
  // no staged overlay. No I/O, no failure. `root_path` may be null (derived from the store).
  Snapshot(SharedManifest manifest_state, MemtableView memtable, StoreHandle store,
           const SnapshotCacheBudgets& budgets,
           std::shared_ptr<const std::string> root_path = nullptr);
  Snapshot(LoadedManifest manifest_state, MemtableView memtable, StoreHandle store);

  // The committed view of every read: the published view with its node cache (level 2) and
  // cache set, changed by `settings`. Constant cost.
  static std::unique_ptr<Snapshot> of(const CommittedView& view,
                                      const SnapshotSettings& settings = {});
  // WriterSession::snapshot_with_staged: the read-your-writes view over the published view
  // (`with_staged` of its parts) with the view's namespace identity, cache set and adjacency
  // cache; with staged node writes it reads the session's unique index, else the view's
  // memtable index capture. `staged` must not be empty.
  static std::unique_ptr<Snapshot> staged(const CommittedView& view, const MemtableMap& staged,
                                          const catalog::LabelDict& working_labels,
                                          bool staged_nodes,
                                          std::shared_ptr<UniqueIndex> unique_index);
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

  // The shared state: what the snapshot reads, its caches and its attachments.
  const SnapshotState& state() const { return state_; }

  NodeReader nodes() const { return NodeReader(state_); }
  LabelScanReader labels() const { return LabelScanReader(state_); }
  EdgeReader edges() const { return EdgeReader(state_); }
  AdjacencyReader adjacency() const { return AdjacencyReader(state_); }
  PropertyReader properties() const { return PropertyReader(state_); }

 private:
  friend class SnapshotSetup;
  SnapshotState state_;
};

// The construction steps of a snapshot made by hand from its parts (tests and benchmarks attach
// caches, overlays and indexes one by one); every snapshot of the session and the client gets
// what it reads when it is made.
class SnapshotSetup {
 public:
  static SnapshotState& state(Snapshot& snapshot) { return snapshot.state_; }
};

}  // namespace zelkra::storage
