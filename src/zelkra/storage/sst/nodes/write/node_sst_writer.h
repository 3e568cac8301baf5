// NodeSstWriter: node rows, in strictly ascending NodeId order, to one node SST object (Parquet,
// the schema of node_sst_schema.h) and the summary its caller describes it by.
//
// Rows are buffered up to chunk_rows; each chunk becomes one record batch (node_sst_columns.h)
// that is checked row by row (ids strictly ascending across the whole table), fed to the column
// sketches and the bloom filter, and written into a Parquet writer over an unnamed spool file
// (node_sst_spool.h). Memory is bounded by one chunk and one open row group, whatever the row
// count; finish() maps the spool file and hands it out as the object's bytes, without a copy.
//
// The Parquet object: row groups of at most max_row_group_rows, every column chunk zstd at the
// given level, dictionary encoding, chunk and page statistics, a page index, data pages of
// about data_page_size_limit bytes and at most 20000 rows, dictionary pages of at most 1 MiB,
// no Parquet bloom filters, the root group named "arrow_schema", and the Arrow schema stored
// under the footer key "ARROW:schema" so that LargeUtf8, the timestamp zone and the vector
// types come back exactly.
//
// After any error the writer is only dropped; dropping it at any point removes the spool file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/object_store/unique_fd.h"
#include "zelkra/storage/sst/nodes/node_sst_row.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"
#include "zelkra/storage/sst/nodes/sketch/hll_sketch.h"
#include "zelkra/storage/sst/nodes/sketch/node_sst_stats.h"

namespace arrow {
class Buffer;
class Schema;
}  // namespace arrow

namespace zelkra::storage::sst::nodes {

inline constexpr uint64_t kDefaultRowGroupRows = 131072;
// The smallest object that gets a bloom side-car; smaller ones are read whole anyway.
inline constexpr uint64_t kBloomSidecarMinObjectBytes = 262144;

// ZELKRA_NODE_SST_ROW_GROUP_ROWS, read at every call: a decimal u64 with an optional leading
// "+"; unset, empty, malformed, out of range or 0 gives 131072.
uint64_t row_group_rows_from_env();

struct NodeSstWriterOptions {
  int zstd_level = 6;  // every column chunk is zstd-compressed at this level
  uint64_t max_row_group_rows = kDefaultRowGroupRows;  // > 0
  int64_t data_page_size_limit = 1 << 20;
  int64_t write_batch_size = 8192;
  uint64_t expected_keys = 0;  // sizes the bloom filter
  uint8_t bloom_bits_per_key = kBloomBitsPerKey;
  // Whether the columns of a row group are encoded side by side on Arrow's CPU pool; the
  // object's bytes are the same either way.
  bool parallel_columns = true;

  // What flush and compaction pass: row groups from the environment, the defaults above.
  static NodeSstWriterOptions for_table(uint64_t expected_keys);
};

struct NodeSstSummary {
  std::vector<PropertyStatEntry> property_stats;  // one per declared property, in order
  uint64_t row_count = 0;
  uint64_t tombstone_count = 0;
  core::NodeId min_key;  // 16 zero bytes when no row was written
  core::NodeId max_key;
  uint64_t lsn_min = UINT64_MAX;
  uint64_t lsn_max = 0;
  uint64_t schema_version_min = UINT64_MAX;
  uint64_t schema_version_max = 0;
  // Only for an object of at least kBloomSidecarMinObjectBytes.
  std::optional<BloomFilter> bloom;
  // The whole object: a read-only mapping of the spool file.
  std::shared_ptr<arrow::Buffer> bytes;
  // The spool file behind `bytes`, for uploads that stream it instead of reading the mapping.
  std::shared_ptr<UniqueFd> file;
};

class NodeSstWriter {
 public:
  // Validates the property names ("label '{}' contains invalid property '{}': {}"), creates
  // the spool file ("node SST spool create: {}") and the Parquet writer ("parquet writer init:
  // {}"). chunk_rows 0 is taken as 1.
  NodeSstWriter(catalog::LabelDef label, const NodeSstWriterOptions& options, uint64_t chunk_rows);
  ~NodeSstWriter();
  NodeSstWriter(NodeSstWriter&&) noexcept;
  NodeSstWriter& operator=(NodeSstWriter&&) noexcept;

  // Queues the row; writes a batch once chunk_rows rows are pending.
  void push_row(NodeSstRow row);
  // Writes the pending rows as one batch (nothing when none is pending). Throws
  // StorageError::Invariant for rows out of order ("node SST rows must be sorted by node_id
  // ascending; observed {} after {} at row {}") and for Parquet failures ("parquet write: {}").
  void write_batch();
  // Writes what is pending, closes the Parquet file and returns the summary with the bytes.
  NodeSstSummary finish() &&;
  // Adds an entry to the Parquet footer's key-value metadata; before finish.
  void add_footer_metadata(const std::string& key, const std::string& value);

  const std::shared_ptr<arrow::Schema>& schema() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelkra::storage::sst::nodes
