// The typed batches of the column road of label scans (GraphReads::scan_label_columns): the live
// nodes of one label with a few of their properties as plain column memory, so that filters,
// aggregates and TopN read cells instead of building a node value per row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
  std::span<const std::vector<std::string>* const> labels;
  // The part of the scan the batch's rows pass to, where a filter is told it: parts follow id
  // order, the rows of a part each after those of every part numbered before it.
  std::optional<size_t> part;
  // Given by a scan of owned rows without ids (GraphReads::scan_owned_label_columns), where it
  // knows them: the ids of the batch's first and last node.
  std::optional<std::pair<core::NodeId, core::NodeId>> id_bounds;
};

// Takes one batch of a part of the scan; returns false to decline the scan. Parts are numbered
// in scan order; batches of different parts may be visited at once on threads of the CPU pool,
// the batches of one part one at a time and in order.
using LabelColumnsVisitor = std::function<bool(size_t part, const LabelColumns&)>;

// A test of a batch's cells alone (`rows` and `columns`; no ids nor labels yet), which a scan may
// run before it reads the rows' ids and labels: narrows `selected` (positions in rows,
// ascending) to the rows it may keep. It keeps every row the visitor would keep among the same
// cells, and may run on several threads at once.
using LabelColumnsFilter = std::function<void(const LabelColumns&, std::vector<uint32_t>&)>;

}  // namespace zelkra::query::exec
