// The byte budget that the decoded dictionary blocks of all open text v4 segments are charged
// to: the search-segment budget of the cache budgets unless a caller gives its own. A block that
// would pass it is returned to its reader but not kept; a segment gives its charge back when it
// is dropped. Without it a segment's cache would only grow, by blocks of up to 512 MiB.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelkra::storage::text_v4 {

class DictionaryCacheBudget {
 public:
  explicit DictionaryCacheBudget(uint64_t capacity_bytes) : capacity_(capacity_bytes) {}
  // The process-wide budget, sized by CacheBudgets::global().search_index.
  static const std::shared_ptr<DictionaryCacheBudget>& global();

  // Takes `bytes` from the budget when they fit.
  bool try_charge(uint64_t bytes);
  void release(uint64_t bytes);

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const uint64_t capacity_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace zelkra::storage::text_v4
