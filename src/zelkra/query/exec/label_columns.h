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
#include "zelkra/core/value/column_cells.h"
#include "zelkra/core/value/value.h"

namespace zelkra::query::exec {

using ColumnCells = core::ColumnCells;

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
