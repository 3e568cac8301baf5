// The writer session's caches: the process-wide node cache and cache set it hands to its
// snapshots, the stale sweep after a manifest change, and the node-count warm-up at open.
#include <utility>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/read/state/node_cache.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

void WriterSession::attach_caches(std::shared_ptr<StorageCaches> caches,
                                  std::shared_ptr<NodeCache> node_cache) {
  caches_ = std::move(caches);
  node_cache_ = std::move(node_cache);
  namespace_identity_ = NodeCache::next_namespace_identity();
  publish_committed_view();
}

// The manifest is copied once here, per published change, so that no read copies it; a commit
// hands over the manifest it published instead (apply_committed).
void WriterSession::publish_committed_view() {
  auto view = std::make_shared<CommittedView>();
  view->manifest = next_view_manifest_ ? std::exchange(next_view_manifest_, nullptr)
                                       : std::make_shared<const LoadedManifest>(manifest_);
  view->memtable = memtable_view_;
  view->store = store_;
  view->root_path = std::make_shared<const std::string>(store_.paths.join().text());
  view->node_cache = node_cache_;
  view->caches = caches_;
  view->adjacency_cache = adjacency_cache_;
  view->namespace_identity = namespace_identity_;
  view->budgets = SnapshotCacheBudgets::from_env(core::process_env());
  // Captured with the view it belongs to: a commit moves the generation before it publishes,
  // so a capture taken later could pair a new generation with an older memtable view.
  view->memtable_index = MemtableIndex::capture(memtable_index_);
  view->reader_caches = reader_caches_for(*view);
  committed_views_->publish(std::move(view));
}

// The objects a manifest names never change under their keys, so what the snapshots of one
// version opened stays valid for every later view of that version. A new version may name
// other objects or drop some, so it starts empty.
std::shared_ptr<SnapshotReaderCaches> WriterSession::reader_caches_for(
    const CommittedView& view) const {
  const std::shared_ptr<const CommittedView> previous = committed_views_->load();
  if (previous && previous->reader_caches && previous->manifest &&
      previous->manifest->manifest.version == view.manifest->manifest.version &&
      previous->manifest->manifest.epoch == view.manifest->manifest.epoch && previous->root_path &&
      *previous->root_path == *view.root_path &&
      previous->reader_caches->budgets() == view.budgets) {
    return previous->reader_caches;
  }
  return std::make_shared<SnapshotReaderCaches>(view.budgets);
}

std::unique_ptr<Snapshot> WriterSession::snapshot() const {
  return Snapshot::of(*committed_views_->load());
}

std::unique_ptr<Snapshot> WriterSession::snapshot_with_staged() const {
  if (staged_.empty()) return snapshot();
  // Write paths hold the writer mutex, so the published view is the current state.
  const std::shared_ptr<const CommittedView> view = committed_views_->load();
  return Snapshot::staged(*view, staged_, label_dict_, has_staged_nodes_,
                          has_staged_nodes_ ? unique_index_ : nullptr);
}

void WriterSession::attach_adjacency_cache(std::shared_ptr<AdjacencyCache> cache) {
  adjacency_cache_ = std::move(cache);
  publish_committed_view();
}

void WriterSession::evict_stale_caches() {
  if (caches_) caches_->evict_stale(store_.paths, manifest_.manifest);
}

void WriterSession::warm_node_counts() {
  if (!memtable_.empty()) return;
  const std::unique_ptr<Snapshot> view = snapshot();
  const std::optional<uint64_t> total = view->labels().count_from_metadata(std::nullopt);
  if (!total) return;
  NodeCounts counts;
  for (const std::string& label : view->labels().names()) {
    const std::optional<uint64_t> count = view->labels().count_from_metadata(label);
    if (!count) return;
    if (*count != 0) counts.emplace(label, *count);
  }
  memtable_index_->cache_node_count(memtable_index_->generation(), *total, std::move(counts));
}

}  // namespace zelkra::storage
