// DecodedPageCache: pages of immutable stored objects in the form a reader keeps after it has
// checked them (verified bytes, decoded pages), under a byte budget, so that a later read of
// the same page neither fetches nor verifies nor decodes it again.
//
// An entry is named by the object (an id handed out once per opened object, never reused in
// the process), a form tag chosen by the reader (so that two forms of one offset stay apart)
// and the page's offset in the object. Values are immutable and shared: a hit hands out the
// same value to every reader. An entry's weight is what its value holds plus a fixed overhead;
// the cache evicts the least recently used entries to stay within the budget, and refuses an
// entry heavier than its shard's share of it. A hit only marks its entry, which an eviction then
// spares once (second chance), so that a hit moves no list node: readers look up one entry per
// page they load, and the move was about a quarter of a hit's cost. With
// ZELKRA_PAGE_CACHE_SECOND_CHANCE=0 a hit moves its entry to the front instead (exact LRU order).
//
// Readers that open an object afresh for every snapshot (a new range source each time) name it
// by bound_object_id instead: the same id for the same path under the same generation pin (the
// identity the object was opened under and its store's scope), so that pages decoded under one
// snapshot serve the next. The binding table is bounded; when it is full it starts afresh, which
// only costs the readers of the forgotten objects one decode each.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zelkra/storage/cache/sharded_lru_cache.h"

namespace zelkra::storage {

struct DecodedPageKey {
  uint64_t object = 0;
  uint64_t offset = 0;
  uint8_t form = 0;

  friend bool operator==(const DecodedPageKey&, const DecodedPageKey&) = default;
};

struct DecodedPageKeyHash {
  size_t operator()(const DecodedPageKey& key) const noexcept;
};

class DecodedPageCache {
 public:
  // What an entry costs besides its value's bytes: the key, the LRU node and the index slot.
  static constexpr uint64_t kEntryOverhead = 128;

  // `second_chance` defaults to the process's ZELKRA_PAGE_CACHE_SECOND_CHANCE switch.
  explicit DecodedPageCache(uint64_t budget_bytes);
  DecodedPageCache(uint64_t budget_bytes, bool second_chance);

  // A new object id, unique in this process.
  static uint64_t next_object_id();
  // The id bound to `path` opened under `pin`: a new one (next_object_id) the first time, the
  // same one afterwards while the binding is kept.
  uint64_t bound_object_id(std::string_view path, std::string_view pin);
  // Bindings kept before the table starts afresh.
  static constexpr size_t kMaxBoundObjects = 4096;

  // The value stored under `key` (marked as recently used), or null.
  std::shared_ptr<const void> get(const DecodedPageKey& key);
  template <class T>
  std::shared_ptr<const T> get_as(const DecodedPageKey& key) {
    return std::static_pointer_cast<const T>(get(key));
  }
  // Stores `value` weighing `value_bytes` + kEntryOverhead; false when it was refused.
  bool insert(const DecodedPageKey& key, std::shared_ptr<const void> value, uint64_t value_bytes);

  uint64_t capacity() const noexcept { return lru_.capacity(); }
  // The weight held now: never above capacity().
  uint64_t usage() const { return lru_.usage(); }
  size_t size() const { return lru_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const void> value;
    uint64_t weight = 0;
  };
  ShardedLruCache<DecodedPageKey, Entry, DecodedPageKeyHash> lru_;
  std::mutex bound_mutex_;
  std::unordered_map<std::string, uint64_t> bound_;  // path, NUL, pin -> id
};

// The value kept under `key`, or else `decode()`'s value, then kept weighing `weight(value)`
// bytes. Without a cache it only decodes.
template <class T, class Decode, class Weight>
std::shared_ptr<const T> cached_or_decoded(DecodedPageCache* cache, const DecodedPageKey& key,
                                           Decode&& decode, Weight&& weight) {
  if (cache != nullptr) {
    if (auto hit = cache->get_as<T>(key)) return hit;
  }
  std::shared_ptr<const T> value = decode();
  if (cache != nullptr) cache->insert(key, value, weight(*value));
  return value;
}

}  // namespace zelkra::storage
