// The cells of one property over a batch of rows, as plain memory shared by the storage reader
// that fills them and the executor that reads them.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::core {

// One cell of a Tagged column: a scalar in place, a text viewing bytes that the batch keeps
// alive, or any other value through a pointer. Cells of one column may differ in kind.
struct TaggedCell {
  enum class Tag : uint8_t { Null, Bool, Int, Float, Text, Other };
  Tag tag = Tag::Null;
  uint32_t length = 0;  // Text: the byte length
  union {
    bool b;
    int64_t i = 0;
    double f;
    const char* text;
    const Value* other;
  };
};

// An Arrow column's buffers (validity bitmap, values or bit-packed booleans, text offsets and
// bytes; every index shifted by `offset`), tagged cells, or values decoded as the record road
// decodes them. Absent: no row of the batch has the property.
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
    Tagged,
    Values
  };
  Kind kind = Kind::Absent;
  const uint8_t* validity = nullptr;  // null: every cell valid
  int64_t offset = 0;
  const void* values = nullptr;   // fixed-width values, or the bit-packed booleans
  const void* offsets = nullptr;  // int32_t (Utf8) or int64_t (LargeUtf8) text offsets
  const char* text = nullptr;
  const TaggedCell* tagged = nullptr;           // Tagged: one per row
  const std::vector<Value>* decoded = nullptr;  // Values: one per row, Null where absent
};

}  // namespace zelkra::core
