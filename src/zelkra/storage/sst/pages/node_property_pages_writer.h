// NodePropertyPagesWriter: builds the node property pages object of one node table inside the
// caller's build work. Rows arrive in strictly ascending NodeId and ordinal order; each non-Null
// value is checked and encoded once into an anonymous value spool, and its cell (name, id,
// ordinal, value extent) is sorted by (name, NodeId, ordinal) within the sort memory, spilling
// sorted runs to anonymous files and merging them. `finish` groups the sorted cells into pages
// per property (zstd when smaller), writes the page index, catalog, header and footer, and hands
// over five flushed, rewound files in object order. Nothing is written to the object store.
//
// The pages are compressed on the CPU pool, a window of pages ahead of the one being written,
// and written in page order: the object's bytes do not depend on the pool.
//
// Rows arrive in NodeId order, so a spilled run needs no cell comparisons: its cells are grouped
// by name and each group stays in arrival order, and the run keeps where each group starts.
// Merging runs, and reading them at the end, takes each name's groups run after run in the
// order they were spilled, copying or reading records in stretches without comparing them.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/sst/pages/node_property_format.h"

namespace zelkra::core {
class ThreadPool;
}  // namespace zelkra::core

namespace zelkra::storage::sst::pages {

class NodePropertyAssembly;

struct NodePropertyPagesOutput {
  std::vector<SpoolTempFile> files;  // header, catalog, page index, payload, footer
  uint64_t object_length = 0;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint64_t value_bytes = 0;
  uint64_t peak_sort_bytes = 0;
  uint64_t copy_buffer_bytes = 65536;
  uint64_t size_bytes = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  NodeIdBytes parent_id{};
  uint64_t content_xxh3 = 0;

  // The whole object read back from the five files (for uploads of small objects and tests).
  std::string read_object();
};

struct NodePropertyCell {
  std::string name;
  NodeIdBytes node_id{};
  uint64_t ordinal = 0;
  uint64_t value_offset = 0;
  uint32_t value_length = 0;
  uint32_t value_crc = 0;
  uint8_t state = 0;
};

// What the writer refuses of one property of a row, whatever the rest of the table holds
// (StorageError::Precondition): a name outside 1..=max_name_bytes ("node property name requires
// {} bytes; allowed range is 1..={}"), a cell too large for the sort memory ("one node property
// cell requires {} retained sort bytes; ..."), and a non-Null value past the value limits
// (measure_node_property_value's texts). Returns the value's wire size (0 for Null). Staging
// runs the same check, so that no committed write stops a later flush.
uint64_t check_node_property(std::string_view name, const core::Value& value,
                             const NodePropertyLimits& limits);

class NodePropertyPagesWriter {
 public:
  // Validates the limits (their error unchanged).
  NodePropertyPagesWriter(const NodePropertyLimits& limits, const NodeIdBytes& parent_id,
                          const core::EnvLookup& env = core::process_env());
  ~NodePropertyPagesWriter();
  NodePropertyPagesWriter(NodePropertyPagesWriter&&) noexcept;

  // One node row; `properties` ascending by name. Throws StorageError; any error leaves the
  // writer unusable.
  void push_rows(const core::NodeId& id, uint64_t ordinal, const core::PropertyMap& properties);
  // The same with the properties as a parsed record holds them (ascending by name).
  void push_property_list(const core::NodeId& id, uint64_t ordinal,
                          const core::PropertyList& properties);
  // The cells of one row checked and encoded ahead, on any thread (encode_row), for push_encoded:
  // the value checks and encodings that push_property_list runs, so a batch's rows can be
  // encoded side by side and pushed in order. A refused cell keeps its error, thrown when the
  // row is pushed, after the cells before it, as push_property_list throws it.
  struct EncodedCell {
    std::string_view name;  // into the encoded row's property list
    std::string value;      // empty for Null
    uint32_t crc = 0;
    bool null = false;
  };
  struct EncodedRow {
    std::vector<EncodedCell> cells;
    std::exception_ptr error;  // of the cell after the last one encoded
  };
  static void encode_row(const core::PropertyList& properties, const NodePropertyLimits& limits,
                         EncodedRow& out);
  const NodePropertyLimits& limits() const { return limits_; }
  // push_property_list of the row `row` was encoded from; the row's list must still be alive.
  void push_encoded(const core::NodeId& id, uint64_t ordinal, const EncodedRow& row);
  NodePropertyPagesOutput finish() &&;
  // Where finish() compresses pages: the CPU pool unless set; null compresses each page on the
  // calling thread as it closes.
  void set_page_pool(core::ThreadPool* pool) { page_pool_ = pool; }

  uint64_t node_count() const { return node_count_; }
  uint64_t cell_count() const { return cell_count_; }

 private:
  // The cells of one property within a run: a contiguous stretch of scratch records.
  struct RunSegment {
    std::string name;
    uint64_t offset = 0;  // of the first record in the run file
    uint64_t count = 0;
    uint64_t bytes = 0;
  };
  // A run covers the cells of consecutive spills (`first_spill` is the first), grouped by
  // property, names ascending.
  struct Run {
    SpoolTempFile file;
    uint64_t count = 0;
    uint64_t first_spill = 0;
    std::vector<RunSegment> segments;
  };
  template <class Properties>
  void push_properties(const core::NodeId& id, uint64_t ordinal, const Properties& properties);
  // The checked encoding of one cell's value (empty for Null) and its CRC.
  static void encode_cell(std::string_view name, const core::Value& value,
                          const NodePropertyLimits& limits, std::string& encoded, uint32_t& crc);
  void push_cell(const core::NodeId& id, uint64_t ordinal, std::string_view name,
                 std::string_view encoded, uint32_t crc, bool null);
  void finish_row(const core::NodeId& id, uint64_t ordinal);
  void spill_cells();
  void file_run(Run run, size_t level);
  size_t fan_in() const;
  Run merge_runs(std::vector<Run> runs);
  // Each segment of `runs` once: names ascending, each name's segments in spill order, which
  // is (name, NodeId, ordinal) order. Sorts `runs` by spill.
  template <class Visit>
  void visit_segments(std::vector<Run>& runs, Visit&& visit);
  // Every cell of `runs` to `assembly`, in that order.
  void stream_runs(std::vector<Run>& runs, NodePropertyAssembly& assembly);
  // The same object built property by property on the page pool.
  void assemble_in_parts(std::vector<Run>& runs, NodePropertyAssembly& assembly);

  core::EnvLookup env_;
  std::optional<SpoolTempFile> value_spool_;
  uint64_t value_length_ = 0;
  std::vector<NodePropertyCell> cells_;
  std::vector<std::vector<Run>> run_levels_;
  uint64_t sort_memory_ = 0;
  uint64_t sort_budget_ = 0;
  uint64_t retained_bytes_ = 0;
  uint64_t peak_retained_bytes_ = 0;
  uint64_t max_cell_bytes_ = 0;
  uint64_t spill_count_ = 0;
  std::optional<uint64_t> last_ordinal_;
  NodePropertyLimits limits_;
  NodeIdBytes parent_id_{};
  uint64_t node_count_ = 0;
  uint64_t cell_count_ = 0;
  std::optional<NodeIdBytes> last_node_id_;
  core::ThreadPool* page_pool_;

  friend class NodePropertyAssembly;
};

}  // namespace zelkra::storage::sst::pages
