#include "zelkra/query/exec/expand/far_unread_screen.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace zelkra::query::exec {

namespace {

// An id as two big-endian words (the order of NodeId's comparison) beside its partner's place:
// the sort compares integers, with no byte swap per comparison.
struct KeyedPartner {
  uint64_t high = 0;
  uint64_t low = 0;
  uint32_t at = 0;

  bool operator<(const KeyedPartner& o) const {
    return high != o.high ? high < o.high : low < o.low;
  }
};

unsigned __int128 key_number(const KeyedPartner& k) {
  return static_cast<unsigned __int128>(k.high) << 64 | k.low;
}

// Sorts the pairs by id: counted into buckets by the id's leading bits among those that differ
// (about one bucket per pair, in id order), then each bucket sorted, most of them of a pair or
// two. A comparison sort of a piece mispredicts about every other comparison; this reads and
// moves each pair twice.
void sort_keyed(std::vector<KeyedPartner>& keyed) {
  constexpr size_t kLeastBucketed = 256;
  constexpr size_t kMostInserted = 16;
  const size_t n = keyed.size();
  if (n < kLeastBucketed) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  unsigned __int128 differ = 0;
  const unsigned __int128 first = key_number(keyed[0]);
  for (const KeyedPartner& k : keyed) differ |= key_number(k) ^ first;
  if (differ == 0) return;  // one id
  const auto high = static_cast<uint64_t>(differ >> 64);
  const unsigned top = high != 0
                           ? 64 + static_cast<unsigned>(std::bit_width(high))
                           : static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(differ)));
  // The bits above `top` are the same in every id: the buckets follow id order.
  const unsigned bits = std::min(top, static_cast<unsigned>(std::bit_width(n)) - 1);
  const unsigned shift = top - bits;
  const size_t mask = (size_t{1} << bits) - 1;
  const auto bucket = [&](const KeyedPartner& k) {
    return static_cast<size_t>(key_number(k) >> shift) & mask;
  };
  std::vector<uint32_t> starts(mask + 2, 0);
  for (const KeyedPartner& k : keyed) ++starts[bucket(k) + 1];
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<KeyedPartner> out(n);
  std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
  for (const KeyedPartner& k : keyed) out[next[bucket(k)]++] = k;
  for (size_t b = 0; b + 1 < starts.size(); ++b) {
    const auto begin = out.begin() + starts[b];
    const auto end = out.begin() + starts[b + 1];
    if (end - begin < 2) continue;
    if (end - begin > static_cast<ptrdiff_t>(kMostInserted)) {
      std::sort(begin, end);
      continue;
    }
    for (auto i = begin + 1; i != end; ++i) {
      const KeyedPartner k = *i;
      auto j = i;
      for (; j != begin && k < *(j - 1); --j) *j = *(j - 1);
      *j = k;
    }
  }
  keyed.swap(out);
}

uint64_t big_endian_word(const uint8_t* bytes) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, 8);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

}  // namespace

bool far_unread_screen_on(const core::EnvLookup& env) {
  const std::optional<std::string> value = env("ZELKRA_FAR_UNREAD_SCREEN");
  return !value || *value != "0";
}

SortedPartners::SortedPartners(std::span<const core::NodeId> ids) : rank_(ids.size()) {
  std::vector<KeyedPartner> keyed(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    keyed[i] = KeyedPartner{big_endian_word(ids[i].bytes.data()),
                            big_endian_word(ids[i].bytes.data() + 8), static_cast<uint32_t>(i)};
  }
  sort_keyed(keyed);
  distinct_.reserve(keyed.size());
  for (size_t k = 0; k < keyed.size(); ++k) {
    if (k == 0 || keyed[k].high != keyed[k - 1].high || keyed[k].low != keyed[k - 1].low) {
      distinct_.push_back(ids[keyed[k].at]);
    }
    rank_[keyed[k].at] = static_cast<uint32_t>(distinct_.size() - 1);
  }
}

std::vector<uint8_t> SortedPartners::scatter(std::span<const uint8_t> verdicts) const {
  std::vector<uint8_t> out(rank_.size());
  for (size_t i = 0; i < rank_.size(); ++i) out[i] = verdicts[rank_[i]];
  return out;
}

bool MetPartners::repeats_earlier(std::span<const core::NodeId> distinct) {
  if (filter_.empty()) filter_.assign((size_t{1} << kFilterBits) / 64, 0);
  size_t sampled = 0;
  size_t met = 0;
  for (const core::NodeId& id : distinct) {
    const uint64_t hash = (big_endian_word(id.bytes.data()) * 0x9E3779B97F4A7C15 ^
                           big_endian_word(id.bytes.data() + 8)) *
                          0xC2B2AE3D27D4EB4F;
    if (hash >= ~uint64_t{0} / kSampleShare) continue;
    ++sampled;
    const uint64_t bit = (hash >> 20) & ((uint64_t{1} << kFilterBits) - 1);
    uint64_t& word = filter_[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    met += (word & mask) != 0 ? 1 : 0;
    word |= mask;
  }
  return sampled >= kLeastSampled && met * 4 >= sampled;
}

}  // namespace zelkra::query::exec
