// CommittedView: everything a read of the committed state needs, as the writer session last
// published it: the manifest (shared, never copied per read), the memtable view, the store and
// the caches. CommittedViewCell holds the current view; the session replaces it in one step
// when a commit or a catalog change applies, and readers take it without the writer mutex, so
// a read never waits for a running commit's store I/O and sees the state before that commit
// until it applies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {

class AdjacencyCache;
class NodeCache;
class StorageCaches;

struct CommittedView {
  std::shared_ptr<const LoadedManifest> manifest;
  MemtableView memtable;
  StoreHandle store;
  // The store's root and namespace as text, a key part of the node caches.
  std::shared_ptr<const std::string> root_path;
  std::shared_ptr<NodeCache> node_cache;            // level 2, or null
  std::shared_ptr<StorageCaches> caches;            // or null
  std::shared_ptr<AdjacencyCache> adjacency_cache;  // process-wide, or null
  uint64_t namespace_identity = 0;
  SnapshotCacheBudgets budgets;
  // The memtable index as captured when this view was published.
  MemtableIndexCapture memtable_index;
  // The table-read caches of every snapshot made from this view: carried over to the next
  // published view while the manifest version stays the same, replaced by an empty set with
  // every new manifest version (each commit, flush, compaction and schema change publishes one)
  // and with every session (reopen).
  std::shared_ptr<SnapshotReaderCaches> reader_caches;
};

// Thread-safe: publish and load each hold the cell's lock for a pointer copy only.
class CommittedViewCell {
 public:
  void publish(std::shared_ptr<const CommittedView> view) {
    std::lock_guard lock(mutex_);
    view_.swap(view);
    // `view` (the previous one) is released after the lock, outside the critical section.
  }
  std::shared_ptr<const CommittedView> load() const {
    std::lock_guard lock(mutex_);
    return view_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const CommittedView> view_;
};

}  // namespace zelkra::storage
