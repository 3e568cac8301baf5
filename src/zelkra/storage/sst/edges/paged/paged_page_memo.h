// PagedPageMemo: a reader's own direct-mapped index of the pages it holds in a DecodedPageCache,
// so that a hit costs one slot probe instead of a lookup in the shared cache's sharded LRU (a
// lock, a hash-table walk and a list splice over memory that a random read seldom finds in the
// CPU's caches).
//
// A slot holds a page's key and a weak reference to its value: the memo never keeps a page
// alive, so the page cache's budget and evictions hold as they are; a page the cache has
// evicted is simply not found here. A hit does not mark the page as recently used in the page
// cache. Slots are guarded by a few striped locks, so that readers sharing one memo seldom
// meet; the slot array is made on first use, sized by the object (kMaxSlots at most).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "zelkra/storage/cache/decoded_page_cache.h"

namespace zelkra::storage::sst::edges {

class PagedPageMemo {
 public:
  static constexpr uint64_t kBytesPerSlot = 16 << 10;
  static constexpr uint64_t kMinSlots = 64;
  static constexpr uint64_t kMaxSlots = 1 << 15;

  // A memo for an object of `object_bytes` bytes: one slot per kBytesPerSlot of it, rounded
  // up to a power of two within [kMinSlots, kMaxSlots].
  explicit PagedPageMemo(uint64_t object_bytes);

  // The value kept under `key`, or null when its slot holds another key or the value is gone.
  std::shared_ptr<const void> find(const DecodedPageKey& key) const;
  // Remembers `value` under `key`, replacing whatever its slot held.
  void remember(const DecodedPageKey& key, const std::shared_ptr<const void>& value) const;

  // What the memo may hold once its slots are made: the slots, and per slot the block of a
  // value the cache has let go that the slot's weak reference still keeps (the shared block of
  // a value made with make_shared outlives the value while weak references to it remain).
  static constexpr uint64_t kRetainedBlockBytes = 128;
  uint64_t memory_bytes() const { return slot_count_ * (sizeof(Slot) + kRetainedBlockBytes); }

 private:
  struct Slot {
    DecodedPageKey key;
    std::weak_ptr<const void> value;
  };
  static constexpr size_t kStripes = 16;

  size_t slot_of(const DecodedPageKey& key) const;
  std::mutex& stripe_of(size_t slot) const { return stripes_[slot % kStripes]; }

  uint64_t slot_count_ = 0;
  mutable std::once_flag made_;
  mutable std::unique_ptr<Slot[]> slots_;
  mutable std::array<std::mutex, kStripes> stripes_;
};

}  // namespace zelkra::storage::sst::edges
