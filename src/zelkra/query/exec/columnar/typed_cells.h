// Loops over the cells of one column at the selected rows of a batch, reading the column's own
// memory (an Arrow number array and its validity bitmap, or tagged cells of one number kind)
// instead of making a Cell per row: what aggregates over a scanned column run per row.
#pragma once

#include <cstdint>
#include <span>

#include "zelkra/core/value/column_cells.h"

namespace zelkra::query::exec::columnar {

// Bit `i` of an Arrow bitmap (least significant bit first).
inline bool bitmap_bit(const uint8_t* bits, int64_t i) {
  return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

// Calls `f(value)` with the value of each non-null cell of a fixed-width column of stored type
// T at `rows[k]` for k in `selected`, in order.
template <class T, class F>
void each_fixed_value(const core::ColumnCells& column, std::span<const int64_t> rows,
                      std::span<const uint32_t> selected, F&& f) {
  const T* values = static_cast<const T*>(column.values) + column.offset;
  if (column.validity == nullptr) {
    for (const uint32_t k : selected) f(values[rows[k]]);
    return;
  }
  const uint8_t* validity = column.validity;
  const int64_t offset = column.offset;
  for (const uint32_t k : selected) {
    const int64_t row = rows[k];
    if (bitmap_bit(validity, offset + row)) f(values[row]);
  }
}

// The tags met among a tagged column's cells at the selected rows, one bit per tag.
inline uint32_t tags_met(const core::ColumnCells& column, std::span<const int64_t> rows,
                         std::span<const uint32_t> selected) {
  uint32_t met = 0;
  for (const uint32_t k : selected)
    met |= uint32_t{1} << static_cast<unsigned>(column.tagged[rows[k]].tag);
  return met;
}

inline constexpr uint32_t tag_bit(core::TaggedCell::Tag tag) {
  return uint32_t{1} << static_cast<unsigned>(tag);
}

}  // namespace zelkra::query::exec::columnar
