// The columns of a label scan as Arrow data, for the Arrow form of scan_label_arrow.
//
// Columns in order: "id" (UUID text), "label" (first label or ""), "labels" (all labels),
// "lsn", "schema_version", then one column per property key of the union over all records,
// keys in ascending byte order.
//
// A column carries its values as an Arrow array of their direct Arrow type when it has one:
//   id, label            utf8
//   labels               list<utf8>
//   lsn, schema_version  uint64
//   property             the one kind of all its present cells (a missing key and Null are
//                        absent): none present -> null, Bool -> bool, I64 -> int64,
//                        F64 -> double, Str -> utf8, Bytes -> binary, Date -> date32,
//                        DateTime -> timestamp[us, tz=UTC], Vec -> list<float>
// A property column of mixed kinds, or of a kind without a direct type (quantised vectors,
// lists, maps), has no array, nor has a text column whose bytes exceed 32-bit offsets. How a column
// reaches its reader (and which arrays a reader takes as they are) is the caller's decision.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelkra/core/value/value.h"
#include "zelkra/storage/record/node_record.h"

namespace arrow {
class Array;
}

namespace zelkra::storage {

inline constexpr size_t kLabelScanFixedColumns = 5;  // id, label, labels, lsn, schema_version

struct LabelScanColumn {
  std::string name;
  std::shared_ptr<arrow::Array> array;  // null: no direct type (see above)
  // Property columns only: one cell per record, null where the record lacks the key or holds
  // Null. The cells point into the records, which must outlive them.
  std::vector<const core::Value*> cells;
};

// Throws StorageError when Arrow fails to build an array.
std::vector<LabelScanColumn> label_scan_columns(const std::vector<NodeRecord>& records);
std::vector<LabelScanColumn> label_scan_columns(const std::vector<FlatNodeRecord>& records);

}  // namespace zelkra::storage
