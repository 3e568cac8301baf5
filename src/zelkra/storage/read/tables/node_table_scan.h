// The node table road of label scans: every stored row of one node table as a version (a
// tombstone or a record), either decoded from the table itself or, with a projection, with the
// properties taken from the table's node property pages.
//
// The whole read opens the table as node lookups do (node_table_input.h: whole below the
// ranged-read threshold, by ranges above it, columns matched by name) and decodes only the
// columns the scan needs: the fixed columns, the typed columns of the needed names and the
// overflow column when a needed name has no typed column (every column without needed names).
// Predicates are pushed into the decoding only when the caller's version map cannot meet another
// version of the same node (the disjoint run of tables over an empty memtable), since an older
// version must not win because the newer one failed a predicate.
//
// The projected read takes the five fixed columns from the table and the needed properties
// from its node property pages. It declines (none) whenever the pages cannot be trusted for this
// table or this request: no usable descriptor, a damaged, missing or foreign object, rows that
// disagree with the table's ids or ordinals, or a request over the pages' own limits; the
// caller then reads the table whole. Cancellation, time-outs and other store errors fail it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

namespace arrow {
class RecordBatch;
class RecordBatchReader;
class Schema;
}  // namespace arrow
namespace parquet::arrow {
class FileReader;
}  // namespace parquet::arrow

namespace zelkra::storage {

class SnapshotState;

// Event counters of the profile registry: one call per record batch of a node table decoded
// from the table's own columns (read_node_table_rows), one per batch whose properties came from
// the node property pages (projected_node_scan).
inline constexpr std::string_view kRowBatchEvent = "NodeTableScan.row_batch";
inline constexpr std::string_view kPageBatchEvent = "NodeTableScan.page_batch";
// One per row group that a NodeTableBatches served from the decoded row-group cache.
inline constexpr std::string_view kKeptGroupEvent = "NodeTableScan.kept_group";

// One stored row of a node table: a record, or a tombstone when absent.
using NodeVersionSink =
    std::function<void(const core::NodeId& id, uint64_t lsn, std::optional<NodeRecord> record)>;

// Every row of `sst` in storage order, handed to `sink`. `needed`: the property names to
// materialise (absent: all); `pushed`: predicates a row must satisfy to be handed on at all
// (rows that fail them are left out, tombstones never). Throws StorageError: the open's errors,
// "parquet build: {}", "parquet read: {}", the column and decoding errors of the rows,
// StorageError::Cancelled / Timeout before each record batch inside a query.
void read_node_table_rows(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                          const std::optional<std::vector<std::string>>& needed,
                          std::span<const sst::predicates::PropertyPredicate> pushed,
                          const NodeVersionSink& sink);

struct NodeTableInput;

// The record batches of the opened table's planned row groups and columns, in storage order, one
// at a time as they are asked for; the running query's limits are checked before each batch.
// When the table was opened for reuse (NodeTableInput::decoded_caches), a row group resident in
// the decoded row-group cache is served from it, projected to the planned columns, and a small
// table read whole (at most kKeptTableRows rows) is decoded whole into that cache once: a scan
// repeated per outer row then pays no Parquet decode (Arrow's zstd codec makes a decompression
// context, with a CPUID, for every page). Served batches are the decoder's own, so they are cut
// as a reader of `batch_rows` would cut them; a group whose cut would differ is decoded.
// Throws StorageError: "parquet metadata reuse: {}", "parquet build: {}", "parquet read: {}",
// Cancelled / Timeout, or the store's own error. `table` must outlive it.
class NodeTableBatches {
 public:
  // Batches of at most `batch_rows` rows, their columns decoded side by side when
  // `column_threads`.
  NodeTableBatches(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                   int64_t batch_rows = sst::nodes::kReadBatchRows, bool column_threads = false);
  ~NodeTableBatches();
  // The next batch; null after the last.
  std::shared_ptr<arrow::RecordBatch> next();

  static constexpr uint64_t kKeptTableRows = 4 * sst::nodes::kReadBatchRows;

 private:
  // The kept batches of `row_group` (all columns), or null when it is to be decoded here.
  std::shared_ptr<const std::vector<std::shared_ptr<arrow::RecordBatch>>> kept_group(int row_group);
  // A kept batch cut down to the planned columns.
  std::shared_ptr<arrow::RecordBatch> projected(const std::shared_ptr<arrow::RecordBatch>& batch);

  const NodeTableInput& table_;
  std::vector<int> row_groups_;
  std::vector<int> leaves_;
  int64_t batch_rows_;
  bool column_threads_;
  size_t next_group_ = 0;
  std::unique_ptr<parquet::arrow::FileReader> reader_;  // opened at the first decode
  std::unique_ptr<arrow::RecordBatchReader> batches_;
  std::shared_ptr<const std::vector<std::shared_ptr<arrow::RecordBatch>>> kept_;
  size_t kept_next_ = 0;
  // The planned columns' names, and the last projection: its source schema and field indexes.
  std::vector<std::string> columns_;
  bool all_columns_ = false;
  const arrow::Schema* projected_from_ = nullptr;
  std::vector<int> projected_fields_;
  std::shared_ptr<arrow::Schema> projected_schema_;
};

// Every record batch of NodeTableBatches (at most `batch_rows` rows each, decoded as the
// constructor's `column_threads` says); stops when `visit` returns false.
void for_each_node_table_batch(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                               const std::function<bool(const arrow::RecordBatch&)>& visit,
                               int64_t batch_rows = sst::nodes::kReadBatchRows,
                               bool column_threads = false);

struct ProjectedTableRow {
  core::NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;  // none: a tombstone
};

// The rows of read_node_table_rows (no pushed predicates) one at a time: the table is opened at
// the first peek and decoded one record batch at a time, so a reader that stops early decodes
// only the batches it reached. Throws read_node_table_rows' errors.
class NodeTableCursor {
 public:
  NodeTableCursor(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                  std::optional<std::vector<std::string>> needed);
  NodeTableCursor(NodeTableCursor&&) noexcept;
  ~NodeTableCursor();
  // The next row; null after the last. The row may be moved from before pop().
  ProjectedTableRow* peek();
  void pop() { ++next_; }

 private:
  struct Open;
  const SnapshotState& snapshot_;
  const catalog::SstDescriptor& sst_;
  std::optional<std::vector<std::string>> needed_;
  std::unique_ptr<Open> open_;
  std::vector<ProjectedTableRow> rows_;  // of the current batch
  std::vector<NodeRecord> live_;         // scratch
  size_t next_ = 0;
  bool done_ = false;
};

// Every row of `sst` with only the `needed` properties (sorted, distinct; may be empty), from
// the table's fixed columns and its node property pages; none when declined (see above).
std::optional<std::vector<ProjectedTableRow>> projected_node_scan(
    const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
    const std::vector<std::string>& needed);

}  // namespace zelkra::storage
