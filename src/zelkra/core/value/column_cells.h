// The cells of one property over a batch of rows, as plain memory shared by the storage reader
// that fills them and the executor that reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::core {

// An Arrow column's buffers (validity bitmap, values or bit-packed booleans, text offsets and
// bytes; every index shifted by `offset`), or values decoded as the record road decodes them.
// Absent: no row of the batch has the property.
struct ColumnCells {
  enum class Kind : uint8_t {
    Absent,
    Bool,
    Int32,
    Int64,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    Values
  };
  Kind kind = Kind::Absent;
  const uint8_t* validity = nullptr;  // null: every cell valid
  int64_t offset = 0;
  const void* values = nullptr;   // fixed-width values, or the bit-packed booleans
  const void* offsets = nullptr;  // int32_t (Utf8) or int64_t (LargeUtf8) text offsets
  const char* text = nullptr;
  const std::vector<Value>* decoded = nullptr;  // Values: one per row, Null where absent
};

}  // namespace zelkra::core
