/*
 * Turns the columns of an Arrow record batch into key cells and property maps for the Parquet
 * import. The importer finds its key columns with parquet_key_column, passes their positions to
 * parquet_property_columns to get the rest, then calls parquet_row_properties for each row. That
 * call sends each non-null cell through cell_value, which picks the conversion by Arrow type and
 * recurses through list_cell for nested lists. No state is kept between calls, so rows may be
 * converted on several threads as long as each writes to its own map.
 */
#include "zelkra/storage/parquet_loader/parquet_columns.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/record/storable_record.h"

namespace zelkra::storage::parquet_loader {

namespace {

using core::StorageError;
using core::Value;

constexpr std::string_view kAcceptedKeyColumn =
    "a key column holds each UUID as its 16 bytes (UUID text is not read)";
// Keep this in step with the cases of cell_value, which ends its refusal with it. uint64 has no
// case there, since its upper half does not fit an I64.
constexpr std::string_view kAcceptedPropertyTypes =
    "property columns take bool, int8 to int64, uint8 to uint32, float, double, date32, "
    "timestamp[us], binary, large_binary, string, large_string, fixed_size_list<float> and "
    "list or large_list of these";

// The cast is unchecked, so the caller must have tested type_id() first.
template <class ArrayType>
const ArrayType& as(const arrow::Array& array) {
  return static_cast<const ArrayType&>(array);
}

// The writer refuses a non-finite float with its storable-value error; the same error is
// raised here, before staging, with the row in front so that the cell can be found.
[[noreturn]] void refuse_unstorable(const std::string& name, Value value, int64_t row) {
  // A map of this one cell makes the writer's own check produce the message, so the wording cannot
  // drift from the writer's.
  core::PropertyMap one;
  one.emplace(name, std::move(value));
  try {
    check_storable_properties(one);
  } catch (const StorageError& e) {
    const auto* cause = e.cause_as<core::CoreError>();
    if (cause == nullptr) throw;
    // The kind is kept and only the text gains the row, so a handler that looks at the kind sees
    // the same error as from the writer.
    throw StorageError::core(
        core::CoreError(cause->kind(), fmt::format("row {}: {}", row, cause->message())));
  }
  // Reached only if the check accepted the value; the function is declared noreturn and so must
  // still throw.
  throw StorageError::invariant(
      fmt::format("row {}: column '{}' holds an unstorable value", row, name));
}

// A Float32 arrives widened to double, which is exact, so the finiteness test gives the same
// answer for both widths. For a list element, only that element is passed on to the refusal, not
// the whole list.
Value float_cell(double v, const std::string& name, int64_t row) {
  if (!std::isfinite(v)) refuse_unstorable(name, Value::f64(v), row);
  return Value::f64(v);
}

Value vector_cell(const arrow::FixedSizeListArray& list, int64_t at, const std::string& name,
                  int64_t row) {
  const auto& element = list.list_type()->value_type();
  if (element->id() != arrow::Type::FLOAT) {
    throw ParquetInputError(
        fmt::format("column '{}' FixedSizeList element must be "
                    "Float32, got {}",
                    name, element->ToString()));
  }
  const arrow::Array& values = *list.values();
  if (values.type_id() != arrow::Type::FLOAT) {
    throw ParquetInputError(fmt::format("column '{}' FixedSizeList values must be Float32", name));
  }
  // Taken as stored, whether or not the child array marks an element null.
  const float* begin = as<arrow::FloatArray>(values).raw_values() + list.value_offset(at);
  // value_offset counts in elements of the child array: with width 3 and an unsliced array, cell 2
  // starts at 6 and elements 6, 7 and 8 are copied.
  std::vector<float> vec(begin, begin + list.value_length(at));
  for (float f : vec) {
    // Moving vec inside its own loop is allowed only because refuse_unstorable never returns.
    if (!std::isfinite(f)) refuse_unstorable(name, Value::vec(std::move(vec)), row);
  }
  return Value::vec(std::move(vec));
}

// Declared ahead because list_cell and cell_value call each other.
Value cell_value(const arrow::Array& array, int64_t at, const std::string& name, int64_t row);

// A list cell: its elements converted by the same table, a null element as Null.
template <class ListArray>
Value list_cell(const ListArray& list, int64_t at, const std::string& name, int64_t row) {
  const arrow::Array& values = *list.values();
  const int64_t begin = list.value_offset(at);
  Value::List items;
  items.reserve(static_cast<size_t>(list.value_length(at)));
  // Here i is a position in the child array, while row stays the batch row for messages. With
  // offsets 0, 2, 5 the cell at 1 covers children 2, 3 and 4. An empty list gives a List with no
  // items, not a Null.
  for (int64_t i = begin; i < begin + list.value_length(at); ++i) {
    // Nulls are caught here because cell_value reads the slot without looking at the validity
    // bitmap.
    items.push_back(values.IsNull(i) ? Value::null() : cell_value(values, i, name, row));
  }
  return Value::list(std::move(items));
}

// The value of the non-null cell at position `at` of `array`; `row` is the batch row it belongs
// to (the same position but inside a list), for messages.
Value cell_value(const arrow::Array& array, int64_t at, const std::string& name, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::BOOL:
      return Value::boolean(as<arrow::BooleanArray>(array).Value(at));
    case arrow::Type::INT8:
      return Value::i64(as<arrow::Int8Array>(array).Value(at));
    case arrow::Type::INT16:
      return Value::i64(as<arrow::Int16Array>(array).Value(at));
    case arrow::Type::INT32:
      return Value::i64(as<arrow::Int32Array>(array).Value(at));
    case arrow::Type::INT64:
      return Value::i64(as<arrow::Int64Array>(array).Value(at));
    case arrow::Type::UINT8:
      return Value::i64(as<arrow::UInt8Array>(array).Value(at));
    case arrow::Type::UINT16:
      return Value::i64(as<arrow::UInt16Array>(array).Value(at));
    case arrow::Type::UINT32:
      return Value::i64(as<arrow::UInt32Array>(array).Value(at));
    case arrow::Type::FLOAT:
      return float_cell(as<arrow::FloatArray>(array).Value(at), name, row);
    case arrow::Type::DOUBLE:
      return float_cell(as<arrow::DoubleArray>(array).Value(at), name, row);
    case arrow::Type::DATE32:
      return Value::i64(as<arrow::Date32Array>(array).Value(at));
    case arrow::Type::TIMESTAMP:
      // Another unit leaves the switch and is refused below; stored unscaled, 1500 milliseconds
      // would pass for 1500 microseconds.
      if (static_cast<const arrow::TimestampType&>(*array.type()).unit() ==
          arrow::TimeUnit::MICRO) {
        return Value::i64(as<arrow::TimestampArray>(array).Value(at));
      }
      break;
    case arrow::Type::BINARY: {
      // The view points into the array's buffer, so the bytes are copied for the value to outlive
      // the batch.
      const std::string_view v = as<arrow::BinaryArray>(array).GetView(at);
      return Value::bytes(std::vector<uint8_t>(v.begin(), v.end()));
    }
    case arrow::Type::LARGE_BINARY: {
      const std::string_view v = as<arrow::LargeBinaryArray>(array).GetView(at);
      return Value::bytes(std::vector<uint8_t>(v.begin(), v.end()));
    }
    case arrow::Type::STRING:
      return Value::str(std::string(as<arrow::StringArray>(array).GetView(at)));
    case arrow::Type::LARGE_STRING:
      return Value::str(std::string(as<arrow::LargeStringArray>(array).GetView(at)));
    case arrow::Type::FIXED_SIZE_LIST:
      return vector_cell(as<arrow::FixedSizeListArray>(array), at, name, row);
    case arrow::Type::LIST:
      return list_cell(as<arrow::ListArray>(array), at, name, row);
    case arrow::Type::LARGE_LIST:
      return list_cell(as<arrow::LargeListArray>(array), at, name, row);
    default:
      break;
  }
  throw ParquetInputError(fmt::format("column '{}': unsupported Arrow type {}; {}", name,
                                      array.type()->ToString(), kAcceptedPropertyTypes));
}

}  // namespace

KeyColumn parquet_key_column(const arrow::RecordBatch& batch, std::string_view name) {
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() != name) continue;
    std::shared_ptr<arrow::Array> column = batch.column(i);
    if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      throw ParquetInputError(fmt::format("'{}' column must be FixedSizeBinary(16), got {}; {}",
                                          name, column->type()->ToString(), kAcceptedKeyColumn));
    }
    auto cells = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(std::move(column));
    // The type id covers every width, so the width needs its own test: the importer's key_cell
    // copies a whole id from each cell without checking the length. Null keys are not looked for
    // here; the importer tests them row by row.
    if (cells->byte_width() != 16) {
      throw ParquetInputError(fmt::format("'{}' FixedSizeBinary width must be 16, got {}; {}", name,
                                          cells->byte_width(), kAcceptedKeyColumn));
    }
    return {i, std::move(cells)};
  }
  throw ParquetInputError(
      fmt::format("parquet schema is missing required '{}' column; {}", name, kAcceptedKeyColumn));
}

// Keys are skipped by position, not by name, so a second field bearing a key's name is kept as a
// property. Column types are not examined at this point.
std::vector<PropertyColumn> parquet_property_columns(const arrow::RecordBatch& batch,
                                                     std::span<const int> key_positions) {
  const arrow::Schema& schema = *batch.schema();
  std::vector<PropertyColumn> out;
  for (int i = 0; i < schema.num_fields(); ++i) {
    bool is_key = false;
    for (int key : key_positions) is_key = is_key || key == i;
    if (is_key) continue;
    const std::string& name = schema.field(i)->name();
    if (name == "lsn" || name == "tombstone") {
      throw ParquetInputError(
          fmt::format("parquet column '{}' collides with engine-managed column", name));
    }
    out.push_back({i, name, batch.column(i)});
  }
  return out;
}

// Reads the columns without changing them and writes only to `out`. If a cell is refused, `out` is
// left partly filled; the importer stages only the rows before the failing one.
void parquet_row_properties(std::span<const PropertyColumn> columns, int64_t row,
                            core::PropertyMap& out) {
  // The node import reuses its row buffers from batch to batch, so without this a property of an
  // earlier row would survive wherever the new cell is null.
  out.clear();
  for (const PropertyColumn& column : columns) {
    const arrow::Array& array = *column.cells;
    if (array.IsNull(row)) continue;
    // For two columns named "a", cells 1 and 2 give 2, while 1 and null give 1, because the null
    // was skipped above.
    out.insert_or_assign(column.name, cell_value(array, row, column.name, row));
  }
}

}  // namespace zelkra::storage::parquet_loader
