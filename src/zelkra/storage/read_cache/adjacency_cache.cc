/*
 * Keeps compressed adjacencies in one hash map under one mutex, with the summed weights of the
 * entries held within a fixed budget. A reader asks get first, builds without the lock on a miss,
 * and offers the result to insert, which calls evict_one until the new weight fits. Entries hold
 * shared handles, so an evicted adjacency lives on while a reader still uses it.
 */
#include "zelkra/storage/read_cache/adjacency_cache.h"

#include <iterator>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/cache/cache_budgets.h"

namespace zelkra::storage {

const std::shared_ptr<AdjacencyCache>& AdjacencyCache::shared() {
  static const std::shared_ptr<AdjacencyCache> instance = [] {
    const uint64_t budget = CacheBudgets::global().adjacency;  // the budgets first
    return for_settings(cache::adjacency_enabled(core::process_env()), budget);
  }();
  return instance;
}

std::shared_ptr<AdjacencyCache> AdjacencyCache::for_settings(bool enabled, uint64_t budget_bytes) {
  if (!enabled || budget_bytes == 0) return nullptr;
  return std::make_shared<AdjacencyCache>(budget_bytes);
}

AdjacencyCache::AdjacencyCache(uint64_t budget_bytes) : budget_bytes_(budget_bytes) {}

std::shared_ptr<const Csr> AdjacencyCache::get(const AdjacencyKey& key) const {
  std::lock_guard lock(mu_);
  const auto it = map_.find(key);
  if (it == map_.end()) {
    stats_->misses.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  stats_->hits.fetch_add(1, std::memory_order_relaxed);
  return it->second.csr;
}

std::shared_ptr<const Csr> AdjacencyCache::insert(const AdjacencyKey& key,
                                                  std::shared_ptr<const Csr> csr, uint64_t weight) {
  std::lock_guard lock(mu_);
  if (const auto it = map_.find(key); it != map_.end()) return it->second.csr;
  // Without this check, a weight above the budget would empty the map and still not fit.
  if (weight > budget_bytes_) return csr;
  // A sum that wraps past 64 bits counts as over budget. With a budget of 100, 70 in use and a
  // weight of 40, the sum 110 evicts; if the victim weighed 30, the next sum is 80 and the loop
  // stops.
  auto over_budget = [&] {
    uint64_t total = 0;
    return __builtin_add_overflow(bytes_in_use_, weight, &total) || total > budget_bytes_;
  };
  while (!map_.empty() && over_budget()) evict_one();
  map_.emplace(key, Entry{csr, weight});
  if (__builtin_add_overflow(bytes_in_use_, weight, &bytes_in_use_)) bytes_in_use_ = UINT64_MAX;
  return csr;
}

void AdjacencyCache::evict_one() {
  auto victim = map_.begin();
  // The map has no useful order, so each eviction scans every entry. Keys equal in version and
  // edge type tie, and the first one met goes.
  for (auto it = std::next(map_.begin()); it != map_.end(); ++it) {
    const AdjacencyKey& a = it->first;
    const AdjacencyKey& b = victim->first;
    if (a.version < b.version || (a.version == b.version && a.edge_type < b.edge_type)) {
      victim = it;
    }
  }
  // Read before the erase, which destroys the entry.
  const uint64_t weight = victim->second.weight;
  bytes_in_use_ = bytes_in_use_ > weight ? bytes_in_use_ - weight : 0;
  map_.erase(victim);
  stats_->evictions.fetch_add(1, std::memory_order_relaxed);
}

uint64_t AdjacencyCache::bytes_in_use() const {
  std::lock_guard lock(mu_);
  return bytes_in_use_;
}

size_t AdjacencyCache::entry_count() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace zelkra::storage
