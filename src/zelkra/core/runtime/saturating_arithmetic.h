// Unsigned sums, products and differences of budgets, sizes and row counts that stop at the
// ends of the range instead of wrapping: a wrapped sum would read as a small size and let a
// cap pass.
#pragma once

#include <cstdint>
#include <limits>

namespace zelkra::core {

// The largest 64-bit value: where the sums and products below stop.
inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kU64Max : sum;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// 0 when `b` exceeds `a`.
inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace zelkra::core
