// NodePropertyPages: an opened, verified node property pages object, shared read-only. Opening
// reads and checks only the header, footer and catalog; the reads fetch one property's page
// index at a time and only the pages whose NodeId range holds a requested id, at most 16 pages
// and at most the page ceiling of payload per batch, every page verified before it is decoded.
//
// The pages are a fast path beside the node table: `is_shortcut_fallback` tells which errors
// mean "read the node table instead" (damage, a vanished or changed object) and which must be
// returned (limits, I/O, time-outs).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/sst/pages/node_property_format.h"

namespace zelkra::storage::sst::pages {

struct NodePropertyRow {
  NodeIdBytes node_id{};
  uint64_t ordinal = 0;
  std::optional<core::Value> value;  // none: an explicit Null cell
};

// The rows of one page with their value bytes not yet decoded (decode_page_cells), for readers
// that decode values into a form of their own. The views point into the payload that was
// decoded (a raw page) or into `buffer` (a decompressed one): they stay valid until the next
// decode into this object, or as long as the payload when the page was stored raw.
struct NodePropertyPageCells {
  struct Cell {
    NodeIdBytes node_id{};
    uint64_t ordinal = 0;
    bool valued = false;     // false: an explicit Null cell
    std::string_view value;  // the encoded value of a valued cell
  };
  std::vector<Cell> cells;
  std::unique_ptr<char[]> buffer;  // the decompressed page; reused by later decodes
  uint64_t capacity = 0;
};

// Counted once per buffer allocated (or grown) to decompress a node property page into.
inline constexpr std::string_view kPageBufferAllocatedEvent = "NodePropertyPages.buffer_allocated";

// The bytes to allocate for a buffer that is to hold a decompressed page of `bytes` bytes and is
// reused for the next pages: at least `target`, the page target size, unless
// ZELKRA_PAGE_BUFFER_AT_TARGET is exactly "0" (read at each call). The writer closes a page before
// it passes the target, so a column's pages lie just below it, each a few bytes apart: a buffer of
// the first page's size was allocated again for every page longer than all before it (a few
// times per thread and column), and each fresh MiB faulted in anew on a scan's first run after
// opening. Memory past what a page fills is never touched. A target above 4 MiB (more than the
// readers keep between pages) gives `bytes`.
uint64_t page_buffer_capacity(uint64_t bytes, uint64_t target);
bool page_buffer_at_target_road();

struct ProjectionSlot {
  enum class State : uint8_t { Missing, Null, Value };
  State state = State::Missing;
  core::Value value;
};

struct ProjectedNode {
  std::optional<uint64_t> ordinal;
  core::NodeId node_id;
  std::map<std::string, ProjectionSlot> slots;
};

struct PageReadStats {
  uint64_t range_reads = 0;
  uint64_t range_bytes = 0;
  uint64_t pages = 0;
  uint64_t page_bytes = 0;
};

struct NodePropertyRows {
  std::vector<ProjectedNode> nodes;
  PageReadStats stats;
};

class NodePropertyPages {
 public:
  // Whether the descriptor names a usable object for this node table (no I/O).
  static bool descriptor_usable(const catalog::SstDescriptor& sst);
  // Opens the object of `sst` through `source` (the object's bytes, `size_bytes` long): reads
  // the limits, then header, footer and catalog. Absent when the descriptor names no usable
  // object, when the object is damaged, missing or foreign, or when it disagrees with the
  // descriptor; limit, I/O and other errors are thrown.
  static std::shared_ptr<const NodePropertyPages> open(
      const catalog::SstDescriptor& sst, std::shared_ptr<RangeSource> source,
      const core::EnvLookup& env = core::process_env());
  // The checks of open without the descriptor: throws every error (tests, tools).
  static std::shared_ptr<const NodePropertyPages> open_object(std::shared_ptr<RangeSource> source,
                                                              uint64_t object_length,
                                                              const NodeIdBytes& parent_id,
                                                              const NodePropertyLimits& limits);

  const std::vector<NodePropertyCatalogEntry>& catalog() const { return catalog_; }
  const NodePropertyPagesLayout& layout() const { return layout_; }
  const NodePropertyLimits& limits() const { return limits_; }
  // Weight in the per-snapshot reader cache.
  uint64_t weight() const;

  // Per requested position: the ordinal seen and, per distinct name, Missing, Null or Value.
  NodePropertyRows read_rows(const std::vector<core::NodeId>& ids,
                             const std::vector<std::string>& names) const;
  // Reads and decodes every page of the named properties; returns what it read.
  PageReadStats scrub_projection(const std::vector<std::string>& names) const;

  const NodePropertyCatalogEntry* find(std::string_view name) const;
  std::vector<NodePropertyPageIndexEntry> page_index_range(
      const NodePropertyCatalogEntry& entry) const;
  std::vector<Bytes> fetch_payload(const std::vector<NodePropertyPageIndexEntry>& run) const;
  // The rows of one page that pass `filter` (all rows when null), every row verified.
  std::vector<NodePropertyRow> decode_page(const NodePropertyPageIndexEntry& entry,
                                           std::string_view payload,
                                           const std::set<NodeIdBytes>* filter) const;
  // Every row of one page with its value bytes in place, after the checks of decode_page in
  // the same order (the values themselves are not decoded, so a damaged value is the caller's
  // to find). The payload is verified where it lies; a compressed page is decompressed into
  // `out.buffer` with a decompression context kept per thread.
  void decode_page_cells(const NodePropertyPageIndexEntry& entry, std::string_view payload,
                         NodePropertyPageCells& out) const;
  // The same checks with each row handed to `visit(const NodePropertyPageCells::Cell&)` as it
  // is walked instead of kept in `out.cells` (left empty): a scan that decodes the cells into
  // columns of its own then allocates nothing per row. Returns the verified page bytes, which
  // the cells' views point into, for visit_verified_page_cells.
  template <class Visit>
  std::string_view visit_page_cells(const NodePropertyPageIndexEntry& entry,
                                    std::string_view payload, NodePropertyPageCells& out,
                                    Visit&& visit) const {
    return visit_page_cells_with(entry, payload, out, &call_visit<Visit>, &visit);
  }
  // Walks the rows of page bytes that visit_page_cells returned for `entry` again, with the
  // row checks but without the checksums and decompression.
  template <class Visit>
  void visit_verified_page_cells(const NodePropertyPageIndexEntry& entry, std::string_view page,
                                 Visit&& visit) const {
    walk_verified_page_with(entry, page, &call_visit<Visit>, &visit);
  }
  // Consecutive runs of at most 16 entries and at most the page ceiling of payload.
  std::vector<std::vector<NodePropertyPageIndexEntry>> batch_runs(
      const std::vector<NodePropertyPageIndexEntry>& entries) const;
  // The request checks shared by every read (StorageError::Precondition).
  void check_projection(uint64_t rows, const std::vector<std::string>& names) const;

  uint64_t range_reads() const { return reads_.load(); }
  uint64_t range_bytes() const { return bytes_.load(); }

 private:
  using CellVisit = void (*)(void*, const NodePropertyPageCells::Cell&);
  template <class Visit>
  static void call_visit(void* visit, const NodePropertyPageCells::Cell& cell) {
    (*static_cast<std::remove_reference_t<Visit>*>(visit))(cell);
  }
  std::string_view visit_page_cells_with(const NodePropertyPageIndexEntry& entry,
                                         std::string_view payload, NodePropertyPageCells& out,
                                         CellVisit visit, void* context) const;
  void walk_verified_page_with(const NodePropertyPageIndexEntry& entry, std::string_view page,
                               CellVisit visit, void* context) const;

  NodePropertyPages() = default;
  Bytes read(uint64_t start, uint64_t end) const;

  std::vector<NodePropertyCatalogEntry> catalog_;
  NodePropertyLimits limits_;
  std::shared_ptr<RangeSource> source_;
  NodePropertyPagesLayout layout_;
  uint32_t header_crc_ = 0;
  mutable std::atomic<uint64_t> reads_{0};
  mutable std::atomic<uint64_t> bytes_{0};
};

}  // namespace zelkra::storage::sst::pages
