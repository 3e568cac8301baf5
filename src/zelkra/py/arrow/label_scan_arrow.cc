/*
 * Turns the columns of a label scan into a pyarrow.Table whose column types match what pyarrow
 * would infer from the Python values. as_inferred passes a C++ array on where that type is
 * certain; otherwise python_values builds a list of cells for pyarrow.array to type.
 * label_scan_arrow_table chooses between the two for each column, while
 * label_scan_arrow_table_of_columns has no records to fall back on and gives no table as soon as
 * one column needs the slow path.
 */
#include "zelkra/py/arrow/label_scan_arrow.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/civil_time.h"
#include "zelkra/py/arrow/arrow_output.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/py/convert/property_conversion.h"
#include "zelkra/py/convert/record_conversion.h"
#include "zelkra/storage/read/labels/label_scan_table.h"

namespace zelkra::py {

namespace {

using storage::FlatNodeRecord;
using storage::LabelScanColumn;

constexpr int64_t kMicrosPerDay = 86'400'000'000;

void check_arrow(const arrow::Status& status) {
  if (!status.ok()) throw core::StorageError::invariant("arrow column build: " + status.ToString());
}

// Python's date and datetime hold the years 1 to 9999; beyond them the value conversion fails.
bool in_python_years(int64_t days) {
  // Both bounds are inclusive day counts, computed once on the first call.
  static const int64_t first = core::days_from_civil(1, 1, 1);
  static const int64_t last = core::days_from_civil(9999, 12, 31);
  return days >= first && days <= last;
}

int64_t floor_days(int64_t micros) {
  // C++ division rounds toward zero, so a negative remainder takes one more day off: -1
  // microsecond gives 0 - 1 = day -1, while exactly -86,400,000,000 has remainder 0 and stays at
  // -1.
  return micros / kMicrosPerDay - (micros % kMicrosPerDay < 0 ? 1 : 0);
}

template <class ArrayType, class Check>
bool all_valid_values(const arrow::Array& array, Check check) {
  // The cast is unchecked, so callers must have tested the type id first. Null slots are skipped
  // below because the value stored under them means nothing.
  const auto& typed = static_cast<const ArrayType&>(array);
  for (int64_t i = 0; i < typed.length(); ++i) {
    if (typed.IsValid(i) && !check(typed.Value(i))) return false;
  }
  return true;
}

// A list of 32-bit floats as a list of doubles (the Python floats of its items), sharing the
// list's offsets and validity.
std::shared_ptr<arrow::Array> with_doubles(const arrow::ListArray& list) {
  // values() is the whole child array, including items that a sliced list does not reach.
  // Converting all of it keeps each item at its old position, so the shared offsets still point at
  // the right ones.
  const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
  arrow::DoubleBuilder doubles;
  // The unchecked appends below rely on this: the loop adds exactly one slot, value or null, for
  // each float.
  check_arrow(doubles.Reserve(floats.length()));
  for (int64_t i = 0; i < floats.length(); ++i) {
    if (floats.IsValid(i)) {
      doubles.UnsafeAppend(static_cast<double>(floats.Value(i)));
    } else {
      doubles.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> items;
  check_arrow(doubles.Finish(&items));
  // The copy is shallow: it shares the buffers, but a new type and child can be set on it without
  // changing the caller's array.
  std::shared_ptr<arrow::ArrayData> data = list.data()->Copy();
  data->type = arrow::list(arrow::float64());
  data->child_data = {items->data()};
  return arrow::MakeArray(data);
}

// The array as pyarrow.array would type the Python values of its cells, or null when that is
// not certain (the column then goes through pyarrow.array).
std::shared_ptr<arrow::Array> as_inferred(const std::shared_ptr<arrow::Array>& array) {
  if (array == nullptr || array->length() == 0) return nullptr;  // [] is typed null
  switch (array->type_id()) {
    case arrow::Type::NA:
    case arrow::Type::BOOL:
    case arrow::Type::INT64:
    case arrow::Type::DOUBLE:
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
      return array;
    case arrow::Type::UINT64: {
      // Ints become int64; pyarrow refuses one above its range.
      const bool fits = all_valid_values<arrow::UInt64Array>(*array, [](uint64_t v) {
        return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      });
      // One value such as 2^63 sends the whole column through pyarrow.array, which then reports
      // the overflow.
      if (!fits) return nullptr;
      std::shared_ptr<arrow::ArrayData> data = array->data()->Copy();
      // Only the type changes, not the buffer: a value up to 2^63 - 1 has the same 64 bits signed
      // and unsigned.
      data->type = arrow::int64();
      return arrow::MakeArray(data);
    }
    case arrow::Type::DATE32:
      return all_valid_values<arrow::Date32Array>(*array, in_python_years) ? array : nullptr;
    case arrow::Type::TIMESTAMP:
      // Values are read as microseconds since the epoch, so the column must be in that unit.
      // Flooring matters before 1970, where plain division would place a time on the following
      // day.
      return all_valid_values<arrow::TimestampArray>(
                 *array, [](int64_t micros) { return in_python_years(floor_days(micros)); })
                 ? array
                 : nullptr;
    case arrow::Type::LIST: {
      // Lists holding no element at all are typed list<null>.
      const auto& list = static_cast<const arrow::ListArray&>(*array);
      if (list.values()->length() == 0) return nullptr;
      switch (list.value_type()->id()) {
        case arrow::Type::STRING:
          return array;
        case arrow::Type::FLOAT:
          return with_doubles(list);
        default:
          return nullptr;
      }
    }
    default:
      return nullptr;
  }
}

nb::str text(std::string_view s) { return nb::str(s.data(), s.size()); }

// The Python value of a fixed column's cell (position 0 to 4) of one record.
nb::object fixed_cell(size_t column, const FlatNodeRecord& record) {
  switch (column) {
    case 0:
      return text(record.id.to_string());
    case 1:
      // A record without labels gives an empty string rather than None, so the column stays a
      // string column.
      return text(record.labels.empty() ? std::string_view() : *record.labels.begin());
    case 2: {
      nb::list labels;
      for (const std::string& label : record.labels) labels.append(text(label));
      return labels;
    }
    case 3:
      return unsigned_int(record.lsn);
    // Takes any position from 4 up, so callers must stay below the number of fixed columns.
    default:
      return unsigned_int(record.schema_version);
  }
}

nb::list python_values(size_t position, const LabelScanColumn& column,
                       const std::vector<FlatNodeRecord>& records) {
  nb::list values;
  // Fixed columns are read from the records and the others from the column's cells, where a null
  // pointer becomes None. Either way there is one value per row, since from_arrays needs columns
  // of equal length.
  if (position < storage::kLabelScanFixedColumns) {
    for (const FlatNodeRecord& record : records) values.append(fixed_cell(position, record));
  } else {
    for (const core::Value* cell : column.cells) {
      values.append(cell == nullptr ? nb::none() : property_value_to_py(*cell));
    }
  }
  return values;
}

}  // namespace

nb::object label_scan_arrow_table(const nb::module_& pyarrow,
                                  const std::vector<FlatNodeRecord>& records) {
  const std::vector<LabelScanColumn> columns =
      without_gil([&] { return storage::label_scan_columns(records); });
  const nb::object array_of = pyarrow.attr("array");
  nb::list arrays;
  nb::list names;
  for (size_t i = 0; i < columns.size(); ++i) {
    // Decided per column, so one column that needs Python values does not slow down the others.
    if (std::shared_ptr<arrow::Array> typed = as_inferred(columns[i].array)) {
      arrays.append(array_to_pyarrow(pyarrow, typed));
    } else {
      arrays.append(array_of(python_values(i, columns[i], records)));
    }
    names.append(text(columns[i].name));
  }
  return pyarrow.attr("Table").attr("from_arrays")(arrays, names);
}

std::optional<nb::object> label_scan_arrow_table_of_columns(
    const nb::module_& pyarrow, const std::vector<LabelScanColumn>& columns) {
  // All columns are converted before any Python object is made, so giving up costs no work on the
  // pyarrow side.
  std::vector<std::shared_ptr<arrow::Array>> typed;
  typed.reserve(columns.size());
  for (const LabelScanColumn& column : columns) {
    typed.push_back(as_inferred(column.array));
    // as_inferred also returns null for an array of length 0, so a scan without rows ends here as
    // well.
    if (!typed.back()) return std::nullopt;
  }
  nb::list arrays;
  nb::list names;
  for (size_t i = 0; i < columns.size(); ++i) {
    arrays.append(array_to_pyarrow(pyarrow, typed[i]));
    names.append(text(columns[i].name));
  }
  return pyarrow.attr("Table").attr("from_arrays")(arrays, names);
}

}  // namespace zelkra::py
