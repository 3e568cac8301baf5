/*
 * Keeps built graph projections in a list bounded by bytes and evicts the least recently used.
 * get_or_build searches under the mutex, builds with the mutex released, then locks again to store
 * the result. Throughout, `held_` must equal the sum of the entries' bytes, so each insertion,
 * removal or change of weight updates both. Callers share ownership of a projection, so dropping
 * an entry never invalidates one in use.
 */
#include "zelkra/query/exec/procedures/projection_cache.h"

#include <algorithm>
#include <utility>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/cache/cache_budgets.h"

namespace zelkra::query::exec::procedures {
namespace {

// Whether `held` refers to the very object `current` owns. A weak reference keeps its control
// block alive, so no later object can compare equal to an expired one.
template <class T>
bool same_object(const std::weak_ptr<const T>& held, const std::shared_ptr<const T>& current) {
  // Compares control blocks, not addresses: when neither orders before the other, both have the
  // same owner. This works on an expired reference without locking it.
  return !held.owner_before(current) && !current.owner_before(held);
}

// The relation is one-way: a kept Read projection serves a Skip request, but a kept Skip one has
// weight 1.0 everywhere and cannot serve a Read request.
bool serves(const ProjectionShape& kept, const ProjectionShape& wanted) {
  if (kept == wanted) return true;
  // Weights read do not change what an algorithm that ignores them computes.
  ProjectionShape weighted = wanted;
  weighted.weights = ProjectionWeights::Read;
  return wanted.weights == ProjectionWeights::Skip && kept == weighted;
}

}  // namespace

KeptProjection::KeptProjection(graph::GraphProjection built) : projection(std::move(built)) {
  projection.seal();
  // This local hides the member `nodes`, which stays empty here until a call binds nodes.
  const std::vector<core::NodeId>& nodes = projection.nodes();
  by_rank.resize(nodes.size());
  for (uint64_t i = 0; i < by_rank.size(); ++i) by_rank[i] = i;
  // Without `labels` the nodes are registered in id order, edge ends without a node aside: the
  // sort then has little to do.
  if (!std::is_sorted(by_rank.begin(), by_rank.end(),
                      [&](uint64_t a, uint64_t b) { return nodes[a] < nodes[b]; })) {
    std::sort(by_rank.begin(), by_rank.end(),
              [&](uint64_t a, uint64_t b) { return nodes[a] < nodes[b]; });
  }
  // For node ids 30, 10, 20 by_rank is {1, 2, 0} and id_rank is {2, 0, 1}: dense index 0 holds id
  // 30, the last in id order.
  id_rank.resize(nodes.size());
  for (uint64_t r = 0; r < by_rank.size(); ++r) id_rank[by_rank[r]] = r;
}

ProjectionCache& ProjectionCache::global() {
  static ProjectionCache cache([] {
    const core::EnvLookup env = core::process_env();
    return std::min(
        storage::cache::budget_mib_from_env(env, "ZELKRA_ALGO_PROJECTION_CACHE_BUDGET_MIB", 512),
        storage::cache::total_cache_budget(env));
  }());
  return cache;
}

std::shared_ptr<const KeptProjection> ProjectionCache::get_or_build(
    const storage::Snapshot& snapshot, const ProjectionShape& shape, const Build& build) {
  const storage::SnapshotState& state = snapshot.state();
  // A call that is not cacheable skips the search but still builds and counts as a build.
  const bool cacheable = budget_ > 0 && state.staged() == nullptr;
  if (cacheable) {
    std::lock_guard lock(mutex_);
    drop_unreachable();
    for (Entry& entry : entries_) {
      if (same_object(entry.manifest, state.shared_manifest()) &&
          same_object(entry.memtable, state.memtable_view()) && serves(entry.shape, shape)) {
        entry.last_use = ++clock_;
        ++hits_;
        return entry.projection;
      }
    }
  }
  // Built without the lock, so a long build does not block other calls, and an exception from
  // `build` leaves the cache unchanged.
  std::shared_ptr<const KeptProjection> built = std::make_shared<KeptProjection>(build());
  std::lock_guard lock(mutex_);
  ++builds_;
  const uint64_t bytes = built->projection.held_bytes() +
                         (built->id_rank.capacity() + built->by_rank.capacity()) * sizeof(uint64_t);
  if (!cacheable || bytes > budget_) return built;
  // Shapes must be equal here, not merely serve each other, so a Skip and a Read projection of one
  // state may both be kept.
  for (const Entry& entry : entries_) {
    // Another call stored the same projection meanwhile.
    if (same_object(entry.manifest, state.shared_manifest()) &&
        same_object(entry.memtable, state.memtable_view()) && entry.shape == shape) {
      return built;
    }
  }
  // Room is made before the insertion, so the new entry cannot be the one evicted; as bytes <=
  // budget_, evicting the others is always enough.
  make_room(bytes);
  entries_.push_back(
      Entry{state.shared_manifest(), state.memtable_view(), shape, built, bytes, ++clock_});
  held_ += bytes;
  return built;
}

void ProjectionCache::drop_unreachable() {
  std::erase_if(entries_, [this](const Entry& entry) {
    // One expired reference is enough to drop the entry, since a hit needs both objects to match.
    if (!entry.manifest.expired() && !entry.memtable.expired()) return false;
    held_ -= entry.bytes;
    return true;
  });
}

void ProjectionCache::make_room(uint64_t incoming, const KeptProjection* spared) {
  drop_unreachable();
  // Each pass erases one entry or returns, so the loop ends.
  while (held_ + incoming > budget_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->projection.get() == spared) continue;
      if (oldest == entries_.end() || it->last_use < oldest->last_use) oldest = it;
    }
    // Only the spared entry is left, or none at all.
    if (oldest == entries_.end()) return;
    held_ -= oldest->bytes;
    entries_.erase(oldest);
  }
}

void ProjectionCache::add_weight(const KeptProjection& kept, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // The entry is found by address; a projection that was never stored or was already evicted is
  // not found and adds nothing.
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return entry.projection.get() == &kept;
  });
  if (found == entries_.end()) return;
  if (found->bytes + bytes > budget_) {
    held_ -= found->bytes;
    entries_.erase(found);
    return;
  }
  found->bytes += bytes;
  held_ += bytes;
  // The new weight is already in held_, so nothing more is incoming. `kept` is spared because it
  // fits the budget alone; `found` must not be used after this call, which may erase entries.
  make_room(0, &kept);
}

// The counters change under the mutex in concurrent calls, so reading them takes it too.
uint64_t ProjectionCache::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

uint64_t ProjectionCache::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

uint64_t ProjectionCache::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_;
}

size_t ProjectionCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zelkra::query::exec::procedures
