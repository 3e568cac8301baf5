// What node table reads take from a Parquet footer: leaf columns by name, node_id statistics and
// the row groups that may hold a set of ids, and readers of record batches at most 1,024 rows
// long over a file whose metadata is already parsed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace arrow {
class MemoryPool;
class RecordBatch;
class RecordBatchReader;
namespace io {
class RandomAccessFile;
}
}  // namespace arrow
namespace parquet {
class FileMetaData;
class ReaderProperties;
class SchemaDescriptor;
namespace arrow {
class FileReader;
}
}  // namespace parquet

namespace zelkra::storage::sst::nodes {

inline constexpr int64_t kReadBatchRows = 1024;

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The first leaf whose own name is `name`, or -1.
int find_leaf_named(const parquet::SchemaDescriptor& schema, std::string_view name);
// The first leaf whose top-level column is named `name`, or -1.
int find_leaf_under(const parquet::SchemaDescriptor& schema, std::string_view name);

// The node_id minimum and maximum of one row group, each absent when not recorded.
struct NodeIdBounds {
  std::optional<std::string> min;
  std::optional<std::string> max;
};
NodeIdBounds node_id_bounds(const parquet::FileMetaData& metadata, int row_group, int leaf);

// Whether node_id bytes of a row group's statistics can hold `id`: bytewise, a shorter equal
// prefix ordering first. Absent bounds keep the row group.
bool id_within_bounds(const core::NodeId& id, const std::optional<std::string>& min,
                      const std::optional<std::string>& max);

// The row groups that may hold any of `sorted_ids` (ascending), in footer order: those without
// complete node_id statistics, and those where the first id not below the minimum is not above
// the maximum. Throws StorageError::Invariant "node_id column not in parquet schema".
std::vector<int> row_groups_for_node_ids(const parquet::FileMetaData& metadata,
                                         std::span<const core::NodeId> sorted_ids);

// The node_id bounds of every row group of one table, read from its footer once, so that a
// lookup picks its row groups without decoding the footer's statistics again.
class NodeIdRowGroupBounds {
 public:
  // Throws StorageError::Invariant "node_id column not in parquet schema".
  explicit NodeIdRowGroupBounds(const parquet::FileMetaData& metadata);
  // row_groups_for_node_ids of the footer read.
  std::vector<int> row_groups_for(std::span<const core::NodeId> sorted_ids) const;
  // The bytes the bounds hold, for a cache's weight.
  uint64_t size_bytes() const;

 private:
  std::vector<NodeIdBounds> bounds_;  // per row group
};

// The reader settings of every node table read: each page that carries a checksum (every table
// written since the writer records them) is verified before it is decoded, so a damaged page
// is an error (check_page_read), never different rows. Pages without a checksum are read as
// before.
parquet::ReaderProperties node_sst_reader_properties();

// The memory pool that node table reads decode into: jemalloc where Arrow was built with it,
// else the system allocator. Arrow's default pool (mimalloc) backs fresh allocations with
// transparent huge pages and purges freed ones, so the first scans after opening spent most of
// their time zeroing 2 MiB pages in the kernel (a cold filtered label scan at 600k rows: about
// half of its wall time).
arrow::MemoryPool* node_sst_memory_pool();

// A Parquet reader over `file`, reusing `metadata` when given, batches of at most `batch_rows`
// rows (their columns decoded side by side on Arrow's threads when `column_threads`), pages
// verified (node_sst_reader_properties). Failures are StorageError::Invariant `prefix` + the
// reader's text.
std::unique_ptr<parquet::arrow::FileReader> open_parquet_reader(
    std::shared_ptr<arrow::io::RandomAccessFile> file,
    std::shared_ptr<parquet::FileMetaData> metadata, std::string_view prefix,
    int64_t batch_rows = kReadBatchRows, bool column_threads = false);

// Every batch of `reader` over the node table at `path`, in order. A page checksum failure is
// StorageError::Corrupted naming `path`, any other "{prefix}{reader's text}" (check_page_read).
RecordBatches read_all_batches(arrow::RecordBatchReader& reader, std::string_view prefix,
                               std::string_view path);

}  // namespace zelkra::storage::sst::nodes
