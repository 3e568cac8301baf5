#include "zelkra/query/optimize/stats/planner_stats_cache.h"

namespace zelkra::query::optimize {

std::shared_ptr<const PlannerStats> PlannerStatsCache::get(const catalog::Manifest& manifest) {
  {
    std::lock_guard lock(mutex_);
    if (stats_ && version_ == manifest.version) return stats_;
  }
  auto built = std::make_shared<const PlannerStats>(build_planner_stats(manifest));
  builds_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  // A slower build of an older version does not replace a newer one.
  if (!stats_ || manifest.version >= version_) {
    version_ = manifest.version;
    stats_ = built;
  }
  return built;
}

}  // namespace zelkra::query::optimize
