/*
 * Maps a page key to one slot of a power-of-two table and probes or overwrites that slot under its
 * stripe lock. Both lookups and stores go through the same once_flag, so whichever runs first
 * makes the slots.
 */
#include "zelkra/storage/sst/edges/paged/paged_page_memo.h"

#include <algorithm>
#include <bit>

namespace zelkra::storage::sst::edges {

PagedPageMemo::PagedPageMemo(uint64_t object_bytes) {
  const uint64_t wanted = object_bytes / kBytesPerSlot + 1;
  // Both limits are powers of two, so rounding up after the clamp cannot leave the range.
  slot_count_ = std::bit_ceil(std::clamp(wanted, kMinSlots, kMaxSlots));
}

size_t PagedPageMemo::slot_of(const DecodedPageKey& key) const {
  // Offsets are mostly multiples of a page size: mixed so that their high bits reach the slot.
  uint64_t h = (key.offset + key.form) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 31;
  // The mask equals a modulo only because slot_count_ is a power of two.
  return static_cast<size_t>(h & (slot_count_ - 1));
}

std::shared_ptr<const void> PagedPageMemo::find(const DecodedPageKey& key) const {
  std::call_once(made_, [&] { slots_ = std::make_unique<Slot[]>(slot_count_); });
  const size_t slot = slot_of(key);
  std::lock_guard lock(stripe_of(slot));
  const Slot& s = slots_[slot];
  if (!(s.key == key)) return nullptr;
  return s.value.lock();
}

void PagedPageMemo::remember(const DecodedPageKey& key,
                             const std::shared_ptr<const void>& value) const {
  std::call_once(made_, [&] { slots_ = std::make_unique<Slot[]>(slot_count_); });
  const size_t slot = slot_of(key);
  std::lock_guard lock(stripe_of(slot));
  slots_[slot] = Slot{key, value};
}

}  // namespace zelkra::storage::sst::edges
