// The order of node ids read in place from a fixed-size binary column (16 bytes a row): the
// order of core::NodeId (bytes from first to last as unsigned values) as two big-endian words,
// without a memcmp call. The column scans check every row's id against the row before.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zelkra::storage {

// One big-endian word of an id, read in place.
inline uint64_t id_word_at(const uint8_t* at) noexcept {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Whether the id whose 16 bytes lie at `a` sorts before the one at `b`.
inline bool id_bytes_before(const uint8_t* a, const uint8_t* b) noexcept {
  const uint64_t a_high = id_word_at(a);
  const uint64_t b_high = id_word_at(b);
  if (a_high != b_high) return a_high < b_high;
  return id_word_at(a + 8) < id_word_at(b + 8);
}

}  // namespace zelkra::storage
