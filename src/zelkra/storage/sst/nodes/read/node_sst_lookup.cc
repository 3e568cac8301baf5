/*
 * Finds nodes in one table by narrowing the work in steps: footer statistics choose row groups,
 * the node_id values choose rows, and only then are records decoded. lookup_node answers for a
 * single id and stops at the first row that matches. batch_lookup handles many ids in chunks and
 * merges what it finds into a map that the caller may carry from table to table, where the newer
 * lsn wins. Both take a NodeSstInput, which pinned_input builds from an open reader.
 */
#include "zelkra/storage/sst/nodes/read/node_sst_lookup.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source_input_file.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"

namespace zelkra::storage::sst::nodes {

namespace {

// The position of the first row of `id` in batches holding the node_id column first.
std::optional<int64_t> first_row_of(const RecordBatches& batches, const core::NodeId& id) {
  // Counts the rows of the batches already passed, so the result is a position in the whole row
  // group. A match at row 10 of the third batch of 1,024 rows gives 2058.
  int64_t start = 0;
  for (const auto& batch : batches) {
    const auto* ids = dynamic_cast<const arrow::FixedSizeBinaryArray*>(batch->column(0).get());
    if (ids == nullptr) throw core::StorageError::invariant("node_id column missing");
    // The width is checked before the comparison below, which reads kNodeIdBytes bytes from each
    // value.
    if (ids->byte_width() != kNodeIdBytes) {
      throw core::StorageError::invariant("node_id row length != 16");
    }
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (std::memcmp(ids->GetValue(row), id.bytes.data(), kNodeIdBytes) == 0) return start + row;
    }
    start += batch->num_rows();
  }
  return std::nullopt;
}

}  // namespace

NodeSstInput pinned_input(const NodeSstFileReader& reader) {
  auto metadata = reader.get_metadata();
  if (!metadata.ok()) {
    // A StorageError carried inside the Arrow status is thrown as itself, so its kind survives;
    // other failures get the prefix on the next line.
    if (auto error = storage_error_from_status(metadata.status())) throw *error;
    check_arrow(metadata.status(), "parquet open: ");
  }
  return {reader.input_file(), std::move(*metadata), reader.source()->location()};
}

NodeRowLookup lookup_node(const NodeSstInput& input,
                          std::span<const catalog::PropertyDef> properties, const core::NodeId& id,
                          const catalog::LabelDict& labels, std::string_view fallback_label) {
  // A span over one id is trivially sorted, as the row group search requires.
  const std::vector<int> kept = row_groups_for_node_ids(*input.metadata, std::span(&id, 1));
  if (kept.empty()) return {};
  const int leaf = find_leaf_named(*input.metadata->schema(), kNodeIdColumn);
  auto reader = open_parquet_reader(input.file, input.metadata, "parquet build: ");
  for (int rg : kept) {
    // The node_id column alone finds the row; the other columns are decoded only up to the
    // batch that holds it.
    auto ids = check_arrow(reader->GetRecordBatchReader({rg}, {leaf}), "parquet build: ");
    const auto row = first_row_of(read_all_batches(*ids, "parquet read: ", input.path), id);
    // Statistics only say that the id may be here, so a row group without it is normal and the
    // next one is tried.
    if (!row) continue;
    // This second read takes every column of the same row group. The position found above applies
    // because both reads return the rows in the same order.
    auto batches = check_arrow(reader->GetRecordBatchReader({rg}), "parquet build: ");
    int64_t start = 0;
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      check_page_read(batches->ReadNext(&batch), "parquet read: ", input.path);
      if (batch == nullptr) break;
      // For position 2058, two batches of 1,024 rows are passed, start is 2048, and the row is at
      // offset 10 of the third.
      if (*row < start + batch->num_rows()) {
        // The one-row slice shares the batch's buffers and limits decoding to the matching row.
        // Returning here means later row groups are not consulted, whatever their lsns.
        return find_node_row({batch->Slice(*row - start, 1)}, properties, id, labels,
                             fallback_label);
      }
      start += batch->num_rows();
    }
    // Reached only if the full read returned fewer rows than the node_id read.
    throw core::StorageError::invariant("parquet read: node_id row past the row group's rows");
  }
  return {};
}

void batch_lookup(const NodeSstInput& input, std::span<const catalog::PropertyDef> properties,
                  std::span<const core::NodeId> ids, const catalog::LabelDict& labels,
                  std::string_view fallback_label, NodeVersions& versions) {
  if (ids.empty()) return;
  const uint64_t chunk = batch_lookup_chunk_from_env();
  // The chunk is at least 1, since a setting of 0 becomes 8192, so the loop advances. For 20,000
  // ids and chunks of 8192, it covers 0 to 8192, 8192 to 16384 and 16384 to 20000.
  for (size_t start = 0; start < ids.size(); start += chunk) {
    const size_t end = start + std::min<uint64_t>(chunk, ids.size() - start);
    std::vector<core::NodeId> sorted(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     ids.begin() + static_cast<std::ptrdiff_t>(end));
    // Sorting serves both the row group search and unique, which removes only neighbouring
    // repeats. An id repeated in another chunk is looked up again, and the equal lsn leaves the
    // stored version in place.
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const std::vector<int> row_groups = row_groups_for_node_ids(*input.metadata, sorted);
    if (row_groups.empty()) continue;
    // One set is shared by the filtered read and the decoding, so both work with the same ids.
    auto requested = std::make_shared<const NodeIdSet>(sorted.begin(), sorted.end());
    batch_rows_for_ids(read_rows_by_node_ids(input, row_groups, requested), properties, labels,
                       fallback_label, *requested, versions);
  }
}

}  // namespace zelkra::storage::sst::nodes
