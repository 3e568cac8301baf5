// The projected read of one record batch of a node table through its node property pages: the
// fixed columns (node_id, tombstone, lsn, __schema_version, __labels) come from the table's
// projected Parquet stream, the requested property values from the pages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace zelkra::storage::sst::pages
