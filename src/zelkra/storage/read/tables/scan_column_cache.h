// What the column road of label scans decoded from a node table, kept between scans in the cache
// set's decoded-row-group cache under the table's own path (so that the sweep of a table that
// left the manifest drops them too, and the row-group budget bounds them): the fixed columns of
// each record batch of a row group, and each batch's cells of one property decoded from the node
// property pages, as one typed Arrow column.
//
// The keys live beside the table's real row groups (which are below 2^31) in the same cache:
//
//   bit 63      1: a scan entry
//   bit 62      0: the fixed columns of row group `group`; 1: the cells of one property
//   bit 61      with bit 62 clear: the rows of a batch that hold a live node of one label;
//               with bit 62 set (row group and batch 0): the ids of the label's live nodes as the
//               table's label index lists them
//   bits 32-60  the cells' property or the rows' label: a hash of its name (the column's field
//               name is checked on every hit, so two names of one hash only take each other's
//               place)
//   bits 16-31  the row group (kSequenceGroup: the batches of a table read in one sequence)
//   bits 0-15   the record batch within the row group (cells and rows only)
//
// A row group or batch number past 16 bits is not kept. Cells of one scalar kind (Null cells
// aside) are kept as one typed column: integers as int64, floats as double, texts as utf8,
// booleans as bool. Cells of mixed scalar kinds are kept as they are (mixed_cells_column) unless
// ZELKRA_KEEP_MIXED_CELLS is exactly "0"; a batch holding another value (a list, a map, bytes)
// is decoded again by every scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/column_cells.h"
#include "zelkra/storage/read_cache/cached_values.h"

namespace arrow {
class Array;
}

namespace zelkra::storage {

class StorageCaches;

// The row group number under which the cells of a table read in one sequence of batches (not
// row group by row group) are kept, batch by batch.
inline constexpr size_t kSequenceGroup = 0xFFFF;
// The rows of the record batches that kept entries describe: a batch is the next run of this many
// rows of its row group (of the table, under kSequenceGroup). Every reader that keeps or takes
// kept entries cuts its batches so.
inline constexpr int64_t kScanBatchRows = 131072;

// Counted once per record batch whose cells a scan took from what an earlier scan kept.
inline constexpr std::string_view kKeptCellsEvent = "NodeTableScan.kept_cells";
// Counted once per record batch whose live rows of the label a scan took from an earlier scan.
inline constexpr std::string_view kKeptRowsEvent = "NodeTableScan.kept_rows";

class ScanColumnCache {
 public:
  // `caches` may be null: nothing is kept or found.
  ScanColumnCache(StorageCaches* caches, std::string table_path)
      : caches_(caches), path_(std::move(table_path)) {}

  // The fixed-column batches of `group` as an earlier scan read them; null when not kept.
  std::shared_ptr<const DecodedRowGroup> fixed(size_t group) const;
  void keep_fixed(size_t group, DecodedRowGroup batches) const;

  // The cells of `property` in batch `batch` of `group`; null when not kept.
  std::shared_ptr<arrow::Array> cells(size_t group, size_t batch,
                                      const std::string& property) const;
  // Keeps the batch's cells when they are of one scalar kind.
  void keep_cells(size_t group, size_t batch, const std::string& property,
                  std::span<const core::TaggedCell> cells) const;

  // The rows of batch `batch` of `group` that hold a live node of `label` (ascending, the
  // batch's ids checked to ascend), as an earlier scan picked them; null when not kept. They
  // depend on the table alone, whose rows never change.
  std::shared_ptr<arrow::Array> live_rows(size_t group, size_t batch,
                                          const std::string& label) const;
  void keep_live_rows(size_t group, size_t batch, const std::string& label,
                      std::span<const int64_t> rows) const;

  // The ids of the table's live nodes of `label`, ascending, as an earlier screen read them from
  // the table's label index (16 bytes each); null when not kept. They depend on the table alone.
  std::shared_ptr<arrow::Array> label_members(const std::string& label) const;
  // Keeps them when they take at most 1/8 of the row-group budget: the column views the ids
  // where they lie (no copy) and holds them.
  void keep_label_members(const std::string& label,
                          std::shared_ptr<const std::vector<core::NodeId>> ids) const;
  // Whether keep_label_members would keep `count` ids of `label` (the budget's share, a key).
  bool can_keep_label_members(const std::string& label, size_t count) const;

 private:
  StorageCaches* caches_;
  std::string path_;
};

// The cells as one typed column (see above), or null when they are of mixed or other kinds.
std::shared_ptr<arrow::Array> tagged_cells_column(std::span<const core::TaggedCell> cells);

// Cells of any scalar kinds as one fixed-size binary column of the cells themselves, one per row
// (Null cells included, no validity bitmap), their texts copied after them into the same buffer
// and pointed at there; null when a cell holds another value.
std::shared_ptr<arrow::Array> mixed_cells_column(std::span<const core::TaggedCell> cells);
// The cells of such a column, or null when the column is not one.
const core::TaggedCell* mixed_cells(const arrow::Array& column);

}  // namespace zelkra::storage
