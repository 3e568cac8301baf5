/*
 * Reads the rows of one node table as Arrow batches and decodes them into node versions. The table
 * is opened first, a read plan then fixes the row groups and leaf columns, and a batch reader
 * walks those groups in plan order, taking each from the decoded row-group cache where it may and
 * streaming it from Parquet otherwise. Callers either push the rows into a sink or pull them
 * through a cursor that holds one batch of rows at a time. A separate path takes properties from
 * the node property pages and yields nothing at all when they cannot answer.
 */
#include "zelkra/storage/read/tables/node_table_scan.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/cache/range_source_input_file.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_table_input.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/read/node_sst_scan.h"
#include "zelkra/storage/sst/pages/node_property_projection.h"

namespace zelkra::storage {

using core::StorageError;

namespace {

// A failed Arrow step: the store's or the range cache's own error when it carries one, else
// StorageError::Invariant with `prefix` and the reader's text.
void check_step(const arrow::Status& status, std::string_view prefix) {
  if (status.ok()) return;
  if (std::optional<StorageError> error = storage_error_from_status(status)) throw *error;
  throw StorageError::invariant(std::string(prefix) + status.ToString());
}

// The reference points into the batch, which keeps owning the array after the local pointer is
// gone, so it must not outlive the batch. A column of another type fails the cast and is reported
// like a missing one.
const arrow::BooleanArray& tombstones_of(const arrow::RecordBatch& batch) {
  const auto column = batch.GetColumnByName(std::string(sst::nodes::kTombstoneColumn));
  const auto* array = column ? dynamic_cast<const arrow::BooleanArray*>(column.get()) : nullptr;
  if (array == nullptr) throw StorageError::invariant("tombstone column missing");
  return *array;
}

// Request checks of the node property pages (their limits): the pages cannot serve the request,
// the table can.
bool pages_refuse(const sst::pages::NodePropertyPages& pages, uint64_t rows,
                  const std::vector<std::string>& needed) {
  try {
    pages.check_projection(rows, needed);
    return false;
  } catch (const StorageError& e) {
    // Only Precondition counts as a refusal; any other error ends the scan.
    if (e.kind() != StorageError::Kind::Precondition) throw;
    return true;
  }
}

}  // namespace

NodeTableBatches::NodeTableBatches(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                                   int64_t batch_rows, bool column_threads)
    : table_(table),
      row_groups_(plan.row_groups),
      batch_rows_(batch_rows),
      column_threads_(column_threads) {
  const parquet::FileMetaData& metadata = *table.input.metadata;
  if (plan.leaves) {
    leaves_ = *plan.leaves;
  } else {
    // A plan without a leaf list reads every leaf column of the file.
    for (int i = 0; i < metadata.num_columns(); ++i) leaves_.push_back(i);
  }
  all_columns_ = static_cast<int>(leaves_.size()) == metadata.num_columns();
  // Leaves are physical columns, while decoded batches hold top-level ones, so the root names are
  // collected for projected(). A nested column with two leaves, such as the key and value of a
  // map, adds its root name once.
  for (const int leaf : leaves_) {
    const std::string& root = metadata.schema()->GetColumnRoot(leaf)->name();
    if (std::find(columns_.begin(), columns_.end(), root) == columns_.end()) {
      columns_.push_back(root);
    }
  }
}

NodeTableBatches::~NodeTableBatches() = default;

// Returns the row group decoded with all its columns, or null when next() has to stream it.
std::shared_ptr<const DecodedRowGroup> NodeTableBatches::kept_group(int row_group) {
  if (!table_.decoded_caches) return nullptr;
  const parquet::FileMetaData& metadata = *table_.input.metadata;
  // With a batch size other than kReadBatchRows, a kept group fits only if it is a single batch
  // under both sizes. For batch_rows_ of 100 and a larger kReadBatchRows, a group of 80 rows
  // qualifies and one of 101 does not.
  const int64_t rows = metadata.RowGroup(row_group)->num_rows();
  // Kept batches are cut at kReadBatchRows rows.
  if (batch_rows_ != sst::nodes::kReadBatchRows &&
      rows > std::min(batch_rows_, sst::nodes::kReadBatchRows)) {
    return nullptr;
  }
  StorageCaches& caches = *table_.decoded_caches;
  // A group already in the cache is used whatever the table's size; the limits below only decide
  // whether this scan adds a new one.
  if (auto hit = caches.get_decoded_row_group(table_.path, static_cast<uint64_t>(row_group))) {
    return hit;
  }
  // The bound is on the rows of the whole table, not of this group, so a table's groups are either
  // all eligible or none is.
  if (!table_.whole || static_cast<uint64_t>(metadata.num_rows()) > kKeptTableRows) {
    return nullptr;
  }
  // The plan's leaves are not applied here: the cache entry is keyed by path and row group alone
  // and also serves the id lookups and scans with other projections.
  const std::array<int, 1> one{row_group};
  sst::nodes::RowGroupBatches decoded = sst::nodes::read_row_groups(table_.input, one);
  auto shared = std::make_shared<const DecodedRowGroup>(std::move(decoded.front().second));
  caches.insert_decoded_row_group(table_.path, static_cast<uint64_t>(row_group), shared);
  return shared;
}

// Cuts a kept batch down to the plan's top-level columns. The arrays are shared, not copied, and
// the columns keep the order of the batch's schema.
std::shared_ptr<arrow::RecordBatch> NodeTableBatches::projected(
    const std::shared_ptr<arrow::RecordBatch>& batch) {
  if (all_columns_) return batch;
  const arrow::Schema* schema = batch->schema().get();
  if (schema != projected_from_) {
    projected_fields_.clear();
    arrow::FieldVector fields;
    for (int i = 0; i < schema->num_fields(); ++i) {
      const std::string& name = schema->field(i)->name();
      if (std::find(columns_.begin(), columns_.end(), name) == columns_.end()) continue;
      projected_fields_.push_back(i);
      fields.push_back(schema->field(i));
    }
    projected_schema_ = arrow::schema(std::move(fields), schema->metadata());
    projected_from_ = schema;
  }
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(projected_fields_.size());
  for (const int i : projected_fields_) columns.push_back(batch->column(i));
  return arrow::RecordBatch::Make(projected_schema_, batch->num_rows(), std::move(columns));
}

// Each turn serves the current kept group, else the current streamed group, else moves on to the
// next planned group. Null means that the plan is exhausted, so an empty group is passed over
// without ending the scan.
std::shared_ptr<arrow::RecordBatch> NodeTableBatches::next() {
  for (;;) {
    if (kept_) {
      if (kept_next_ < kept_->size()) {
        // The limits are checked before kept batches too, so that a scan served wholly from memory
        // still honours them.
        check_installed_query_limits();
        return projected((*kept_)[kept_next_++]);
      }
      kept_.reset();
    }
    if (!batches_) {
      if (next_group_ >= row_groups_.size()) return nullptr;
      const int row_group = row_groups_[next_group_++];
      if ((kept_ = kept_group(row_group))) {
        core::profile::record(kKeptGroupEvent, 0);
        kept_next_ = 0;
        continue;
      }
      // Opened at the first group that must be streamed and reused for later ones; a scan whose
      // groups are all kept never opens a Parquet reader.
      if (!reader_) {
        reader_ = sst::nodes::open_parquet_reader(table_.input.file, table_.input.metadata,
                                                  "parquet metadata reuse: ", batch_rows_,
                                                  column_threads_);
      }
      // One row group is requested at a time, so that kept and streamed groups can alternate in
      // plan order.
      auto opened = reader_->GetRecordBatchReader(std::vector<int>{row_group}, leaves_);
      check_step(opened.status(), "parquet build: ");
      batches_ = std::move(opened).ValueUnsafe();
    }
    check_installed_query_limits();
    std::shared_ptr<arrow::RecordBatch> batch;
    const arrow::Status read = batches_->ReadNext(&batch);
    // This must see the status before check_step, which throws on any failure with only the
    // general prefix.
    sst::nodes::check_page_checksum(read, table_.path);
    check_step(read, "parquet read: ");
    if (batch != nullptr) return batch;
    // A null batch ends this row group only; the loop goes on to the next one.
    batches_.reset();
  }
}

void for_each_node_table_batch(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                               const std::function<bool(const arrow::RecordBatch&)>& visit,
                               int64_t batch_rows, bool column_threads) {
  NodeTableBatches batches(table, plan, batch_rows, column_threads);
  // The batch is released after each turn, so a visitor that keeps data from it must hold its own
  // share or copy.
  while (const std::shared_ptr<arrow::RecordBatch> batch = batches.next()) {
    if (!visit(*batch)) return;
  }
}

namespace {

sst::nodes::ScanContext scan_context(const SnapshotState& snapshot, const NodeTableInput& table,
                                     const catalog::SstDescriptor& sst,
                                     const std::optional<std::vector<std::string>>& needed,
                                     std::span<const sst::predicates::PropertyPredicate> pushed) {
  // The context stores the addresses of the table's label and the snapshot's label dictionary, so
  // both must stay in place while it is used.
  sst::nodes::ScanContext context;
  context.label = &table.label;
  context.fallback_label = sst.scope;
  context.labels = &snapshot.label_dict();
  context.predicates = pushed;
  context.requested = needed;
  return context;
}

// The rows of one decoded batch, in row order: tombstones, and the live rows that pass the
// context's predicates. `live` is scratch.
void decode_batch_rows(const arrow::RecordBatch& batch, const sst::nodes::ScanContext& context,
                       std::vector<NodeRecord>& live, const NodeVersionSink& sink) {
  core::profile::record(kRowBatchEvent, 0);
  live.clear();
  sst::nodes::scan_batch(batch, context, live);
  const arrow::BooleanArray& tombstone = tombstones_of(batch);
  const auto ids = sst::pages::batch_node_ids(batch, 0, batch.num_rows());
  const auto lsns = std::static_pointer_cast<arrow::UInt64Array>(
      batch.GetColumnByName(std::string(sst::nodes::kLsnColumn)));
  // scan_batch keeps the live rows that pass the pushed predicates, in row order; the
  // tombstones are merged back in at their rows.
  size_t next_live = 0;
  // Example: rows A live, B tombstone, C live but filtered out, D live give live = {A, D}. A
  // matches live[0], B goes out as a tombstone, C differs from the waiting D and is skipped, and D
  // matches live[1]. This works only because both sequences are in row order.
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const core::NodeId& id = ids[static_cast<size_t>(row)];
    if (tombstone.Value(row)) {
      // Tombstones are reported whatever the predicates say.
      sink(id, lsns->Value(row), std::nullopt);
    } else if (next_live < live.size() && live[next_live].id == id) {
      NodeRecord& record = live[next_live++];
      // Copied first, because the order in which call arguments are evaluated is not fixed and the
      // record is moved in the same call.
      const uint64_t lsn = record.lsn;
      sink(id, lsn, std::move(record));
    }
  }
}

}  // namespace

void read_node_table_rows(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                          const std::optional<std::vector<std::string>>& needed,
                          std::span<const sst::predicates::PropertyPredicate> pushed,
                          const NodeVersionSink& sink) {
  const NodeTableInput table = open_node_table(snapshot, sst);
  const sst::nodes::ReadPlan plan =
      sst::nodes::plan_read(*table.input.metadata, table.label.properties, pushed, needed);
  const sst::nodes::ScanContext context = scan_context(snapshot, table, sst, needed, pushed);
  std::vector<NodeRecord> live;
  // Rows reach the sink batch by batch, so an error partway leaves the earlier rows already
  // delivered.
  for_each_node_table_batch(table, plan, [&](const arrow::RecordBatch& batch) {
    decode_batch_rows(batch, context, live, sink);
    return true;
  });
}

// Lives on the heap because the context points at the label inside the table: moving the cursor
// then leaves that address unchanged. The batches are declared last and so destroyed before the
// table they read.
struct NodeTableCursor::Open {
  NodeTableInput table;
  sst::nodes::ScanContext context;
  std::unique_ptr<NodeTableBatches> batches;
};

NodeTableCursor::NodeTableCursor(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                                 std::optional<std::vector<std::string>> needed)
    : snapshot_(snapshot), sst_(sst), needed_(std::move(needed)) {}

// Defaulted here, where Open is a complete type, since destroying the owned Open needs its
// definition.
NodeTableCursor::NodeTableCursor(NodeTableCursor&&) noexcept = default;
NodeTableCursor::~NodeTableCursor() = default;

// Returns the current row without advancing, or null at the end. The pointer refers into rows_,
// which the next refill clears. The loop repeats when a batch yields no rows.
ProjectedTableRow* NodeTableCursor::peek() {
  while (next_ >= rows_.size()) {
    if (done_) return nullptr;
    if (!open_) {
      open_ = std::make_unique<Open>();
      open_->table = open_node_table(snapshot_, sst_);
      const sst::nodes::ReadPlan plan = sst::nodes::plan_read(
          *open_->table.input.metadata, open_->table.label.properties, {}, needed_);
      open_->context = scan_context(snapshot_, open_->table, sst_, needed_, {});
      open_->batches = std::make_unique<NodeTableBatches>(open_->table, plan);
    }
    rows_.clear();
    next_ = 0;
    const std::shared_ptr<arrow::RecordBatch> batch = open_->batches->next();
    if (batch == nullptr) {
      // Without this flag, the next call would find open_ empty and read the table again from the
      // start. Resetting open_ frees the table while the cursor itself may live on.
      done_ = true;
      open_.reset();
      return nullptr;
    }
    decode_batch_rows(*batch, open_->context, live_,
                      [&](const core::NodeId& id, uint64_t lsn, std::optional<NodeRecord> record) {
                        rows_.push_back(ProjectedTableRow{id, lsn, std::move(record)});
                      });
  }
  return &rows_[next_];
}

std::optional<std::vector<ProjectedTableRow>> projected_node_scan(
    const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
    const std::vector<std::string>& needed) {
  const std::shared_ptr<const sst::pages::NodePropertyPages> pages =
      snapshot.node_property_pages(sst);
  if (!pages) return std::nullopt;
  // Asked before the table is opened, for at most one batch of rows, so that a refusal costs no
  // table read.
  if (pages_refuse(*pages, std::min<uint64_t>(sst.row_count, sst::nodes::kReadBatchRows), needed)) {
    return std::nullopt;
  }

  const NodeTableInput table = open_node_table(snapshot, sst);
  // The fixed columns alone: an empty request selects no property and no overflow column.
  const sst::nodes::ReadPlan plan = sst::nodes::plan_read(
      *table.input.metadata, table.label.properties, {}, std::vector<std::string>{});
  std::vector<ProjectedTableRow> rows;
  // The reservation is capped: a table of 100 rows reserves 100, one of a million reserves 4096
  // and grows from there.
  rows.reserve(std::min<uint64_t>(sst.row_count, 4096));
  sst::pages::SequentialProjection projection(*pages, needed);
  bool declined = false;
  for_each_node_table_batch(table, plan, [&](const arrow::RecordBatch& batch) {
    std::optional<sst::pages::ProjectedRows> projected;
    try {
      projected = projection.next(batch, snapshot.label_dict(), sst.scope);
    } catch (const StorageError& e) {
      if (e.kind() != StorageError::Kind::Precondition) throw;
      projected.reset();  // a read over the pages' limits: the table answers
    }
    if (!projected) {
      // One declined batch voids the whole result: the scan stops and the rows gathered so far are
      // dropped, so the caller never gets a partial table.
      declined = true;
      return false;
    }
    core::profile::record(kPageBatchEvent, 0);
    for (sst::pages::ProjectedNodeRow& row : projected->rows) {
      rows.push_back(ProjectedTableRow{row.node_id, row.lsn, std::move(row.record)});
    }
    return true;
  });
  // Batches that run out before the projection is finished also count as declined.
  if (!declined && !projection.finished()) declined = true;
  if (declined) return std::nullopt;
  return rows;
}

}  // namespace zelkra::storage
