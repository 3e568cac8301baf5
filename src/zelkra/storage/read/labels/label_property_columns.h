// The column road of label scans for the query executor: the live nodes of one label with a few
// of their properties, handed over in batches of typed columns instead of one record per node,
// so that filters, aggregates and TopN run over arrays.
//
// It answers where every node has at most one version in the tables: the node tables holding
// rows form one run of disjoint key ranges, and each table's rows ascend by id. The memtable view
// (staged writes included) lies over them: a table row whose node the memtable also holds gives
// way to the memtable's version unless its own LSN is greater (as the version merge settles it),
// and the memtable's live nodes of the label are handed over among the tables' rows by id. Rows
// reach the visitor in ascending id order, as the record road returns them.
//
// A table that types every requested property in columns of direct kinds hands over its Parquet
// columns as they were decoded, with the positions of the rows picked (live, carrying the label,
// not overridden); a batch whose picked rows hold overflow JSON carries decoded values instead.
// Any other table with node property pages gives only its fixed columns, the properties coming
// from the pages as the record road's projected reads take them, decoded straight into tagged
// cells (the pages overlapping a batch are fetched and decoded side by side on the CPU pool);
// without pages, values decoded from its columns and overflow JSON. Memtable nodes carry their
// records' values. The table batches count as row batches or page batches (node_table_scan.h),
// in the record road's batch size. A large batch that no memtable version falls within is cut into
// slices, read side by side and handed over as parts of their own. The road declines (false)
// where it cannot place every version: overlapping tables, rows out of id order, pages that do
// not describe their table, a visitor that declines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/column_cells.h"
#include "zelkra/core/value/value.h"

namespace parquet {
class FileMetaData;
}

namespace arrow {
class Array;
}

namespace zelkra::storage {

class SnapshotState;
struct PageValueScreen;

using LabelColumnCells = core::ColumnCells;

// One batch of picked rows.
struct LabelColumnBatch {
  // Positions of the picked rows in the columns' cells (0..n-1 for decoded values).
  std::vector<int64_t> rows;
  std::vector<LabelColumnCells> columns;  // one per requested property
  // Filled only when asked for: the picked rows' ids and label sets, shared by rows alike (the
  // sets live at least as long as the visit of the batch).
  std::vector<core::NodeId> ids;
  std::vector<const std::vector<std::string>*> labels;
  std::vector<std::shared_ptr<const std::vector<std::string>>> label_sets;  // held for `labels`
  // Given by a scan of owned rows without ids: the ids of the first and the last picked row.
  std::optional<std::pair<core::NodeId, core::NodeId>> id_bounds;
  // Set in the batches a filter tests where the scan knows the part the rows pass to: the
  // parts follow id order, so a filter may tell rows of a later part from those of an earlier one.
  std::optional<size_t> part;
  // What the cells point into.
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  std::vector<std::vector<core::Value>> values;

  size_t size() const { return rows.size(); }
};

// Takes one batch of a part of the scan; returns false to decline the scan. The scan is cut into
// parts numbered in id order (not every number occurs); batches of different parts may be
// visited at once on threads of the CPU pool, the batches of one part one at a time and in
// order.
using LabelColumnVisitor = std::function<bool(size_t part, const LabelColumnBatch&)>;

// A test of a batch's cells alone, run before the rows' ids, labels and liveness are read:
// narrows `selected` (positions in batch.rows, ascending) to the rows it may keep. The batch
// carries `rows` and `columns` only. It must keep every row that the visitor would keep among
// the same cells, and may run on several threads at once.
using LabelColumnFilter = std::function<void(const LabelColumnBatch&, std::vector<uint32_t>&)>;

// Visits the live nodes of `label` in ascending id order as batches with one column per name of
// `properties`, with ids and labels when `with_identity`. False when the road declines (some
// batches may have been visited). Throws StorageError: the table reads' errors, cancellation and
// time-outs.
//
// With `filter`, a paged table whose row groups are read side by side tests each batch's cells
// first and reads the fixed columns (ids, tombstones, labels) only of the row groups where a row
// passes, picking only the rows that pass (a batch where more than one row in 8 passes is picked
// whole): a selective filter then leaves most of the table's fixed columns unread. The visitor
// still gets only live rows of the label (the filter narrows, it does not decide). Off when
// ZELKRA_SCAN_FILTER_FIRST is exactly "0". `filter_reads`, when not empty, names the columns
// (positions in `properties`) the filter reads: the others' cells are decoded only in the batches
// where a row passes (counted by "NodeTableScan.cells_unread" where none does). With the filter,
// a `screen` (page_value_screen.h) leaves out the row groups, batches and pages of a table
// without a memtable version in its range whose page bounds show that no row passes; it adds the
// rows left out to its count.
//
// The cells a scan decoded are kept per batch and property, and a later scan takes each
// property's kept cells and decodes only the others (cells of a batch the screen left partly
// unread are not kept); ZELKRA_SCAN_FILTER_COLUMNS_FIRST=0 takes kept cells only where every
// property's are kept and decodes every column before the filter.
bool scan_label_property_columns(const SnapshotState& snapshot, const std::string& label,
                                 const std::vector<std::string>& properties, bool with_identity,
                                 const LabelColumnVisitor& visit,
                                 const LabelColumnFilter& filter = nullptr,
                                 std::span<const size_t> filter_reads = {},
                                 const PageValueScreen* screen = nullptr);

// The same road over the live nodes of `label` that no lesser label owns: the nodes whose least
// label (by name) is `label`, so that the scans of every label in turn visit each labelled node
// once. Ids and labels are read only `with_identity`; the rows a pick finds are kept as the
// label's (the label scan takes them), and those a later scan takes are narrowed by their labels
// where a row group holds more than one label set.
bool scan_owned_label_property_columns(const SnapshotState& snapshot, const std::string& label,
                                       const std::vector<std::string>& properties,
                                       bool with_identity, const LabelColumnVisitor& visit);

// The one label id that every row of row group `group` stores as its only label, where the
// group's statistics of the label items prove it: as many items as rows, none null, the least
// equal to the greatest. None where they do not (or are not written).
std::optional<uint32_t> sole_label_id(const parquet::FileMetaData& metadata, int group);

// The same road over every live node whatever its labels, none included: each node (a table row
// or a memtable version) is visited once, in ascending id order, with the label sets it carries.
// The live rows a pick finds are not kept between scans (they are kept per label).
bool scan_every_node_property_columns(const SnapshotState& snapshot,
                                      const std::vector<std::string>& properties,
                                      bool with_identity, const LabelColumnVisitor& visit,
                                      const LabelColumnFilter& filter = nullptr,
                                      std::span<const size_t> filter_reads = {},
                                      const PageValueScreen* screen = nullptr);

}  // namespace zelkra::storage
