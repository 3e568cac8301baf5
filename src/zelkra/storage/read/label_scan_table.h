// The Arrow table of scan_label_arrow, built from the records of a label scan so that the
// Python layer only exports it (Arrow C stream interface).
//
// Columns: "id" (UUID text), "label" (first label or ""), "labels" (all labels), "lsn",
// "schema_version", then one column per property key of the union over all records, keys in
// ascending byte order; a record without the key has a null there.
//
// Column types are the ones pyarrow infers from the Python values of the cells (the Python
// form of a property value: Vec and VecI8 are lists of floats, Map a dict, ...), so the table
// equals what `pyarrow.array(list_of_python_values)` per column would give:
//   - only nulls (also: no rows) -> null
//   - any list -> list<inferred from all elements>; a non-list beside it is refused
//   - else any dict -> struct, fields in first-seen key order; a non-dict beside it is refused
//   - else the first non-null cell decides: bool -> bool, int -> int64 (double when a float
//     occurs), float -> double, str -> string (binary when bytes occur), bytes -> binary,
//     date -> date32, datetime -> timestamp[us, tz=UTC]
// A cell that its column's type cannot take fails the build, as pyarrow would (same accepted
// conversions: ints and bools into double, ints as day or microsecond counts into the temporal
// types, str into binary).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelkra/core/error.h"
#include "zelkra/storage/record/node_record.h"

namespace arrow {
class Table;
}

namespace zelkra::storage {

// A cell that the column's inferred type cannot take. `kind` names the Python exception that
// pyarrow (or the Python value conversion) raises for it; the text is pyarrow's.
class ArrowColumnError : public Error {
 public:
  enum class Kind : uint8_t {
    ArrowInvalid,    // pyarrow.lib.ArrowInvalid
    ArrowTypeError,  // pyarrow.lib.ArrowTypeError
    Overflow,        // OverflowError (an unsigned count above the signed 64-bit range)
    Value,           // ValueError (a date outside the years 1 to 9999)
  };
  ArrowColumnError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Throws ArrowColumnError; Arrow's own failures become StorageError.
std::shared_ptr<arrow::Table> label_scan_table(const std::vector<NodeRecord>& records);
std::shared_ptr<arrow::Table> label_scan_table(const std::vector<FlatNodeRecord>& records);

}  // namespace zelkra::storage
