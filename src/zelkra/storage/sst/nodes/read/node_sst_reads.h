// Reads of only the rows a lookup or scan needs out of a node SST:
// - whole row groups by index, and the split of a batch stream back into its row groups;
// - rows by ordinal (the row's position over all row groups in footer order);
// - rows by node id: row groups pruned by node_id statistics, then a membership filter on the
//   node_id column alone, the other columns read only for row groups where it found a row;
// - the read plan of a scan (row groups kept by predicate statistics, a leaf projection) and the
//   planned reader.
// Parquet has no row selection of its own here: ordinal and id reads read the touched row groups
// and slice out the wanted rows (zero-copy). Batches are at most 1,024 rows long.
//
// Every read takes a Parquet input and metadata parsed once: an object in memory, or a pinned
// stored object through the byte-range cache (NodeSstFileReader).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

namespace arrow {
class BooleanArray;
class RecordBatchReader;
}  // namespace arrow
namespace parquet::arrow {
class FileReader;
}

namespace zelkra::storage::sst::nodes {

using predicates::PropertyPredicate;
using RowGroupBatches = std::vector<std::pair<int, RecordBatches>>;

// A Parquet input with its metadata, parsed once and shared by every read of the object.
struct NodeSstInput {
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::string path = "<in-memory>";  // the object named by a page checksum failure

  static NodeSstInput in_memory(const InMemoryNodeSst& sst,
                                std::shared_ptr<parquet::FileMetaData> metadata);
};

// Each listed row group, all columns ("parquet metadata reuse: {}", "parquet build: {}",
// "parquet read: {}").
RowGroupBatches read_row_groups(const NodeSstInput& input, std::span<const int> row_groups);

// Batches decoded from exactly the listed row groups, in order, cut back into those row groups
// by their declared row counts ("row-group split: decoded more rows than the footer declares",
// "row-group split: decoded fewer rows than the footer declares").
RowGroupBatches split_row_groups(const parquet::FileMetaData& metadata,
                                 std::span<const int> row_groups, const RecordBatches& batches);

struct RowRun {
  uint64_t rows = 0;
  bool select = false;
  bool operator==(const RowRun&) const = default;
};
using RowSelection = std::vector<RowRun>;

// Ordinals in any order, repeated or not, as sorted runs; no trailing skip. An ordinal at or past
// `total_rows` fails with "node locator row ordinal exceeds SST".
RowSelection row_selection_from_ordinals(uint64_t total_rows, std::span<const uint64_t> ordinals);

// Exactly the selected rows, once each, in ascending ordinal order, all columns; the bound check
// comes before any read ("parquet ordinal batch build: {}", "parquet ordinal batch read: {}").
RecordBatches read_rows_by_ordinal(const NodeSstInput& input, std::span<const uint64_t> ordinals);

// One value per row of `node_ids` (a batch whose first column is node_id): in the set, for a
// width-16 column and a non-empty set; never null. A first column of another kind fails with
// "node_id sparse predicate expected FixedSizeBinary(16)".
arrow::Result<std::shared_ptr<arrow::BooleanArray>> node_id_sparse_predicate(
    const arrow::RecordBatch& node_ids, const NodeIdSet& ids);

// The rows of the listed row groups whose node_id is in `ids`, all columns, in file order
// ("parquet sparse batch build: {}", "parquet sparse batch read: {}").
RecordBatches read_rows_by_node_ids(const NodeSstInput& input, std::span<const int> row_groups,
                                    const std::shared_ptr<const NodeIdSet>& ids);

struct ReadPlan {
  std::vector<int> row_groups;             // ascending
  std::optional<std::vector<int>> leaves;  // absent: every column
};

// Row groups kept by every predicate's statistics test; the projection only when `requested` is
// given: the fixed columns, __overflow_json when a requested or predicate property has no typed
// column, and the typed column of every requested and every predicate property (a predicate is
// evaluated on its property's value even when the caller did not request it; the scan trims it
// from the output). No I/O, no failure.
ReadPlan plan_read(const parquet::FileMetaData& metadata,
                   std::span<const catalog::PropertyDef> properties,
                   std::span<const PropertyPredicate> predicates,
                   const std::optional<std::vector<std::string>>& requested);

// A batch reader over the planned row groups and columns ("parquet open: {}", "parquet build:
// {}"); predicates are not evaluated here (scan_batch does).
std::unique_ptr<arrow::RecordBatchReader> open_planned_reader(
    const InMemoryNodeSst& sst, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& requested);
RecordBatches read_planned(const InMemoryNodeSst& sst,
                           std::span<const PropertyPredicate> predicates,
                           const std::optional<std::vector<std::string>>& requested);

// The projected row-group stream of one pinned node SST: one row group at a time, projected
// columns only, each row group's column chunks fetched with one batched range read.
class NodeSstStream {
 public:
  NodeSstStream(NodeSstFileReader reader, std::shared_ptr<parquet::FileMetaData> metadata,
                std::optional<std::vector<int>> leaves, std::vector<int> row_groups);
  ~NodeSstStream();
  NodeSstStream(NodeSstStream&&) noexcept;
  NodeSstStream& operator=(NodeSstStream&&) noexcept;

  // The next row group's batches, or null once every planned row group was read ("parquet
  // ranged row group: {}"). The reader owns its batches and outlives the stream.
  std::shared_ptr<arrow::RecordBatchReader> next_row_group();
  // Row groups still queued.
  size_t remaining() const noexcept { return queue_.size() - next_; }

 private:
  NodeSstFileReader reader_;
  std::shared_ptr<parquet::FileMetaData> metadata_;
  std::optional<std::vector<int>> leaves_;
  std::vector<int> queue_;
  size_t next_ = 0;
  std::unique_ptr<parquet::arrow::FileReader> parquet_;
};

// Checks and pins the object (head_and_check), loads its footer through the range cache
// ("parquet limited open async {}: {}"), checks the stored schema against the label's
// ("node SST schema does not match the declared node schema", StorageError::Corrupted at the
// path) and plans the read. `cache` as for head_and_check.
NodeSstStream open_projected_stream(
    const std::shared_ptr<ObjectStore>& store, const ObjectPath& location, uint64_t expected_size,
    const catalog::LabelDef& label, std::span<const PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& requested,
    std::optional<std::shared_ptr<ImmutableRangeCache>> cache = std::nullopt);

}  // namespace zelkra::storage::sst::nodes
