// EdgeSstWriter: builds one edge table (every edge of one edge type in one direction) from
// edges pushed in key, then partner order. Everything it sees goes to spool files as it is
// produced (partner blocks, offsets, key ids, LSNs, tombstone bits, fence entries, property
// pages; each key's partners to a bucket that is emptied and reused), so memory stays bounded
// by the bloom filter, one open key, one page per property column and the side-car builder's
// page, whatever the number of edges or the degree of a key. finish() lays the sections out
// behind the header, checksums them page by page, binds the object to its UUID and returns
// the object as parts to upload in order.
//
// Object layout, no gaps: header (64) | key_ids | offsets | edge ordinal | partners |
// per_edge_lsn | per_edge_tombstones (with tombstones) | fence index (more keys than
// fence_min_keys) | "__overflow_json" | declared property streams in schema order (each only
// with at least one value) | identity binding | page checksum directory (64 KiB pages) |
// footer. Offsets rows are 3, 4, 5 or 6 bytes for a partners section below 2^24, 2^32, 2^40,
// 2^48 bytes.
//
// Forward tables also feed an edge-point side-car (edge_point_entry.h). An edge whose entry
// passes ZELKRA_EDGE_POINT_MAX_ENTRY_BYTES gets no entry; once the side-car would pass
// ZELKRA_EDGE_POINT_MAX_SST_BYTES it is dropped whole. Either is reported in the summary and
// the table itself is still written, so one oversized edge cannot fail every later flush of
// its edge type; readers fall back to the table for edges the side-car does not answer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/object_store/unique_fd.h"
#include "zelkra/storage/sst/edges/edge_point_entry.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/writer/edge_spool.h"
#include "zelkra/storage/sst/edges/writer/property_column_builder.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

namespace zelkra::storage::sst::edges {

inline constexpr uint32_t kEdgeChecksumPageSize = 65536;
// Exactly `0`: a finished table reads each section back to checksum it, instead of taking the
// checksums its spools made while written (the same values).
inline constexpr const char* kEdgeChecksumsWhileWritingEnv = "ZELKRA_EDGE_CHECKSUMS_WHILE_WRITING";
inline constexpr uint64_t kEdgeBloomMinObjectBytes = 262144;

struct EdgeSstWriterOptions {
  std::optional<uint64_t> split_degree_limit;  // none: 1024
  std::string edge_type;
  std::string src_label = "_";
  std::string dst_label = "_";
  std::vector<std::string> property_names;
  uint64_t schema_version = 0;
  uint64_t fence_min_keys = 65536;
  // Sizes the bloom filter; 0: sized at finish by the keys the table got (read back from the
  // key ids), for callers that do not know the count before the last edge.
  uint64_t expected_keys = 1;
  uint32_t fence_stride = 256;  // 0 acts as 1
  bool inverse = false;
  bool compress_property_pages = true;
  uint8_t bloom_bits_per_key = 10;  // 0 acts as 1
  // The table's id, bound into its bytes; none: a fresh v7 id. A caller that rebuilds a table
  // it already has (to compare the bytes of two roads) gives the first table's id.
  std::optional<core::Uuid> uuid;
};

struct EdgeSstRecord {
  NodeId key;      // source in a forward table, target in an inverse one
  NodeId partner;  // the other end
  uint64_t lsn = 0;
  bool tombstone = false;
  std::optional<std::string> overflow_json;  // properties without a declared column
  // One entry per declared column, in schema order: the value's tagged JSON text, or none.
  std::vector<std::optional<std::string>> properties;
  // The edge-point side-car payload of a live edge when the caller has it at hand: exactly what
  // the columns give (every property, names ascending). None: made from the columns.
  std::optional<std::string_view> edge_point_payload;
};

struct EdgeDegreeHistogram {
  std::array<uint32_t, 64> counts{};  // counts[i]: keys of degree in [2^i, 2^(i+1))
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;  // saturating
};

// What became of the edge-point side-car besides the entries it holds.
struct EdgePointReport {
  uint64_t skipped_entries = 0;           // edges left out for the entry limit
  std::optional<std::string> first_skip;  // the limit message of the first one
  std::optional<std::string> dropped;     // why the whole side-car was dropped
};

struct EdgeSstSummary {
  std::string header;           // the 64 header bytes
  std::vector<UniqueFd> parts;  // sections in table order, then the footer; each at its start
  uint64_t length = 0;          // the whole object: header, sections and footer
  core::Uuid uuid;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  NodeId min_key;
  NodeId max_key;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  EdgeDegreeHistogram degree_histogram;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  bool inverse = false;
  std::optional<nodes::BloomFilter> bloom;  // kept for objects of 256 KiB or more
  // Forward tables with a sink: the finished side-car (the sink holds its files).
  std::unique_ptr<EdgePointSink> edge_point;
  EdgePointSink::Finished edge_point_info;
  EdgePointReport edge_point_report;
  uint32_t sections_read_back = 0;  // sections read back from their spools to checksum them
};

// The offsets row width in bytes for a partners section of `partners_bytes`: 3, 4, 5 or 6;
// 2^48 bytes or more cannot be written (StorageError::Invariant).
uint8_t edge_offsets_row_width(uint64_t partners_bytes);

class EdgeSstWriter {
 public:
  // `edge_point` receives the side-car entries of a forward table (ignored for an inverse
  // one); without it the entries are checked but not kept.
  explicit EdgeSstWriter(EdgeSstWriterOptions options,
                         std::unique_ptr<EdgePointSink> edge_point = nullptr,
                         const core::EnvLookup& env = core::process_env());

  // Takes one edge. After an error the writer must not be used again.
  void push_edge(const EdgeSstRecord& record);
  // Completes the object; consumes the writer.
  EdgeSstSummary finish() &&;

  const core::Uuid& uuid() const { return uuid_; }

 private:
  void add_edge_point(const EdgeSstRecord& record);
  void edge_point_payload(const EdgeSstRecord& record, std::string& payload) const;
  nodes::BloomFilter bloom_of_key_ids();
  void skip_edge_point(std::string message);
  void finish_key();
  void write_partner_block(uint64_t degree, bool split);

  EdgeSstWriterOptions options_;
  uint64_t split_limit_ = 0;
  std::optional<nodes::BloomFilter> bloom_;  // none: made at finish
  core::Uuid uuid_;
  uint64_t max_entry_bytes_ = 0;
  uint64_t max_sidecar_bytes_ = 0;
  uint32_t section_checksum_page_ = 0;  // 0: sections are read back for their checksums
  uint64_t edge_point_estimate_ = 0;
  std::unique_ptr<EdgePointSink> edge_point_;
  uint64_t edge_point_entries_ = 0;
  EdgePointReport edge_point_report_;
  std::vector<PropertyColumnBuilder> columns_;  // declared columns, then the overflow one

  std::optional<NodeId> current_key_;
  std::optional<NodeId> last_partner_;
  uint64_t degree_ = 0;
  uint64_t split_cost_ = 0;
  uint64_t previous_top_ = 0;

  uint64_t keys_ = 0;
  uint64_t edges_ = 0;
  uint64_t tombstones_ = 0;
  uint32_t fence_entries_ = 0;
  uint64_t min_lsn_ = UINT64_MAX;
  uint64_t max_lsn_ = 0;
  EdgeDegreeHistogram histogram_;
  bool has_hub_keys_ = false;
  std::optional<NodeId> first_key_;
  std::optional<NodeId> last_key_;
  uint8_t tombstone_byte_ = 0;
  uint8_t tombstone_bits_ = 0;
  bool ordinal_zero_written_ = false;

  EdgeSpool bucket_;
  EdgeSpool partner_blocks_;
  EdgeSpool raw_offsets_;
  EdgeSpool edge_ordinals_;
  EdgeSpool key_ids_;
  EdgeSpool fence_;
  EdgeSpool lsns_;
  EdgeSpool tombstone_bits_spool_;
  std::string scratch_;
  std::string point_key_;
  std::string point_payload_;
};

}  // namespace zelkra::storage::sst::edges
