// The edges of one key and the property cells of a row range, read page by page.
#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>

#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/little_endian.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_checks.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
namespace kind = section_kind;

}  // namespace

// Chooses between two routes. Without page checksums the whole-object reader answers; otherwise
// read_key_rows locates the key, its partner block is read first, the per-edge rows follow in one
// batch, and key_edge_rows joins the pieces. Decoder failures pass through in_path so that they
// name this object.
std::optional<KeyEdgeRows> PagedEdgeReader::edge_metadata(const NodeId& key) const {
  if (!page_verified_) return load_full()->edge_rows_of_key(key);
  const std::optional<PagedKeyRows> rows = read_key_rows(key);
  if (!rows) return std::nullopt;
  // Refused before anything of the block is fetched.
  in_path(path_,
          [&] { check_decode_budget(rows->ordinal_delta, rows->block_end - rows->block_start); });
  const Bytes block =
      read_section_pages(required_section(kind::kPartners), rows->block_start, rows->block_end);
  const RowRanges ranges = row_ranges(*rows);
  std::vector<SectionRange> reads{ranges.lsns};
  // LSNs are always element 0 of `got`. Element 1 exists only if the table has a tombstone
  // section, so the same null test must guard the push here and the use of got[1] below.
  if (ranges.tombstones.entry != nullptr) reads.push_back(ranges.tombstones);
  // The LSN rows and the tombstone bytes are fetched together.
  const std::vector<Bytes> got = read_section_pages_many(reads);
  return key_edge_rows(*rows, bytes_view(block), bytes_view(got[0]),
                       ranges.tombstones.entry != nullptr ? bytes_view(got[1]) : std::string_view(),
                       ranges.tombstones.start);
}

// Turns edge ordinals into byte ranges inside the sections. With first_ordinal 10 and
// ordinal_delta 5, the LSN rows are bytes [80, 120) and the tombstone flags are bytes [1, 2).
PagedEdgeReader::RowRanges PagedEdgeReader::row_ranges(const PagedKeyRows& rows) const {
  const auto end_ordinal = core::checked_add(rows.first_ordinal, rows.ordinal_delta);
  if (!end_ordinal) throw StorageError::invariant("edge metadata range overflows u64");
  // An LSN row is 8 bytes, so an ordinal of 2^61 would give byte 2^64 and wrap to 0. Both bounds
  // have to be tested before the multiplications below.
  if (rows.first_ordinal >= k2Pow61) throw StorageError::invariant("LSN byte start overflows u64");
  if (*end_ordinal >= k2Pow61) throw StorageError::invariant("LSN byte end overflows u64");
  RowRanges out;
  out.lsns = {&required_section(kind::kPerEdgeLsn), rows.first_ordinal * 8, *end_ordinal * 8};
  for (const EdgeSectionEntry& entry : footer_.sections) {
    if (entry.kind != kind::kTombstones) continue;
    if (*end_ordinal > UINT64_MAX - 7) {
      throw StorageError::invariant("tombstone end rounds past u64");
    }
    // The start rounds down and the end rounds up, so the bytes holding the first and the last
    // flag are both fetched even when they are shared with neighbouring keys.
    out.tombstones = {&entry, rows.first_ordinal / 8, (*end_ordinal + 7) / 8};
    break;
  }
  return out;
}

// Builds three parallel columns, partners, lsns and tombstones, in which index j is the edge at
// row first_ordinal + j. Both length checks come before the columns are filled, so a disagreement
// throws and no partial result is returned.
KeyEdgeRows PagedEdgeReader::key_edge_rows(const PagedKeyRows& rows, std::string_view block,
                                           std::string_view lsn_bytes, std::string_view flags,
                                           uint64_t flags_base) const {
  const uint64_t degree = rows.ordinal_delta;
  const uint64_t block_length = rows.block_end - rows.block_start;
  const uint64_t ceiling = decode_limit_from_env();
  DecodedPartnerBlock decoded =
      in_path(path_, [&] { return decode_partner_block(block, 0, degree, ceiling); });
  // The block has to be used up to its last byte. Leftover bytes mean that the block range and the
  // degree, which come from different sections, do not describe the same key.
  if (decoded.bytes_used != block_length) {
    throw corrupted(fmt::format("partner block consumed {} bytes, expected {}", decoded.bytes_used,
                                block_length));
  }
  // Must hold before the copy loop, which reads 8 bytes at j * 8 for every j below degree.
  if (lsn_bytes.size() / 8 != degree) {
    throw corrupted(fmt::format("decoded {} LSNs for degree {}", lsn_bytes.size() / 8, degree));
  }
  KeyEdgeRows out;
  out.first_ordinal = rows.first_ordinal;
  out.partners = std::move(decoded.partners);
  out.lsns.reserve(degree);
  // Starting from 0 means that a table without a tombstone section reports each edge as live,
  // since `flags` is then empty and the loop below is skipped.
  out.tombstones.assign(degree, 0);
  for (uint64_t j = 0; j < degree; ++j) out.lsns.push_back(load_le(lsn_bytes, j * 8, 8));
  if (!flags.empty()) {
    for (uint64_t j = 0; j < degree; ++j) {
      const uint64_t r = rows.first_ordinal + j;
      // The flag is addressed by the absolute row, lowest bit first, and flags_base shifts the
      // byte index to the fetched slice. With first_ordinal 10 and flags_base 1, j = 3 gives row
      // 13, so bit 5 of flags[0].
      out.tombstones[j] = (static_cast<uint8_t>(flags[r / 8 - flags_base]) >> (r % 8)) & 1;
    }
  }
  return out;
}

// The range is tested before the name is looked up, so a bad range throws even for a stream the
// table does not have. An empty range is accepted, also at edge_count itself.
const EdgeSectionEntry* PagedEdgeReader::property_stream(std::string_view name, uint64_t start,
                                                         uint64_t end) const {
  if (start > end || end > footer_.edge_count) {
    throw corrupted(fmt::format("property row range [{}, {}) exceeds edge_count {}", start, end,
                                footer_.edge_count));
  }
  for (const EdgeSectionEntry& entry : footer_.sections) {
    if (entry.kind == kind::kPropertyStream && entry.name == name) return &entry;
  }
  return nullptr;
}

// Paged streams of a page-verified table go to read_property_pages; everything else is cut out of
// the full column held by the whole-object reader. An unknown name gives none, which is distinct
// from an empty vector for an empty range.
std::optional<std::vector<PropertyCell>> PagedEdgeReader::edge_properties(std::string_view name,
                                                                          uint64_t start,
                                                                          uint64_t end) const {
  const EdgeSectionEntry* stream = property_stream(name, start, end);
  if (stream == nullptr) return std::nullopt;
  const bool pages =
      stream->codec == kPropertyCodecPages || stream->codec == kPropertyCodecPagesZstd;
  if (pages && page_verified_) return read_property_pages(*stream, start, end);
  // The Arrow IPC forms cannot be read page by page, and a table without page checksums
  // cannot have its pages verified: both are read from the whole image.
  std::optional<std::vector<PropertyCell>> column =
      in_path(path_, [&] { return load_full()->property_column(name); });
  if (!column) return std::nullopt;
  // Protects the iterator arithmetic below: with fewer than `end` cells, begin() + end would lie
  // beyond the column.
  if (column->size() < end) {
    throw corrupted(fmt::format("property stream '{}' rows {} != edge_count {}", name,
                                column->size(), footer_.edge_count));
  }
  return std::vector<PropertyCell>(column->begin() + static_cast<ptrdiff_t>(start),
                                   column->begin() + static_cast<ptrdiff_t>(end));
}

// Shares the range check of edge_properties, so a bad range throws here too instead of returning
// none. For an empty range the result has no cells but still a non-null, empty `pages`, and
// nothing is read.
std::optional<PropertyCellViews> PagedEdgeReader::edge_property_views(std::string_view name,
                                                                      uint64_t start,
                                                                      uint64_t end) const {
  const EdgeSectionEntry* stream = property_stream(name, start, end);
  if (stream == nullptr || !page_verified_ ||
      (stream->codec != kPropertyCodecPages && stream->codec != kPropertyCodecPagesZstd)) {
    return std::nullopt;
  }
  PropertyCellViews out;
  auto pages = std::make_shared<std::vector<std::shared_ptr<const CheckedPropertyPage>>>();
  if (start < end) {
    const std::shared_ptr<const PropertyPageDirectory> directory = property_directory(*stream);
    out.cells.reserve(end - start);
    const bool compressed = stream->codec == kPropertyCodecPagesZstd;
    // As read_property_pages: the first page overlapping [start, end) is the last one starting
    // at or before `start`.
    const std::vector<PropertyPageEntry>& entries = directory->entries;
    auto page_it = std::upper_bound(
        entries.begin(), entries.end(), start,
        [](uint64_t row, const PropertyPageEntry& page) { return row < page.first_row; });
    // With pages starting at rows 0, 100 and 200 and start = 150, upper_bound lands on the page at
    // 200 and this step goes back to the one at 100. The test keeps the iterator from moving
    // before the first entry.
    if (page_it != entries.begin()) --page_it;
    for (; page_it != entries.end() && page_it->first_row < end; ++page_it) {
      const PropertyPageEntry& page = *page_it;
      // Cannot wrap, because property_directory has already checked this sum for each entry.
      const uint64_t page_row_end = page.first_row + page.row_count;
      if (!(start < page_row_end)) continue;
      std::shared_ptr<const CheckedPropertyPage> checked =
          checked_property_page(*stream, page, compressed);
      // Clamped to the page's rows, as CheckedPropertyPage::rows clamps them.
      const uint64_t to =
          std::min<uint64_t>(std::min(end, page_row_end) - page.first_row, checked->row_count());
      // For rows [150, 230) and pages of 100 rows starting at 100 and 200, the first page gives
      // cells 50 to 99 and the second cells 0 to 29, together the 80 requested.
      const uint64_t from =
          std::min<uint64_t>(std::max(start, page.first_row) - page.first_row, to);
      for (uint64_t r = from; r < to; ++r) out.cells.push_back(checked->cell(r));
      // Moves only the pointer. The page object stays where it is, so the views just pushed remain
      // valid for as long as `pages` holds it.
      pages->push_back(std::move(checked));
    }
    // The clamping above can silently shorten a page's share, so the total is what proves that no
    // requested row was left out.
    if (out.cells.size() != end - start) {
      throw corrupted("property pages did not cover the requested row range");
    }
  }
  out.pages = std::move(pages);
  return out;
}

// Looks the stream up by its section offset and, on a miss, reads in two steps: the fixed-size
// header tells where the directory ends, then header and entries are read together. The result is
// published only after its checks pass, so a failed read leaves nothing behind and can be tried
// again.
std::shared_ptr<const PropertyPageDirectory> PagedEdgeReader::property_directory(
    const EdgeSectionEntry& entry) const {
  {
    std::lock_guard lock(property_directories_mutex_);
    for (const auto& [offset, directory] : property_directories_) {
      if (offset == entry.offset) return directory;
    }
  }
  // Read without the lock: two racing first reads each parse the directory, the later one
  // keeps its copy; both describe the same immutable bytes.
  const Bytes header = read_section_pages(entry, 0, kPropertyPageHeaderSize);
  const PropertyPageDirectory head = in_path(path_, [&] {
    return PropertyPageDirectory::parse(bytes_view(header), header->size(), entry.length);
  });
  const Bytes directory_bytes = read_section_pages(entry, 0, head.directory_end);
  auto directory = std::make_shared<PropertyPageDirectory>(in_path(path_, [&] {
    return PropertyPageDirectory::read_entries(bytes_view(directory_bytes), directory_bytes->size(),
                                               entry.length);
  }));
  // Ties the stream to the table: property_stream admits rows up to edge_count, so the directory
  // must describe exactly that many.
  if (directory->row_count != footer_.edge_count) {
    throw corrupted(fmt::format("property stream '{}' rows {} != edge_count {}", entry.name,
                                directory->row_count, footer_.edge_count));
  }
  // Every entry's row end is checked once here, so that a read may go straight to its pages.
  for (const PropertyPageEntry& page : directory->entries) {
    if (!core::checked_add(page.first_row, page.row_count)) {
      throw corrupted("property page row end exceeds u64");
    }
  }
  std::lock_guard lock(property_directories_mutex_);
  // A directory stored by another thread in the meantime is returned in place of this one, which
  // keeps at most one entry per section offset.
  for (auto& [offset, kept] : property_directories_) {
    if (offset == entry.offset) return kept;
  }
  property_directories_.emplace_back(entry.offset, directory);
  return directory;
}

// Looks in the page cache, if there is one, before reading, and shares the checked page with its
// callers by pointer. `compressed` must match the codec of the stream `entry`.
std::shared_ptr<const CheckedPropertyPage> PagedEdgeReader::checked_property_page(
    const EdgeSectionEntry& entry, const PropertyPageEntry& page, bool compressed) const {
  const auto page_byte_end = core::checked_add(page.payload_offset, page.encoded_len);
  if (!page_byte_end) throw corrupted("property page byte end exceeds u64");
  // The section offset plus an offset inside the section: both were checked against the
  // object's size when the footer and the directory were read.
  const DecodedPageKey key{object_id_, entry.offset + page.payload_offset, kCheckedPropertyPage};
  // The cast is valid because of the key's form: whatever is stored under kCheckedPropertyPage has
  // to be a CheckedPropertyPage, as the keep_page call below does.
  if (pages_) {
    if (auto hit = cached_page(key))
      return std::static_pointer_cast<const CheckedPropertyPage>(hit);
  }
  const Bytes stored = read_section_pages(entry, page.payload_offset, *page_byte_end);
  auto checked = std::make_shared<const CheckedPropertyPage>(in_path(
      path_, [&] { return CheckedPropertyPage::check(bytes_view(stored), page, compressed); }));
  // Reached only when the check above did not throw, so a page that fails it is not cached.
  if (pages_) keep_page(key, checked, checked->memory_bytes());
  return checked;
}

// Unlike edge_property_views, this returns cells that do not depend on the pages staying alive.
// The caller must have validated the range and the codec, as edge_properties does.
std::vector<PropertyCell> PagedEdgeReader::read_property_pages(const EdgeSectionEntry& entry,
                                                               uint64_t start, uint64_t end) const {
  std::vector<PropertyCell> out;
  // Returns before the directory is fetched, so an empty range costs no read.
  if (start == end) return out;
  const std::shared_ptr<const PropertyPageDirectory> directory = property_directory(entry);
  out.reserve(end - start);
  const bool compressed = entry.codec == kPropertyCodecPagesZstd;
  // The pages cover the rows contiguously from row 0 (read_entries checks it): the first page
  // that overlaps [start, end) is the last one starting at or before `start`.
  const std::vector<PropertyPageEntry>& entries = directory->entries;
  auto page_it = std::upper_bound(
      entries.begin(), entries.end(), start,
      [](uint64_t row, const PropertyPageEntry& page) { return row < page.first_row; });
  if (page_it != entries.begin()) --page_it;
  for (; page_it != entries.end() && page_it->first_row < end; ++page_it) {
    const PropertyPageEntry& page = *page_it;
    const uint64_t page_row_end = page.first_row + page.row_count;
    // A page that ends at or before `start` has nothing to give; without this test `from` below
    // could be larger than `to`.
    if (!(start < page_row_end)) continue;
    const uint64_t from = std::max(start, page.first_row) - page.first_row;
    const uint64_t to = std::min(end, page_row_end) - page.first_row;
    std::vector<PropertyCell> rows = checked_property_page(entry, page, compressed)->rows(from, to);
    for (PropertyCell& cell : rows) out.push_back(std::move(cell));
  }
  // Detects pages that returned fewer rows than their directory entries promise, instead of
  // handing back a shifted or short result.
  if (out.size() != end - start) {
    throw corrupted("property pages did not cover the requested row range");
  }
  return out;
}

}  // namespace zelkra::storage::sst::edges
