// The planner statistics of the latest manifest version a namespace planned against. The
// statistics are a pure function of the manifest, so queries planned against one version share
// one build instead of folding every SST's statistics again; a new version (commit, flush,
// catalog change) makes the next query build them anew. One cache serves one namespace:
// manifest versions identify a manifest only within it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zelkra/catalog/manifest.h"
#include "zelkra/query/optimize/stats/planner_stats.h"

namespace zelkra::query::optimize {

class PlannerStatsCache {
 public:
  // The statistics of `manifest`, built on the first call for its version. Safe to call from
  // several threads; the build runs outside the lock.
  std::shared_ptr<const PlannerStats> get(const catalog::Manifest& manifest);

  // How many times get() built statistics (for tests and inspection).
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  uint64_t version_ = 0;
  std::shared_ptr<const PlannerStats> stats_;
  std::atomic<uint64_t> builds_{0};
};

}  // namespace zelkra::query::optimize
