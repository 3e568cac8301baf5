// SnapshotReaderCache: a small bounded cache of a snapshot's table reads (decoded row groups,
// paged edge readers, node property page readers, bound range sources), which lives as long as
// the snapshot or, shared, as long as the committed views of one manifest version. Bounded by
// an entry limit and a byte budget; evicts the least recently used entry (smallest tick) first.
//
// An insert heavier than the budget, or any insert when the entry limit is 0, keeps nothing.
// Otherwise an entry under the same key is removed first, then entries are evicted until
// fewer than `max_entries` remain and the new weight fits. Ticks and byte counts saturate.
// Each operation holds the lock only for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace zelkra::storage {

template <class Key, class Value, class Hash = std::hash<Key>>
class SnapshotReaderCache {
 public:
  SnapshotReaderCache(uint64_t capacity_bytes, uint64_t max_entries)
      : capacity_bytes_(capacity_bytes), max_entries_(max_entries) {}

  // A hit stamps the entry with the next tick.
  std::shared_ptr<const Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.last_use = next_tick();
    return it->second.value;
  }

  void insert(const Key& key, std::shared_ptr<const Value> value, uint64_t weight) {
    if (weight > capacity_bytes_ || max_entries_ == 0) return;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      used_bytes_ = used_bytes_ > it->second.weight ? used_bytes_ - it->second.weight : 0;
      entries_.erase(it);
    }
    while (!entries_.empty() && (entries_.size() >= max_entries_ ||
                                 saturating_add(used_bytes_, weight) > capacity_bytes_)) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.last_use < oldest->second.last_use) oldest = it;
      }
      used_bytes_ = used_bytes_ > oldest->second.weight ? used_bytes_ - oldest->second.weight : 0;
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, Entry{std::move(value), weight, next_tick()});
    used_bytes_ = saturating_add(used_bytes_, weight);
  }

  uint64_t capacity_bytes() const noexcept { return capacity_bytes_; }
  uint64_t max_entries() const noexcept { return max_entries_; }
  uint64_t used_bytes() const {
    std::lock_guard lock(mutex_);
    return used_bytes_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const Value> value;
    uint64_t weight = 0;
    uint64_t last_use = 0;
  };
  static uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  }
  uint64_t next_tick() {
    if (tick_ != UINT64_MAX) ++tick_;
    return tick_;
  }

  const uint64_t capacity_bytes_;
  const uint64_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, Hash> entries_;
  uint64_t used_bytes_ = 0;
  uint64_t tick_ = 0;
};

}  // namespace zelkra::storage
