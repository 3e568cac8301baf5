// The projected read of one record batch of a node table through its node property pages: the
// fixed columns (node_id, tombstone, lsn, __schema_version, __labels) come from the table's
// projected Parquet stream, the requested property values from the pages.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/pages/node_property_pages.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace zelkra::storage::sst::pages {

struct ProjectedNodeRow {
  core::NodeId node_id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;  // none for a tombstone row
};

struct ProjectedRows {
  std::vector<ProjectedNodeRow> rows;  // one per batch row, in batch order
  PageReadStats stats;
};

// The node_id values of rows [start, end) ("node_id row length != 16" for another width).
std::vector<core::NodeId> batch_node_ids(const arrow::RecordBatch& batch, int64_t start,
                                         int64_t end);

// One output row per batch row, or none when the pages cannot serve this batch (damage, a
// vanished object, or rows that disagree with the batch's ids and ordinals): the caller then
// reads the properties from the table's rows. Missing columns, request limits, I/O and other
// errors are thrown. `first_ordinal` is the row ordinal of the batch's first row.
std::optional<ProjectedRows> decode_projection(const NodePropertyPages& pages,
                                               const std::vector<std::string>& names,
                                               const arrow::RecordBatch& batch,
                                               uint64_t first_ordinal,
                                               const catalog::LabelDict& labels,
                                               std::string_view fallback_label);

// The projected read of a whole node table, its record batches handed in storage order: each
// property's page index is read once and each of its pages fetched and decoded once, its cells
// matched to the batch rows by row ordinal (decode_projection reads the pages of every batch
// anew, which a whole-table read cannot afford). Each batch gets decode_projection's rows; a
// batch the pages cannot serve (damage, a vanished object, a cell whose id or ordinal disagrees
// with the rows) gives none, and the reader must not be used further. Request limits, missing
// columns, I/O and other errors are thrown.
class SequentialProjection {
 public:
  SequentialProjection(const NodePropertyPages& pages, std::vector<std::string> names);
  SequentialProjection(const SequentialProjection&) = delete;
  SequentialProjection& operator=(const SequentialProjection&) = delete;
  ~SequentialProjection();

  std::optional<ProjectedRows> next(const arrow::RecordBatch& batch,
                                    const catalog::LabelDict& labels,
                                    std::string_view fallback_label);
  // After the last batch: whether every cell of the pages belonged to a row (false: the pages
  // hold cells past the table's last row, so they do not describe this table).
  bool finished();

 private:
  struct Cursor;
  // The cursor's next cell, fetching and decoding the following pages when the current one is
  // spent; null at the end of the property.
  NodePropertyRow* head(Cursor& cursor, PageReadStats& stats);

  // The label names of a batch row, remembered for the few distinct label id lists a table
  // holds, so that a row costs a copy rather than a dictionary walk.
  std::set<std::string> labels_of(const arrow::RecordBatch& batch, int64_t row,
                                  const catalog::LabelDict& labels,
                                  std::string_view fallback_label);

  const NodePropertyPages& pages_;
  std::vector<std::string> names_;   // distinct, ascending
  std::vector<uint32_t> label_ids_;  // scratch
  std::vector<std::pair<std::vector<uint32_t>, std::set<std::string>>> label_memo_;
  std::vector<Cursor> cursors_;  // one per name, opened on the first batch
  bool opened_ = false;
  uint64_t next_ordinal_ = 0;
};

}  // namespace zelkra::storage::sst::pages
