// An open-addressing table of places for keys the caller keeps itself: each slot holds a key's
// place (its index, first seen first) + 1, or 0 when empty, and the table keeps each place's
// hash so that probing compares hashes before keys and growing rehashes nothing. It is at most
// half full. Used where a per-key allocation would cost more than the work per match.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zelkra::query::exec::columnar {

// The 64-bit finaliser the columnar kernels mix their key parts with.
inline uint64_t mix_hash(uint64_t h) {
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

class HashPlaces {
 public:
  // `smallest`: the slots of the first table (a power of two).
  explicit HashPlaces(size_t smallest) : smallest_(smallest) {}

  // The place of the key of `hash` for which `same(place)` holds, and false; else a new place
  // (the count of places so far), and true: the caller then keeps the key at that place.
  template <class Same>
  std::pair<uint32_t, bool> find_or_add(uint64_t hash, Same&& same) {
    if ((probed_ + 1) * 2 > table_.size()) grow();
    const size_t mask = table_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint32_t slot = table_[at];
      if (slot == 0) {
        table_[at] = static_cast<uint32_t>(hashes_.size() + 1);
        hashes_.push_back(hash);
        ++probed_;
        return {static_cast<uint32_t>(hashes_.size() - 1), true};
      }
      if (hashes_[slot - 1] == hash && same(slot - 1)) return {slot - 1, false};
    }
  }

  // A new place for a key the caller knows equals no key it added or will add, kept out of the
  // table (no probe, no slot): find_or_add never finds it.
  uint32_t add_unfound(uint64_t hash) {
    hashes_.push_back(hash);
    return static_cast<uint32_t>(hashes_.size() - 1);
  }

  size_t size() const { return hashes_.size(); }

  // Starts loading the slot where a probe for `hash` begins.
  void prefetch_slot(uint64_t hash) const {
    if (!table_.empty()) __builtin_prefetch(&table_[hash & (table_.size() - 1)]);
  }
  // The place in the slot where a probe for `hash` begins (its first candidate), or none: a
  // loop that prefetched that slot some keys ahead reads it from the cache, and starts loading
  // what the candidate's comparison reads.
  std::optional<uint32_t> first_candidate(uint64_t hash) const {
    if (table_.empty()) return std::nullopt;
    const uint32_t slot = table_[hash & (table_.size() - 1)];
    if (slot == 0) return std::nullopt;
    __builtin_prefetch(&hashes_[slot - 1]);
    return slot - 1;
  }

 private:
  void grow() {
    std::vector<uint32_t> bigger(std::max(smallest_, table_.size() * 2), 0);
    const size_t mask = bigger.size() - 1;
    const auto put = [&](uint32_t slot) {
      size_t at = hashes_[slot - 1] & mask;
      while (bigger[at] != 0) at = (at + 1) & mask;
      bigger[at] = slot;
    };
    if (probed_ == hashes_.size()) {
      for (size_t i = 0; i < hashes_.size(); ++i) put(static_cast<uint32_t>(i + 1));
    } else {
      // The places in the table, not those added unfound.
      for (const uint32_t slot : table_) {
        if (slot != 0) put(slot);
      }
    }
    table_ = std::move(bigger);
  }

  size_t smallest_;
  std::vector<uint32_t> table_;
  std::vector<uint64_t> hashes_;
  size_t probed_ = 0;  // places in the table
};

}  // namespace zelkra::query::exec::columnar
