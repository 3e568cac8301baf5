// The writer session's caches: the process-wide node cache and cache set it hands to its
// snapshots, the stale sweep after a manifest change, and the node-count warm-up at open.
#include <utility>

#include "zelkra/storage/read/node_cache.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

void WriterSession::attach_caches(std::shared_ptr<StorageCaches> caches,
                                  std::shared_ptr<NodeCache> node_cache) {
  caches_ = std::move(caches);
  node_cache_ = std::move(node_cache);
  namespace_identity_ = NodeCache::next_namespace_identity();
}

std::unique_ptr<Snapshot> WriterSession::snapshot() const {
  std::unique_ptr<Snapshot> snapshot =
      Snapshot::committed(manifest_, store_, memtable_view_, node_cache_);
  snapshot->set_namespace_identity(namespace_identity_);
  snapshot->attach_storage_caches(caches_);
  snapshot->attach_memtable_index(MemtableIndex::capture(memtable_index_));
  return snapshot;
}

std::unique_ptr<Snapshot> WriterSession::snapshot_with_staged() const {
  if (staged_.empty()) return snapshot();
  std::unique_ptr<Snapshot> snapshot = Snapshot::with_staged(
      manifest_, store_, memtable_view_, node_cache_, staged_, label_dict_, has_staged_nodes_);
  snapshot->set_namespace_identity(namespace_identity_);
  snapshot->attach_storage_caches(caches_);
  if (has_staged_nodes_) {
    snapshot->attach_unique_index(unique_index_);
  } else {
    snapshot->attach_memtable_index(MemtableIndex::capture(memtable_index_));
  }
  return snapshot;
}

void WriterSession::evict_stale_caches() {
  if (caches_) caches_->evict_stale(store_.paths, manifest_.manifest);
}

void WriterSession::warm_node_counts() {
  if (!memtable_.empty()) return;
  const std::unique_ptr<Snapshot> view = snapshot();
  const std::optional<uint64_t> total = view->count_nodes_from_metadata(std::nullopt);
  if (!total) return;
  NodeCounts counts;
  for (const std::string& label : view->label_names()) {
    const std::optional<uint64_t> count = view->count_nodes_from_metadata(label);
    if (!count) return;
    if (*count != 0) counts.emplace(label, *count);
  }
  memtable_index_->cache_node_count(memtable_index_->generation(), *total, std::move(counts));
}

}  // namespace zelkra::storage
