// NodeOrdinalIndex: the places of node ids in an ascending list of distinct ids, found without
// halving the whole list.
//
// Ids handed out in sequence (at most 8 values of the range from the first id to the last per
// id) are placed by a bitmap over that range, one bit per value, and the count of set bits
// before each 64-bit word: a lookup reads one word and one count, which for a million ids stay
// in a few hundred kilobytes.
//
// Other ids are placed through a directory of buckets: the ids' value is read from the bits
// after the prefix that the first and the last id share (every id between them shares it too),
// 64 bits that order as the ids do. The buckets are slices of that value's range, a power of two
// wide, between one and two per id, so ids drawn at random land a few to a bucket and a lookup
// reads one or two cache lines. Ids that crowd a few buckets cost a halving search within the
// bucket: slower, never wrong.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::query::exec {

class NodeOrdinalIndex {
 public:
  // `ids` ascending and distinct, at most 2^32 - 1 of them; kept by reference.
  explicit NodeOrdinalIndex(std::span<const core::NodeId> ids);

  // The place of `id` in the list, or none when it is not there.
  std::optional<uint32_t> find(const core::NodeId& id) const {
    if (ids_.empty() || id < ids_.front() || ids_.back() < id) return std::nullopt;
    if (!words_.empty()) {
      const auto offset = static_cast<uint64_t>(as_number(id) - first_);
      const uint64_t word = words_[offset / 64];
      const uint64_t bit = uint64_t{1} << (offset % 64);
      if ((word & bit) == 0) return std::nullopt;
      return ranks_[offset / 64] + bits_set(word & (bit - 1));
    }
    const uint64_t b = bucket(id);
    const auto first = ids_.begin() + starts_[b];
    const auto last = ids_.begin() + starts_[b + 1];
    if (last - first <= kLinearProbe) {
      for (auto it = first; it != last; ++it) {
        if (*it == id) return static_cast<uint32_t>(it - ids_.begin());
      }
      return std::nullopt;
    }
    const auto it = std::lower_bound(first, last, id);
    if (it == last || !(*it == id)) return std::nullopt;
    return static_cast<uint32_t>(it - ids_.begin());
  }

 private:
  static constexpr long kLinearProbe = 8;

  // std::popcount without the instruction (the baseline target lacks it) is a library call.
  static uint32_t bits_set(uint64_t w) {
    w = w - ((w >> 1) & 0x5555555555555555ull);
    w = (w & 0x3333333333333333ull) + ((w >> 2) & 0x3333333333333333ull);
    w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<uint32_t>((w * 0x0101010101010101ull) >> 56);
  }
  // The id as a 128-bit number, its first byte the most significant.
  static unsigned __int128 as_number(const core::NodeId& id) {
    uint64_t high;
    uint64_t low;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      high = __builtin_bswap64(high);
      low = __builtin_bswap64(low);
    }
    return (static_cast<unsigned __int128>(high) << 64) | low;
  }
  // The 64 bits of `id` after the shared prefix.
  uint64_t value(const core::NodeId& id) const {
    return static_cast<uint64_t>((as_number(id) << prefix_) >> 64);
  }
  // The bucket of an id within [front, back].
  uint64_t bucket(const core::NodeId& id) const { return (value(id) - low_) >> slice_; }

  std::span<const core::NodeId> ids_;
  // Ids in sequence: a bit per value from the first id on, and the ids before each word.
  unsigned __int128 first_ = 0;
  std::vector<uint64_t> words_;
  std::vector<uint32_t> ranks_;
  // Other ids: the bucket directory.
  unsigned prefix_ = 0;           // the shared prefix's length in bits, below 128
  uint64_t low_ = 0;              // the value of the first id
  unsigned slice_ = 0;            // a bucket is 2^slice_ values wide
  std::vector<uint32_t> starts_;  // one more than the buckets: the first place of each
};

}  // namespace zelkra::query::exec
