/*
 * Builds the tables that find reads: a bitmap with ranks when the ids lie close together,
 * otherwise a bucket directory. words_ stays empty in the second case, which is how find picks its
 * path.
 */
#include "zelkra/query/exec/read/node_ordinal_index.h"

#include <bit>

namespace zelkra::query::exec {
namespace {

unsigned leading_zeros(unsigned __int128 n) {
  const auto high = static_cast<uint64_t>(n >> 64);
  if (high != 0) return static_cast<unsigned>(std::countl_zero(high));
  return 64 + static_cast<unsigned>(std::countl_zero(static_cast<uint64_t>(n)));
}

// Values of the range per id up to which the ids are placed by a bitmap.
constexpr uint64_t kDenseValuesPerId = 8;

}  // namespace

NodeOrdinalIndex::NodeOrdinalIndex(std::span<const core::NodeId> ids) : ids_(ids) {
  if (ids_.empty()) return;
  const unsigned __int128 first = as_number(ids_.front());
  const unsigned __int128 last = as_number(ids_.back());
  if (last - first < static_cast<unsigned __int128>(ids_.size()) * kDenseValuesPerId) {
    first_ = first;
    words_.assign(static_cast<size_t>((last - first) / 64 + 1), 0);
    for (const core::NodeId& id : ids_) {
      const auto offset = static_cast<uint64_t>(as_number(id) - first);
      words_[offset / 64] |= uint64_t{1} << (offset % 64);
    }
    ranks_.reserve(words_.size());
    uint32_t before = 0;
    for (const uint64_t word : words_) {
      ranks_.push_back(before);
      before += static_cast<uint32_t>(std::popcount(word));
    }
    return;
  }
  // The order matters: value needs prefix_, and bucket needs low_ and slice_ as well.
  prefix_ = first == last ? 0 : leading_zeros(first ^ last);
  low_ = value(ids_.front());
  const uint64_t span = value(ids_.back()) - low_;
  const auto span_bits = static_cast<unsigned>(std::bit_width(span));
  const auto count_bits = static_cast<unsigned>(std::bit_width(ids_.size()));
  // For the 3000 ids 0, 9, 18 and so on, the span has 64 bits and the count 12, so slices are 2^52
  // wide and give 3374 buckets.
  slice_ = span_bits > count_bits ? span_bits - count_bits : 0;
  const uint64_t buckets = (span >> slice_) + 1;
  starts_.assign(buckets + 1, 0);
  // Counting one slot ahead lets the running sum turn starts_[b] into the first place of bucket b
  // and starts_[b + 1] into its end.
  for (const core::NodeId& id : ids_) ++starts_[bucket(id) + 1];
  for (uint64_t b = 0; b < buckets; ++b) starts_[b + 1] += starts_[b];
}

}  // namespace zelkra::query::exec
