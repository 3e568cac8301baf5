// What the queries of one committed state share before they search a vector index: the index's
// resolved and checked state with its segments opened. A manifest never changes, so what a query
// prepared for one serves every later query of it: entries are keyed by the manifest object
// (held weakly), the client's caches (the opened segments come from them) and the index name. A
// new manifest (a flush, a compaction, a catalog change) prepares anew. Only a preparation that
// could serve enters; the few entries kept hold their segments alive.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read_cache/storage_caches.h"

namespace zelkra::storage::vector_read {

template <class Prepared>
class PreparedIndexMemo {
 public:
  static constexpr size_t kKept = 16;

  std::shared_ptr<const Prepared> find(const SnapshotState& snapshot, std::string_view index_name) {
    const std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (same(e, snapshot, index_name)) return e.prepared;
    }
    return nullptr;
  }

  void insert(const SnapshotState& snapshot, std::string_view index_name,
              std::shared_ptr<const Prepared> prepared) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
      return e.manifest.expired() || e.caches.expired() || same(e, snapshot, index_name);
    });
    if (entries_.size() == kKept) entries_.erase(entries_.begin());
    entries_.push_back({snapshot.shared_manifest(), snapshot.storage_caches(),
                        std::string(index_name), std::move(prepared)});
  }

 private:
  struct Entry {
    std::weak_ptr<const LoadedManifest> manifest;
    std::weak_ptr<StorageCaches> caches;
    std::string index_name;
    std::shared_ptr<const Prepared> prepared;
  };

  template <class A, class B>
  static bool same_owner(const std::weak_ptr<A>& kept, const std::shared_ptr<B>& live) {
    return !kept.owner_before(live) && !live.owner_before(kept);
  }
  static bool same(const Entry& e, const SnapshotState& snapshot, std::string_view index_name) {
    return e.index_name == index_name && same_owner(e.manifest, snapshot.shared_manifest()) &&
           same_owner(e.caches, snapshot.storage_caches());
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The memos serve queries that read through a search-segment cache, unless
// ZELKRA_VECTOR_INDEX_MEMO is exactly "0".
inline bool prepared_index_memo_serves(const SnapshotState& snapshot) {
  const StorageCaches* caches = snapshot.storage_caches().get();
  if (caches == nullptr || caches->budgets().search_segments == 0) return false;
  const char* raw = std::getenv("ZELKRA_VECTOR_INDEX_MEMO");
  return raw == nullptr || std::string_view(raw) != "0";
}

}  // namespace zelkra::storage::vector_read
