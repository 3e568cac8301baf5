// PagedEdgeReader: one edge table read page by page through the byte-range cache.
//
// Open fetches the header and the tail, validates footer and section table, installs the page
// checksum directory, checks the identity binding, keeps the fence index (or, for a small
// table without one, the whole key array) and checks the sentinel rows of the topology
// sections. Every later read fetches only the pages it needs and verifies each against the
// page checksum directory. Tables of format minor 0 and 1 carry no page checksums: they are
// opened (header, footer and section table checked) but served by the whole-object
// EdgeSstReader, fetched once on first need.
//
// With a DecodedPageCache, every page a read verifies is kept there (a copy of its own, so that
// the cache's weight is what it holds), and so is every property page in its checked, decoded
// form: a later read of a cached page neither fetches, verifies nor decodes it again. The pages
// are keyed by an id the reader takes at open, so readers of one object share nothing.
//
// A reader is immutable after open except for its once-loaded whole-object reader, the page
// directories of the property streams it has read (each parsed once) and its I/O counters;
// any number of threads may share it. Every StorageError::Corrupted it raises
// names the object path (the shared decoders' "<edges>" is replaced), except the errors of the
// whole-object lookups, which are those of EdgeSstReader.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/sst/edges/edge_fence_index.h"
#include "zelkra/storage/sst/edges/edge_page_checksums.h"
#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/sst/edges/paged/paged_page_memo.h"

namespace zelkra::storage::sst::edges {

inline constexpr uint64_t kPagedMinObjectBytes = 84;
inline constexpr uint64_t kPagedTailBytes = 4096;
inline constexpr uint64_t kPagedMaxFooterBytes = 16ull << 20;
inline constexpr uint64_t kPagedMaxFenceBytes = 16ull << 20;
inline constexpr uint64_t kPagedMaxUnfencedKeyBytes = 1ull << 20;

// Where one key's rows lie: its partner block [block_start, block_end) inside the partners
// section and its edge rows [first_ordinal, first_ordinal + ordinal_delta).
struct PagedKeyRows {
  uint64_t block_start = 0;
  uint64_t block_end = 0;
  uint64_t first_ordinal = 0;
  uint64_t ordinal_delta = 0;

  friend bool operator==(const PagedKeyRows&, const PagedKeyRows&) = default;
};

// One stored edge found by a point lookup.
struct EdgePointHit {
  uint64_t lsn = 0;
  uint64_t edge_ordinal = 0;  // the row under which its properties are read
  bool tombstone = false;

  friend bool operator==(const EdgePointHit&, const EdgePointHit&) = default;
};

// The cells of a property stream over a row range as views into its checked pages, which
// `pages` keeps alive for as long as any copy of it lives.
struct PropertyCellViews {
  std::vector<std::optional<std::string_view>> cells;  // none: the row has no value
  std::shared_ptr<const std::vector<std::shared_ptr<const CheckedPropertyPage>>> pages;
};

// Added to by every object range read: one per read issued, and the bytes of each read that
// arrived complete.
struct PagedEdgeIoCounters {
  std::atomic<uint64_t> range_reads{0};
  std::atomic<uint64_t> bytes_read{0};
};

// A byte range relative to the start of one section.
struct SectionRange {
  const EdgeSectionEntry* entry = nullptr;
  uint64_t start = 0;
  uint64_t end = 0;
};

class PagedEdgeReader {
 public:
  // Opens the object behind `source`; its verified and decoded pages are kept in `pages` when
  // given. Throws StorageError.
  static std::shared_ptr<PagedEdgeReader> open(std::shared_ptr<PinnedObjectRangeSource> source,
                                               std::shared_ptr<DecodedPageCache> pages = nullptr);

  // The whole object as an in-memory reader, fetched and validated on the first call only;
  // concurrent first callers share one fetch. A failed load leaves the reader usable.
  std::shared_ptr<const EdgeSstReader> load_full() const;

  // The edge key -> partner, or none when the table does not hold it.
  std::optional<EdgePointHit> lookup_edge(const NodeId& key, const NodeId& partner) const;
  // Every edge of `key`, or none when the table does not hold the key.
  std::optional<KeyEdgeRows> edge_metadata(const NodeId& key) const;
  // edge_metadata of each of `keys` (ascending, each once), the pages of keys that lie near
  // one another fetched together.
  std::vector<std::optional<KeyEdgeRows>> edge_metadata_many(std::span<const NodeId> keys) const;
  // The cells of property stream `name` for edge rows [start, end), or none when the table
  // has no stream of that name.
  std::optional<std::vector<PropertyCell>> edge_properties(std::string_view name, uint64_t start,
                                                           uint64_t end) const;

  // edge_properties as views into the checked pages, with the same checks and errors; none
  // when the stream is not one of checked pages of a page-verified table (or is absent), which
  // edge_properties then reads.
  std::optional<PropertyCellViews> edge_property_views(std::string_view name, uint64_t start,
                                                       uint64_t end) const;

  // Reads of the object, from the plainest to the most careful.
  Bytes read_object_range(uint64_t start, uint64_t end) const;
  // Several ranges at once; the first failure in range order is thrown.
  std::vector<Bytes> read_object_ranges(std::span<const ByteRange> ranges) const;
  Bytes read_verified_section(const EdgeSectionEntry& entry) const;
  Bytes read_section_pages(const EdgeSectionEntry& entry, uint64_t start, uint64_t end) const;
  // Several page-verified reads fetched at once.
  std::vector<Bytes> read_section_pages_many(std::span<const SectionRange> ranges) const;
  // Where `key`'s rows lie (page-verified readers only), or none when the table lacks it.
  std::optional<PagedKeyRows> read_key_rows(const NodeId& key) const;

  const EdgeSectionEntry& required_section(uint16_t kind) const;
  const EdgeSectionEntry* optional_section(uint16_t kind) const;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  const EdgeSstHeader& header() const { return header_; }
  const EdgeSstFooter& footer() const { return footer_; }
  bool page_verified() const { return page_verified_; }
  uint8_t offsets_width_code() const { return width_code_; }
  const std::optional<FenceIndex>& fence() const { return fence_; }
  const Bytes& unfenced_keys() const { return unfenced_keys_; }
  std::shared_ptr<const PageChecksumDirectory> page_checks() const { return page_checks_.get(); }
  const PagedEdgeIoCounters& io_counters() const { return *counters_; }
  // The bytes of the reader's index of its cached pages (none without a page cache).
  uint64_t page_memo_bytes() const { return memo_ ? memo_->memory_bytes() : 0; }

  // The section rules of open; returns whether the table is read page by page.
  static bool check_sections(uint32_t flags, uint8_t format_minor, const EdgeSstFooter& footer,
                             uint8_t width_code, const std::string& path);
  static void check_unfenced_keys(const EdgeSstFooter& footer, std::string_view key_ids,
                                  const std::string& path);

 private:
  // The property stream `name`, or none when the table has no stream of that name; throws
  // when edge rows [start, end) lie outside the table.
  const EdgeSectionEntry* property_stream(std::string_view name, uint64_t start,
                                          uint64_t end) const;
  PagedEdgeReader(std::shared_ptr<PinnedObjectRangeSource> source,
                  std::shared_ptr<DecodedPageCache> pages);

  // The forms of the pages kept in the page cache.
  static constexpr uint8_t kVerifiedSectionPage = 0;
  static constexpr uint8_t kCheckedPropertyPage = 1;

  // read_object_ranges; with `exact`, ranges not resident in the byte-range cache's memory tier
  // are read exactly as asked and not offered to that cache.
  std::vector<Bytes> read_object_ranges(std::span<const ByteRange> ranges, bool exact) const;
  // The page cache's value under `key` (a reader's own page), found through the memo first.
  std::shared_ptr<const void> cached_page(const DecodedPageKey& key) const;
  // Stores a page of this reader in the page cache and, when admitted, in the memo.
  void keep_page(const DecodedPageKey& key, const std::shared_ptr<const void>& value,
                 uint64_t value_bytes) const;
  // read_section_pages_many through the page cache.
  std::vector<Bytes> read_cached_section_pages(std::span<const SectionRange> ranges) const;
  // The checked form of one property page of stream `entry`, through the page cache if any.
  std::shared_ptr<const CheckedPropertyPage> checked_property_page(const EdgeSectionEntry& entry,
                                                                   const PropertyPageEntry& page,
                                                                   bool compressed) const;

  // The per-edge rows of one key's edges: its LSN rows and, when the table has tombstones, the
  // bytes of its tombstone flags.
  struct RowRanges {
    SectionRange lsns;
    SectionRange tombstones;  // entry null without a tombstone section
  };
  RowRanges row_ranges(const PagedKeyRows& rows) const;
  // One key's edges from its partner block, its LSN rows and its tombstone flag bytes (empty
  // without a tombstone section; `flags_base` is the byte of the section they start at).
  KeyEdgeRows key_edge_rows(const PagedKeyRows& rows, std::string_view block,
                            std::string_view lsn_bytes, std::string_view flags,
                            uint64_t flags_base) const;
  // The key ids of one fence window, checked once per window.
  Bytes key_window_bytes(const KeyWindow& window) const;
  // Where the key of index row `row` has its rows, from that row's and the next row's offsets
  // and ordinals.
  PagedKeyRows key_rows_at(uint64_t row, std::string_view offset_rows,
                           std::string_view ordinal_rows) const;

  void open_key_structure();
  void check_sentinels() const;
  std::optional<uint64_t> dense_search(const PagedKeyRows& rows, uint64_t payload_start,
                                       const NodeId& partner) const;
  std::optional<EdgePointHit> lookup_in_image(const NodeId& key, const NodeId& partner) const;
  std::vector<PropertyCell> read_property_pages(const EdgeSectionEntry& entry, uint64_t start,
                                                uint64_t end) const;
  // The page directory of a paged property stream, read, parsed and checked on its first use
  // and kept: every later read of the stream fetches only its pages.
  std::shared_ptr<const PropertyPageDirectory> property_directory(
      const EdgeSectionEntry& entry) const;
  core::StorageError corrupted(std::string detail) const;

  std::shared_ptr<PinnedObjectRangeSource> source_;
  std::string path_;
  uint64_t size_ = 0;
  std::shared_ptr<PagedEdgeIoCounters> counters_;
  std::shared_ptr<DecodedPageCache> pages_;
  uint64_t object_id_ = 0;
  std::unique_ptr<PagedPageMemo> memo_;  // with a page cache only
  // With a page cache: per fence entry, whether its key window has passed check_key_window.
  // The window's bytes are then verified pages of an immutable object, so the check's outcome
  // cannot change and is not repeated.
  std::unique_ptr<std::atomic<uint8_t>[]> checked_windows_;
  EdgePageChecks page_checks_;
  EdgeSstFooter footer_;
  std::optional<FenceIndex> fence_;
  EdgeSstHeader header_;
  Bytes unfenced_keys_;
  bool page_verified_ = false;
  uint8_t width_code_ = 0;

  // The whole-object reader: `load_mutex_` is the single permit of its loading, `full_mutex_`
  // guards the slot itself so that a filled slot is read without waiting for a load.
  mutable std::mutex load_mutex_;
  mutable std::mutex full_mutex_;
  mutable std::shared_ptr<const EdgeSstReader> full_;

  // The checked page directories of the property streams read so far, by section offset.
  mutable std::mutex property_directories_mutex_;
  mutable std::vector<std::pair<uint64_t, std::shared_ptr<const PropertyPageDirectory>>>
      property_directories_;
};

// The fence index checked against the footer: stride, entry count, the stored byte offset of
// every entry (from the raw section bytes) and strictly increasing keys starting at min_key.
void validate_fence_index(const FenceIndex& fence, std::string_view section_bytes,
                          uint64_t key_count, const NodeId& min_key, const std::string& path);
// A fetched window of key ids for rows [first, end) checked against the fence.
void check_key_window(std::string_view window, uint64_t first, uint64_t end,
                      const FenceIndex& fence, const std::string& path);

// A StorageError::Corrupted re-addressed to `path`; every other error unchanged.
core::StorageError with_path_context(const core::StorageError& error, const std::string& path);
// The UUID named by the object's file name: the part before its first "-", when that is 32
// hexadecimal digits.
std::optional<std::array<uint8_t, 16>> uuid_from_path(std::string_view path);

// Row decoders of the lookups (StorageError::Invariant on short input).
uint64_t read_offset_row(std::string_view bytes, size_t cursor, uint8_t width_code);
uint64_t read_u64_row(std::string_view bytes);
uint64_t read_u64_pair(std::string_view bytes);

// The bytes of a buffer.
std::string_view bytes_view(const Bytes& bytes);

}  // namespace zelkra::storage::sst::edges
