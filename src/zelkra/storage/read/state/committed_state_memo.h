// What the queries of one committed state share, prepared once by the first of them: a search
// index's resolved and checked state with its segments opened, say. A manifest never changes, so
// what a query prepared for one serves every later query of it: entries are keyed by the manifest
// object (held weakly), the client's caches (what was opened comes from them) and a name. A new
// manifest (a commit, flush, compaction or catalog change) prepares anew. Only a preparation that
// could serve enters; the few entries kept hold what they prepared alive.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read_cache/storage_caches.h"

namespace zelkra::storage {

template <class Prepared>
class CommittedStateMemo {
 public:
  static constexpr size_t kKept = 16;

  std::shared_ptr<const Prepared> find(const SnapshotState& snapshot, std::string_view name) {
    const std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (same(e, snapshot, name)) return e.prepared;
    }
    return nullptr;
  }

  void insert(const SnapshotState& snapshot, std::string_view name,
              std::shared_ptr<const Prepared> prepared) {
    const std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) {
      return e.manifest.expired() || e.caches.expired() || same(e, snapshot, name);
    });
    if (entries_.size() == kKept) entries_.erase(entries_.begin());
    entries_.push_back({snapshot.shared_manifest(), snapshot.storage_caches(), std::string(name),
                        std::move(prepared)});
  }

 private:
  struct Entry {
    std::weak_ptr<const LoadedManifest> manifest;
    std::weak_ptr<StorageCaches> caches;
    std::string name;
    std::shared_ptr<const Prepared> prepared;
  };

  template <class A, class B>
  static bool same_owner(const std::weak_ptr<A>& kept, const std::shared_ptr<B>& live) {
    return !kept.owner_before(live) && !live.owner_before(kept);
  }
  static bool same(const Entry& e, const SnapshotState& snapshot, std::string_view name) {
    return e.name == name && same_owner(e.manifest, snapshot.shared_manifest()) &&
           same_owner(e.caches, snapshot.storage_caches());
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A memo serves queries that read through a search-segment cache (what it keeps was opened
// through it), unless the environment variable `switch_name` is exactly "0".
inline bool committed_state_memo_serves(const SnapshotState& snapshot, const char* switch_name) {
  const StorageCaches* caches = snapshot.storage_caches().get();
  if (caches == nullptr || caches->budgets().search_segments == 0) return false;
  const char* raw = core::env_value(switch_name);
  return raw == nullptr || std::string_view(raw) != "0";
}

}  // namespace zelkra::storage
