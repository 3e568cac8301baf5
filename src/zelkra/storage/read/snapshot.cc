/*
 * Assembles snapshots from a manifest, a memtable view and a store, then attaches what each kind
 * of read may use. The constructors only fill the state; the factories add caches, indexes and the
 * staged overlay to it before handing the snapshot out. `staged` builds on `with_staged`, which
 * itself falls back to `committed` when nothing is staged. The staged_nodes flag decides which
 * attachments describing committed nodes may still be used.
 */
#include "zelkra/storage/read/snapshot.h"

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/read/state/committed_view.h"

namespace zelkra::storage {

Snapshot::Snapshot(SharedManifest manifest_state, MemtableView memtable, StoreHandle store,
                   const SnapshotCacheBudgets& budgets,
                   std::shared_ptr<const std::string> root_path)
    : state_(std::move(manifest_state), std::move(memtable), std::move(store), budgets,
             std::move(root_path)) {}

// Takes the manifest by value and moves it into shared const ownership, then delegates with
// budgets read from the process environment and a null root path.
Snapshot::Snapshot(LoadedManifest manifest_state, MemtableView memtable, StoreHandle store)
    : Snapshot(std::make_shared<const LoadedManifest>(std::move(manifest_state)),
               std::move(memtable), std::move(store),
               SnapshotCacheBudgets::from_env(core::process_env())) {}

std::unique_ptr<Snapshot> Snapshot::of(const CommittedView& view,
                                       const SnapshotSettings& settings) {
  auto snapshot = std::make_unique<Snapshot>(view.manifest, view.memtable, view.store, view.budgets,
                                             view.root_path);
  snapshot->state_.attach_node_cache_l2(view.node_cache);
  snapshot->state_.set_namespace_identity(view.namespace_identity);
  // A cache set given in the settings replaces the view's set as a whole; the two are not merged.
  snapshot->state_.attach_storage_caches(settings.storage_caches ? settings.storage_caches
                                                                 : view.caches);
  snapshot->state_.attach_adjacency_cache(view.adjacency_cache);
  // The index capture and the reader caches are optional in a view, so each is attached only when
  // present.
  if (view.memtable_index.index) snapshot->state_.attach_memtable_index(view.memtable_index);
  if (view.reader_caches) snapshot->state_.attach_reader_caches(view.reader_caches);
  if (settings.single_read) snapshot->state_.serve_single_read();
  return snapshot;
}

std::unique_ptr<Snapshot> Snapshot::staged(const CommittedView& view, const MemtableMap& staged,
                                           const catalog::LabelDict& working_labels,
                                           bool staged_nodes,
                                           std::shared_ptr<UniqueIndex> unique_index) {
  std::unique_ptr<Snapshot> snapshot =
      with_staged(view.manifest, view.store, view.memtable, view.node_cache, staged, working_labels,
                  staged_nodes);
  snapshot->state_.set_namespace_identity(view.namespace_identity);
  snapshot->state_.attach_storage_caches(view.caches);
  snapshot->state_.attach_adjacency_cache(view.adjacency_cache);
  // With staged nodes only the label members of the view's capture are attached, next to the
  // session's unique index. With staged edges alone the whole capture is attached and the
  // unique_index argument goes unused.
  if (staged_nodes) {
    snapshot->state_.attach_unique_index(std::move(unique_index));
    snapshot->state_.attach_label_members(view.memtable_index.label_members);
  } else {
    snapshot->state_.attach_memtable_index(view.memtable_index);
  }
  return snapshot;
}

std::unique_ptr<Snapshot> Snapshot::committed(SharedManifest manifest, const StoreHandle& store,
                                              const MemtableView& memtable,
                                              std::shared_ptr<NodeCache> node_cache_l2) {
  auto snapshot = std::make_unique<Snapshot>(std::move(manifest), memtable, store,
                                             SnapshotCacheBudgets::from_env(core::process_env()));
  snapshot->state_.attach_node_cache_l2(std::move(node_cache_l2));
  return snapshot;
}

std::unique_ptr<Snapshot> Snapshot::with_staged(SharedManifest manifest, const StoreHandle& store,
                                                const MemtableView& memtable,
                                                std::shared_ptr<NodeCache> node_cache_l2,
                                                const MemtableMap& staged,
                                                const catalog::LabelDict& working_labels,
                                                bool staged_nodes) {
  // The manifest and cache pointers are moved away in this branch, which is sound only because it
  // returns at once.
  if (staged.empty()) {
    return committed(std::move(manifest), store, memtable, std::move(node_cache_l2));
  }
  auto snapshot = std::make_unique<Snapshot>(std::move(manifest), memtable, store,
                                             SnapshotCacheBudgets::from_env(core::process_env()));
  snapshot->state_.attach_staged(staged, working_labels, staged_nodes);
  // Staged edges change no node record, so cached committed nodes still hold for an edge-only
  // overlay.
  if (!staged_nodes) snapshot->state_.attach_node_cache_l2(std::move(node_cache_l2));
  return snapshot;
}

}  // namespace zelkra::storage
