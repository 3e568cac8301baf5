// The typed batches of the column road of label scans (GraphReads::scan_label_columns): the live
// nodes of one label with a few of their properties as plain column memory, so that filters,
// aggregates and TopN read cells instead of building a node value per row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::query::exec {

// The cells of one property over a batch: an Arrow column's buffers (validity bitmap, values or
// bit-packed booleans, text offsets and bytes; every index shifted by `offset`), or values
// decoded as the record road decodes them. Absent: no row of the batch has the property.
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
  const void* values = nullptr;
  const void* offsets = nullptr;  // int32_t (Utf8) or int64_t (LargeUtf8)
  const char* text = nullptr;
  const std::vector<core::Value>* decoded = nullptr;  // Values: one per row, Null where absent
};

// One batch of nodes in ascending id order: node k is cell rows[k] of every column.
struct LabelColumns {
  std::span<const int64_t> rows;
  std::span<const ColumnCells> columns;  // one per requested property
  // Given only when asked for: each node's id and label names.
  std::span<const core::NodeId> ids;
  std::span<const std::shared_ptr<const std::vector<std::string>>> labels;
};

// Returns false to decline the scan.
using LabelColumnsVisitor = std::function<bool(const LabelColumns&)>;

}  // namespace zelkra::query::exec
