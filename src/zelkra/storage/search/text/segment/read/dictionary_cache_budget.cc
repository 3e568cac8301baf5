/*
 * Accounts for cached dictionary bytes in one atomic total that concurrent charges cannot push
 * past the capacity.
 */
#include "zelkra/storage/search/text/segment/read/dictionary_cache_budget.h"

#include "zelkra/storage/cache/cache_budgets.h"

namespace zelkra::storage::text_v4 {

const std::shared_ptr<DictionaryCacheBudget>& DictionaryCacheBudget::global() {
  static const auto budget =
      std::make_shared<DictionaryCacheBudget>(CacheBudgets::global().search_index);
  return budget;
}

bool DictionaryCacheBudget::try_charge(uint64_t bytes) {
  uint64_t seen = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow: with capacity 100 and 70 used, 30 fits and 31 does not.
    if (bytes > capacity_ || seen > capacity_ - bytes) return false;
  } while (!used_.compare_exchange_weak(seen, seen + bytes, std::memory_order_relaxed));
  return true;
}

void DictionaryCacheBudget::release(uint64_t bytes) {
  // Give back exactly what was charged, or the unsigned total wraps.
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace zelkra::storage::text_v4
