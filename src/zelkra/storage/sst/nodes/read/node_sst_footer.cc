/*
 * Turns a Parquet footer into the choice of row groups worth reading, and sets up the readers that
 * decode them. NodeIdRowGroupBounds collects the node_id minimum and maximum of every row group
 * through node_id_bounds, and row_groups_for compares sorted ids with them. Missing statistics
 * lead to reading a row group, not to skipping it. The reader side shares one memory pool, chosen
 * once per process, between page decoding and the Arrow arrays built from it.
 */
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"

#include <arrow/io/interfaces.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"

namespace zelkra::storage::sst::nodes {

namespace {

// The view borrows the id's bytes, so it must not outlive the id.
std::string_view as_view(const core::NodeId& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

// Bytewise as unsigned bytes, a shorter equal prefix first.
int compare_bytes(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed, in which case byte 0x80 would sort before 0x7f and row groups
    // would be skipped wrongly.
    const auto x = static_cast<uint8_t>(a[i]);
    const auto y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

int find_leaf_named(const parquet::SchemaDescriptor& schema, std::string_view name) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    if (schema.Column(i)->name() == name) return i;
  }
  return -1;
}

// The leaf of a list column has an inner name of its own, so such a column is found through its
// root. A column with several leaves gives the first.
int find_leaf_under(const parquet::SchemaDescriptor& schema, std::string_view name) {
  for (int i = 0; i < schema.num_columns(); ++i) {
    if (schema.GetColumnRoot(i)->name() == name) return i;
  }
  return -1;
}

NodeIdBounds node_id_bounds(const parquet::FileMetaData& metadata, int row_group, int leaf) {
  NodeIdBounds bounds;
  const auto chunk = metadata.RowGroup(row_group)->ColumnChunk(leaf);
  const auto stats = chunk->statistics();
  // Both bounds stay absent, which callers treat as "may hold the id".
  if (stats == nullptr || !stats->HasMinMax()) return bounds;
  // A fixed-length column's bounds are its values' bytes: copied out of the decoded statistics,
  // since encoding them again makes an encoder and its buffer in Arrow's default pool (on the
  // first query after opening, the pool's first allocation and its fresh pages).
  const auto* fixed = dynamic_cast<const parquet::FLBAStatistics*>(stats.get());
  // A FixedLenByteArray is a bare pointer without a length, so the width has to come from the
  // schema.
  const int width = metadata.schema()->Column(leaf)->type_length();
  if (fixed != nullptr && width > 0 && fixed->min().ptr != nullptr && fixed->max().ptr != nullptr) {
    // The bytes are copied because the pointers belong to the statistics object, which is released
    // on return.
    const auto bytes = [&](const parquet::FixedLenByteArray& v) {
      return std::string(reinterpret_cast<const char*>(v.ptr), static_cast<size_t>(width));
    };
    bounds.min = bytes(fixed->min());
    bounds.max = bytes(fixed->max());
    return bounds;
  }
  bounds.min = stats->EncodeMin();
  bounds.max = stats->EncodeMax();
  return bounds;
}

bool id_within_bounds(const core::NodeId& id, const std::optional<std::string>& min,
                      const std::optional<std::string>& max) {
  if (!min || !max) return true;
  const std::string_view key = as_view(id);
  // Both ends are inclusive: an id equal to the minimum or the maximum is in the row group's
  // range.
  return compare_bytes(key, *min) >= 0 && compare_bytes(key, *max) <= 0;
}

std::vector<int> row_groups_for_node_ids(const parquet::FileMetaData& metadata,
                                         std::span<const core::NodeId> sorted_ids) {
  // Decodes the bounds of every row group on each call; a caller with repeated lookups can keep a
  // NodeIdRowGroupBounds instead.
  return NodeIdRowGroupBounds(metadata).row_groups_for(sorted_ids);
}

NodeIdRowGroupBounds::NodeIdRowGroupBounds(const parquet::FileMetaData& metadata) {
  const int leaf = find_leaf_named(*metadata.schema(), "node_id");
  if (leaf < 0) throw core::StorageError::invariant("node_id column not in parquet schema");
  bounds_.reserve(static_cast<size_t>(metadata.num_row_groups()));
  // Bounds are stored in footer order, so an index in bounds_ is the row group number that
  // row_groups_for returns.
  for (int rg = 0; rg < metadata.num_row_groups(); ++rg) {
    bounds_.push_back(node_id_bounds(metadata, rg, leaf));
  }
}

std::vector<int> NodeIdRowGroupBounds::row_groups_for(
    std::span<const core::NodeId> sorted_ids) const {
  std::vector<int> kept;
  for (size_t rg = 0; rg < bounds_.size(); ++rg) {
    const NodeIdBounds& bounds = bounds_[rg];
    if (!bounds.min || !bounds.max) {
      kept.push_back(static_cast<int>(rg));
      continue;
    }
    // The binary search needs ids in ascending byte order; unsorted ids could drop a row group
    // that holds one. Testing the first id not below the minimum is enough, as later ids are
    // larger still. With bounds 3 to 8, ids 2 and 9 find 9, which is above 8, so the group is
    // dropped; ids 2 and 5 find 5 and keep it.
    const auto first = std::partition_point(
        sorted_ids.begin(), sorted_ids.end(),
        [&](const core::NodeId& id) { return compare_bytes(as_view(id), *bounds.min) < 0; });
    if (first != sorted_ids.end() && compare_bytes(as_view(*first), *bounds.max) <= 0) {
      kept.push_back(static_cast<int>(rg));
    }
  }
  return kept;
}

uint64_t NodeIdRowGroupBounds::size_bytes() const {
  uint64_t total = sizeof(*this) + bounds_.capacity() * sizeof(NodeIdBounds);
  // Capacity is counted rather than size, because it reflects the memory reserved.
  for (const NodeIdBounds& b : bounds_) {
    total += (b.min ? b.min->capacity() : 0) + (b.max ? b.max->capacity() : 0);
  }
  return total;
}

arrow::MemoryPool* node_sst_memory_pool() {
  // Initialised once, on the first call, even with several threads; changing the variable later
  // has no effect. Only the exact text "0" selects Arrow's default pool.
  static arrow::MemoryPool* const pool = [] {
    const char* own = std::getenv("ZELKRA_NODE_READ_POOL");
    if (own != nullptr && std::string_view(own) == "0") return arrow::default_memory_pool();
    arrow::MemoryPool* jemalloc = nullptr;
    // Arrow returns an error status when it was built without jemalloc, which leads to the system
    // pool below.
    if (arrow::jemalloc_memory_pool(&jemalloc).ok() && jemalloc != nullptr) return jemalloc;
    return arrow::system_memory_pool();
  }();
  return pool;
}

parquet::ReaderProperties node_sst_reader_properties() {
  parquet::ReaderProperties properties(node_sst_memory_pool());
  // Parquet's reader leaves checksum verification off by default.
  properties.set_page_checksum_verification(true);
  return properties;
}

std::unique_ptr<parquet::arrow::FileReader> open_parquet_reader(
    std::shared_ptr<arrow::io::RandomAccessFile> file,
    std::shared_ptr<parquet::FileMetaData> metadata, std::string_view prefix, int64_t batch_rows,
    bool column_threads) {
  parquet::arrow::FileReaderBuilder builder;
  // With null metadata the builder parses the footer from the file itself.
  check_arrow(builder.Open(std::move(file), node_sst_reader_properties(), std::move(metadata)),
              prefix);
  // The reader properties above cover the Parquet layer's buffers; the Arrow arrays take their
  // pool from the builder, so it is set here too.
  builder.memory_pool(node_sst_memory_pool());
  parquet::ArrowReaderProperties properties;
  properties.set_batch_size(batch_rows);
  properties.set_use_threads(column_threads);
  builder.properties(properties);
  return check_arrow(builder.Build(), prefix);
}

RecordBatches read_all_batches(arrow::RecordBatchReader& reader, std::string_view prefix,
                               std::string_view path) {
  RecordBatches batches;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    // The status is checked before the null test, because a null batch means the end only after a
    // successful read.
    check_page_read(reader.ReadNext(&batch), prefix, path);
    if (batch == nullptr) return batches;
    batches.push_back(std::move(batch));
  }
}

}  // namespace zelkra::storage::sst::nodes
