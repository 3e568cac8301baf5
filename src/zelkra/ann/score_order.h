// The order of vector scores and distances: the IEEE 754 total order of f32, with every NaN
// ranked after every number in both directions, so a NaN never ranks first.
//
// Total order: the 32 bits read as a signed integer b, with the 31 low bits inverted when b is
// negative; then -infinity < negative numbers < -0.0 < +0.0 < positive numbers < +infinity.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zelkra::ann {

inline int32_t total_order_bits(float x) {
  const int32_t b = std::bit_cast<int32_t>(x);
  return b ^ static_cast<int32_t>(static_cast<uint32_t>(b >> 31) >> 1);
}

// Smaller ranks first. Ascending: the total order of x. Descending: its reverse. NaN (of either
// sign) ranks last either way; all NaNs rank alike and fall to the tie-break.
inline int64_t ascending_rank(float x) {
  return std::isnan(x) ? std::numeric_limits<int64_t>::max() : total_order_bits(x);
}
inline int64_t descending_rank(float x) {
  return std::isnan(x) ? std::numeric_limits<int64_t>::max()
                       : -static_cast<int64_t>(total_order_bits(x));
}

}  // namespace zelkra::ann
