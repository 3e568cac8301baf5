/*
 * Keeps plans in a recency list indexed by a hash map whose keys view the text inside the list
 * nodes, so both change together under one mutex.
 */
#include "zelkra/query/driver/statement_plan_cache.h"

#include <cstdlib>
#include <utility>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/optimize/optimize_plan.h"

namespace zelkra::query::driver {

bool StatementPlanCache::multiway_switches_on() {
  return optimize::switch_on(core::env_value("ZELKRA_WCOJ")) && optimize::factorize_enabled();
}

std::shared_ptr<const CachedStatementPlan> StatementPlanCache::find(
    std::string_view text, uint64_t manifest_version) const {
  const bool multiway = multiway_switches_on();
  std::lock_guard lock(mutex_);
  const auto it = by_text_.find(text);
  if (it == by_text_.end()) return nullptr;
  const std::shared_ptr<const CachedStatementPlan>& plan = it->second->plan;
  // A stale entry stays where it is, without being moved to the front, until an insert of the same
  // text replaces it or it is evicted.
  if (plan->manifest_version != manifest_version || plan->multiway != multiway) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return plan;
}

void StatementPlanCache::insert(std::string_view text,
                                std::shared_ptr<const CachedStatementPlan> plan) {
  if (text.size() > kMaxEntryTextBytes) return;
  std::lock_guard lock(mutex_);
  if (const auto it = by_text_.find(text); it != by_text_.end()) {
    // A plan of an older version never replaces one of a newer (a slower run finishing late).
    if (it->second->plan->manifest_version > plan->manifest_version) return;
    // Equal versions also replace, as after a switch change; key and byte count stay valid because
    // the text is the same.
    it->second->plan = std::move(plan);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front(Entry{std::string(text), std::move(plan)});
  // The key must view the node's own copy, since the caller's text may not outlive the call.
  by_text_.emplace(order_.front().text, order_.begin());
  text_bytes_ += text.size();
  evict_locked();
}

void StatementPlanCache::evict_locked() {
  while (order_.size() > kMaxEntries || text_bytes_ > kMaxTextBytes) {
    const Entry& last = order_.back();
    text_bytes_ -= last.text.size();
    // Erase before pop_back, which frees the characters the key views.
    by_text_.erase(last.text);
    order_.pop_back();
  }
}

}  // namespace zelkra::query::driver
