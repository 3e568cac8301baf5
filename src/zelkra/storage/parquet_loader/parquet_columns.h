// The columns of one record batch of a Parquet import: the key columns, whose 16-byte cells are
// node identifiers, and the property columns, whose cells become property values.
//
//   Arrow type                               property value
//   Boolean                                  Bool
//   Int8 Int16 Int32 Int64                   I64 (sign-extended)
//   UInt8 UInt16 UInt32                      I64 (zero-extended)
//   Float32 Float64                          F64 (Float32 widened)
//   Date32                                   I64, the day number
//   Timestamp(Microsecond, any zone)         I64, the microsecond count
//   Binary LargeBinary                       Bytes
//   Utf8 LargeUtf8                           Str
//   FixedSizeList<Float32>                   Vec (the list width is the vector length)
//   List LargeList of any type above         List (a null element is Null)
//   anything else                            refused at its first non-null cell
//
// A null cell gives no property. What the file gets wrong (a key column missing or of another
// type, a reserved column name, a null key, a column type outside the table) is a
// ParquetInputError naming the column and what is accepted; a non-finite float is refused with
// the writer's storable-value error (StorageError::Core) naming the row and the column.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/value/value.h"

namespace arrow {
class Array;
class FixedSizeBinaryArray;
class RecordBatch;
}  // namespace arrow

namespace zelkra::storage::parquet_loader {

// A mistake in the file the caller gave: its text names the column and what is accepted.
class ParquetInputError : public Error {
 public:
  using Error::Error;
};

// A key column: its position in the batch and its cells.
struct KeyColumn {
  int position = 0;
  std::shared_ptr<arrow::FixedSizeBinaryArray> cells;
};

// The first field named `name` (exact, case-sensitive), which must be FixedSizeBinary(16).
KeyColumn parquet_key_column(const arrow::RecordBatch& batch, std::string_view name);

struct PropertyColumn {
  int position = 0;
  std::string name;
  std::shared_ptr<arrow::Array> cells;
};

// Every field of the batch but the key columns, in schema order; "lsn" and "tombstone" are
// refused.
std::vector<PropertyColumn> parquet_property_columns(const arrow::RecordBatch& batch,
                                                     std::span<const int> key_positions);

// The properties of row `row` (its position in the batch), ordered by name; of two columns of
// one name the later non-null cell wins. Overwrites `out`.
void parquet_row_properties(std::span<const PropertyColumn> columns, int64_t row,
                            core::PropertyMap& out);

}  // namespace zelkra::storage::parquet_loader
