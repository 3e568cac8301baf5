// The order of node ids read in place from a fixed-size binary column (16 bytes a row): the
// order of core::NodeId (bytes from first to last as unsigned values) as two big-endian words,
// without a memcmp call. The column scans check every row's id against the row before.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zelkra::storage {

// Whether the id whose 16 bytes lie at `a` sorts before the one at `b`.
inline bool id_bytes_before(const uint8_t* a, const uint8_t* b) noexcept {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a, sizeof x);
  std::memcpy(y, b, sizeof y);
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t* w : {&x[0], &x[1], &y[0], &y[1]}) *w = __builtin_bswap64(*w);
  }
  return x[0] != y[0] ? x[0] < y[0] : x[1] < y[1];
}

}  // namespace zelkra::storage
