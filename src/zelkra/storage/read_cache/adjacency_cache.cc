#include "zelkra/storage/read_cache/adjacency_cache.h"

#include "zelkra/core/env_lookup.h"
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

uint64_t AdjacencyCache::bytes_in_use() const {
  std::lock_guard lock(mu_);
  return bytes_in_use_;
}

size_t AdjacencyCache::entry_count() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace zelkra::storage
