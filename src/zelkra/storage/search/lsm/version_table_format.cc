/*
 * Writes and checks the byte form of a search version table: a header, fixed-size records sorted
 * by node id and grouped into pages, then a sparse directory with one entry per page. A reader
 * parses the header, decodes the directory against it, finds the page that may hold an id, gets
 * that page's byte range, and checks the page before looking up a record. Each level is checked
 * against the one above it, so the header's totals must match the directory and a directory entry
 * must match its page. Failed checks throw an invariant error. The code does no I/O and keeps no
 * state between calls.
 */
#include "zelkra/storage/search/lsm/version_table_format.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::search {
namespace {

using core::NodeId;
using core::StorageError;

// Being noreturn, it lets the checks below read as plain guards: the code after a failed condition
// is never reached.
[[noreturn]] void version_fail(const char* message) { throw StorageError::invariant(message); }

// These readers use memcpy because a field can sit at an address that is not aligned for its type.
// They take the host's byte order, as vt_put does, and check no bounds, so the caller must have
// checked the size.
uint64_t vt_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t vt_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t vt_u16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
NodeId vt_node(const char* p) {
  NodeId id;
  std::memcpy(id.bytes.data(), p, 16);
  return id;
}
// Copies the first `width` bytes of v, which on a little-endian host are its low bytes. A value
// too large for the width is cut without an error.
void vt_put(char* p, uint64_t v, size_t width) { std::memcpy(p, &v, width); }
bool all_zero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

// CRC-32 of the 160 header bytes with the four CRC bytes taken as zero.
uint32_t header_crc(std::string_view header) {
  static constexpr char kZero[4] = {0, 0, 0, 0};
  uint32_t crc = core::crc32(header.substr(0, 144));
  crc = core::crc32_update(crc, std::string_view(kZero, 4));
  return core::crc32_update(crc, header.substr(148));
}

// a × b + c in u64, or none on overflow.
std::optional<uint64_t> mul_add(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t product;
  uint64_t sum;
  // The || stops at a product that overflows, so `sum` is only computed from a valid product.
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return std::nullopt;
  }
  return sum;
}

}  // namespace

namespace search_delta {

// A record takes 48 bytes: node id 16, LSN 8, fingerprint 8, ordinal 8, operation 1 and 7
// reserved. The buffer starts zeroed because check_version_page refuses a record whose reserved
// bytes are set.
void append_version_record(std::string& out, const SearchVersionRecord& record) {
  char b[kVersionRecordBytes] = {};
  std::memcpy(b, record.node_id.bytes.data(), 16);
  vt_put(b + 16, record.lsn, 8);
  vt_put(b + 24, record.payload_fingerprint, 8);
  const bool live = record.is_live();
  // A suppress record gets the sentinel whatever ordinal the caller left in it. A live record must
  // not use that value as its ordinal, since the page check would refuse it.
  vt_put(b + 32, live ? record.payload_ordinal : kSuppressOrdinal, 8);
  b[40] = static_cast<char>(live ? SearchVersionOp::Live : SearchVersionOp::Suppress);
  out.append(b, sizeof b);
}

// Fills 72 of the 80 bytes and leaves the last 8 zero, as decode_directory demands. The statistics
// are written as given; the caller must add entries in page order with counts that match the
// pages.
void append_directory_entry(std::string& out, const SearchVersionDirectoryEntry& e) {
  char b[kVersionEntryBytes] = {};
  std::memcpy(b, e.first_node_id.bytes.data(), 16);
  std::memcpy(b + 16, e.last_node_id.bytes.data(), 16);
  vt_put(b + 32, e.first_record, 8);
  vt_put(b + 40, e.record_count, 4);
  vt_put(b + 44, e.live_count, 4);
  vt_put(b + 48, e.suppress_count, 4);
  vt_put(b + 52, e.page_crc, 4);
  vt_put(b + 56, e.min_lsn, 8);
  vt_put(b + 64, e.max_lsn, 8);
  out.append(b, sizeof b);
}

// The gaps at 20, 52 and 148 keep the zeros the string was created with, and the parser insists on
// them. The values in `h` are not checked here.
std::string encode_version_table_header(const SearchVersionTableHeader& h) {
  std::string out(kVersionHeaderBytes, '\0');
  char* b = out.data();
  std::memcpy(b, kVersionTableMagic.data(), 8);
  vt_put(b + 8, kVersionTableFormat, 2);
  vt_put(b + 10, kVersionHeaderBytes, 2);
  vt_put(b + 12, kVersionRecordBytes, 2);
  vt_put(b + 14, kVersionEntryBytes, 2);
  vt_put(b + 16, kVersionRecordsPerPage, 4);
  vt_put(b + 24, h.record_count, 8);
  vt_put(b + 32, h.live_count, 8);
  vt_put(b + 40, h.suppress_count, 8);
  vt_put(b + 48, h.page_count, 4);
  // The offset of the first record, which is always directly after the header in this format.
  vt_put(b + 56, kVersionHeaderBytes, 8);
  vt_put(b + 64, h.directory_offset, 8);
  vt_put(b + 72, h.directory_length, 8);
  vt_put(b + 80, h.min_lsn, 8);
  vt_put(b + 88, h.max_lsn, 8);
  std::memcpy(b + 96, h.first_node_id.bytes.data(), 16);
  std::memcpy(b + 112, h.last_node_id.bytes.data(), 16);
  vt_put(b + 128, h.content_checksum, 8);
  vt_put(b + 136, h.directory_digest, 8);
  // Has to come last, since the checksum covers every other byte of the header.
  vt_put(b + 144, header_crc(out), 4);
  return out;
}

// Checks that a reference is consistent in itself, without reading the table, and returns the
// offset just past the table in its containing object. The length follows from the record count: 3
// records on one page need 160 + 3 × 48 + 80 = 384 bytes, and any other table_length is refused.
uint64_t check_table_reference(const SearchVersionTableRef& r) {
  uint64_t counted;
  if (r.record_count < 1 || r.page_count < 1 || r.first_node_id > r.last_node_id || r.min_lsn < 1 ||
      r.min_lsn > r.max_lsn || r.content_checksum == 0 ||
      __builtin_add_overflow(r.live_count, r.suppress_count, &counted) ||
      counted != r.record_count) {
    version_fail("search version table reference has inconsistent statistics");
  }
  // Guards the rounding up in the page count below, where adding a page size less one could
  // otherwise wrap.
  if (r.record_count > ~uint64_t{0} - (kVersionRecordsPerPage - 1)) {
    version_fail("search version page count overflows");
  }
  if (r.record_count > kVersionMaxRecords) {
    version_fail("search version table exceeds the bounded sparse directory");
  }
  // Rounds up, so one record more than a full page already needs a second page.
  const uint64_t pages = (r.record_count + kVersionRecordsPerPage - 1) / kVersionRecordsPerPage;
  if (r.page_count != pages)
    version_fail("search version table reference has inconsistent page count");
  const auto records_end = mul_add(r.record_count, kVersionRecordBytes, kVersionHeaderBytes);
  // records_end is empty whether the product or the added header overflowed. Repeating the product
  // alone tells the two apart, so each gets its own message.
  if (!mul_add(r.record_count, kVersionRecordBytes, 0)) {
    version_fail("search version record bytes overflow");
  }
  const auto length = records_end ? mul_add(pages, kVersionEntryBytes, *records_end) : std::nullopt;
  if (!length) version_fail("search version table length overflows");
  if (r.table_length != *length) {
    version_fail("search version table reference has inconsistent byte length");
  }
  uint64_t end;
  if (__builtin_add_overflow(r.table_offset, r.table_length, &end)) {
    version_fail("search version table object range overflows u64");
  }
  return end;
}

// The directory is the last part of the table, so its end is the table's length. The result is
// only as good as the header; check_table_reference does the checking.
SearchVersionTableRef reference_from_header(const SearchVersionTableHeader& h,
                                            uint64_t table_offset) {
  SearchVersionTableRef r;
  r.table_offset = table_offset;
  if (__builtin_add_overflow(h.directory_offset, h.directory_length, &r.table_length)) {
    version_fail("search version table length overflows");
  }
  r.record_count = h.record_count;
  r.live_count = h.live_count;
  r.suppress_count = h.suppress_count;
  r.page_count = h.page_count;
  r.first_node_id = h.first_node_id;
  r.last_node_id = h.last_node_id;
  r.min_lsn = h.min_lsn;
  r.max_lsn = h.max_lsn;
  r.content_checksum = h.content_checksum;
  return r;
}

// The size is checked first because the reads below use fixed offsets, and the checksum before the
// fields, so damage is reported as such and not as an unsupported format. The reserved gaps must
// be zero.
SearchVersionTableHeader parse_version_table_header(std::string_view bytes) {
  if (bytes.size() != kVersionHeaderBytes || bytes.substr(0, 8) != kVersionTableMagic) {
    version_fail("search version table header magic/length mismatch");
  }
  const char* b = bytes.data();
  if (header_crc(bytes) != vt_u32(b + 144)) {
    version_fail("search version table header checksum mismatch");
  }
  if (vt_u16(b + 8) != kVersionTableFormat || vt_u16(b + 10) != kVersionHeaderBytes ||
      vt_u16(b + 12) != kVersionRecordBytes || vt_u16(b + 14) != kVersionEntryBytes ||
      vt_u32(b + 16) != kVersionRecordsPerPage || !all_zero(b + 20, 4) || !all_zero(b + 52, 4) ||
      !all_zero(b + 148, 12) || vt_u64(b + 56) != kVersionHeaderBytes) {
    version_fail("search version table header format is unsupported");
  }
  SearchVersionTableHeader h;
  h.record_count = vt_u64(b + 24);
  h.live_count = vt_u64(b + 32);
  h.suppress_count = vt_u64(b + 40);
  h.page_count = vt_u32(b + 48);
  h.directory_offset = vt_u64(b + 64);
  h.directory_length = vt_u64(b + 72);
  h.min_lsn = vt_u64(b + 80);
  h.max_lsn = vt_u64(b + 88);
  h.first_node_id = vt_node(b + 96);
  h.last_node_id = vt_node(b + 112);
  h.content_checksum = vt_u64(b + 128);
  h.directory_digest = vt_u64(b + 136);
  // The header does not know where its table lies, so offset 0 is used and only the table's own
  // numbers are tested; the returned end is not needed.
  check_table_reference(reference_from_header(h, 0));
  if (h.directory_length > kVersionDirectoryMaxBytes || h.directory_digest == 0) {
    version_fail("search version table header bounds are inconsistent");
  }
  uint64_t record_bytes;
  if (__builtin_mul_overflow(h.record_count, kVersionRecordBytes, &record_bytes)) {
    version_fail("search version table records overflow object offsets");
  }
  uint64_t directory_offset;
  if (__builtin_add_overflow(record_bytes, kVersionHeaderBytes, &directory_offset)) {
    version_fail("search version table directory offset overflows");
  }
  // The reference check saw only the sum of directory offset and length. An offset 80 too high
  // with a length 80 too low would give the same sum, so the offset is compared by itself. With
  // both the sum and the offset fixed, the length is fixed too.
  if (h.directory_offset != directory_offset) {
    version_fail("search version table header bounds are inconsistent");
  }
  return h;
}

// Returns the entries only if together they cover the table's records without gap or overlap.
// Running totals are kept across the loop and compared with the header at the end, so `h` should
// come from parse_version_table_header.
std::vector<SearchVersionDirectoryEntry> decode_directory(std::string_view bytes,
                                                          const SearchVersionTableHeader& h) {
  if (bytes.size() % kVersionEntryBytes != 0 || bytes.size() / kVersionEntryBytes != h.page_count) {
    version_fail("search version directory entry count is inconsistent");
  }
  const size_t count = bytes.size() / kVersionEntryBytes;
  std::vector<SearchVersionDirectoryEntry> entries;
  entries.reserve(count);
  uint64_t records = 0, live = 0, suppress = 0;
  // Opposite extremes, so the first entry replaces both.
  uint64_t min_lsn = ~uint64_t{0}, max_lsn = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* b = bytes.data() + i * kVersionEntryBytes;
    if (!all_zero(b + 72, 8)) version_fail("search version directory entry is malformed");
    SearchVersionDirectoryEntry e;
    e.first_node_id = vt_node(b);
    e.last_node_id = vt_node(b + 16);
    e.first_record = vt_u64(b + 32);
    e.record_count = vt_u32(b + 40);
    e.live_count = vt_u32(b + 44);
    e.suppress_count = vt_u32(b + 48);
    e.page_crc = vt_u32(b + 52);
    e.min_lsn = vt_u64(b + 56);
    e.max_lsn = vt_u64(b + 64);
    uint32_t counted;
    // first_record must equal the records counted so far: after pages of 4 and 2 records the next
    // one has to start at 6. The last id of a page must be strictly below the first id of the
    // following page, so an id can lie in one page at most. entries.back() is the previous entry
    // here, as the current one is added only after its checks.
    if (e.record_count < 1 || e.record_count > kVersionRecordsPerPage ||
        e.first_record != records || e.first_node_id > e.last_node_id || e.min_lsn == 0 ||
        e.max_lsn < e.min_lsn || __builtin_add_overflow(e.live_count, e.suppress_count, &counted) ||
        counted != e.record_count || (i > 0 && !(entries.back().last_node_id < e.first_node_id))) {
      version_fail("search version directory is not a valid ordered partition");
    }
    if (__builtin_add_overflow(records, e.record_count, &records)) {
      version_fail("search version directory count overflows");
    }
    if (__builtin_add_overflow(live, e.live_count, &live)) {
      version_fail("search version directory live count overflows");
    }
    if (__builtin_add_overflow(suppress, e.suppress_count, &suppress)) {
      version_fail("search version directory suppress count overflows");
    }
    min_lsn = std::min(min_lsn, e.min_lsn);
    max_lsn = std::max(max_lsn, e.max_lsn);
    entries.push_back(e);
  }
  // The emptiness test stands first because front() and back() below need at least one entry.
  if (entries.empty() || records != h.record_count || live != h.live_count ||
      suppress != h.suppress_count || min_lsn != h.min_lsn || max_lsn != h.max_lsn ||
      entries.front().first_node_id != h.first_node_id ||
      entries.back().last_node_id != h.last_node_id) {
    version_fail("search version directory disagrees with header statistics");
  }
  return entries;
}

// Expects entries in the order decode_directory guarantees. The binary search gives the first page
// whose last id is not below `id`, the only one that can hold it. With pages covering 1 to 5 and 9
// to 12, id 10 gives index 1, while id 7 also lands on the second page but lies before its first
// id, so the result is none. A hit means the page may contain the id, not that it does.
std::optional<size_t> find_directory_entry(std::span<const SearchVersionDirectoryEntry> entries,
                                           const NodeId& id) {
  const auto it = std::partition_point(entries.begin(), entries.end(),
                                       [&](const auto& e) { return e.last_node_id < id; });
  if (it == entries.end() || id < it->first_node_id) return std::nullopt;
  return static_cast<size_t>(it - entries.begin());
}

// Turns a position inside the table into a half-open byte range of the containing object. With the
// table at 1000, first_record 2 and 3 records, the page starts at 160 + 2 × 48 = 256 in the table
// and ends at 400, which gives 1256 to 1400. Each addition is checked, since a wrapped offset
// could pass the final comparison.
ByteRange check_page_range(uint64_t table_offset, uint64_t table_length, uint64_t first_record,
                           uint32_t record_count) {
  uint64_t offset, start, end, table_end, abs_start, abs_end;
  if (__builtin_mul_overflow(first_record, kVersionRecordBytes, &offset)) {
    version_fail("search version page offset overflows");
  }
  if (__builtin_add_overflow(offset, kVersionHeaderBytes, &start)) {
    version_fail("search version page start overflows");
  }
  // The count is widened first, so the product is computed in 64 bits.
  if (__builtin_add_overflow(start, uint64_t{record_count} * kVersionRecordBytes, &end)) {
    version_fail("search version page end overflows");
  }
  if (__builtin_add_overflow(table_offset, table_length, &table_end)) {
    version_fail("search version table end overflows");
  }
  if (__builtin_add_overflow(table_offset, start, &abs_start)) {
    version_fail("search version absolute page start overflows");
  }
  if (__builtin_add_overflow(table_offset, end, &abs_end)) {
    version_fail("search version absolute page end overflows");
  }
  // A record count of zero makes start and end equal and is refused here as well.
  if (!(abs_start < abs_end) || abs_end > table_end) {
    version_fail("search version page range leaves the containing table");
  }
  return {abs_start, abs_end};
}

// Has to run before read_checked_record or find_checked_record, which rely on what it establishes:
// whole records, known operation tags and strictly rising node ids. Length and checksum come
// first, so the later messages concern bytes that match the checksum yet break a rule.
void check_version_page(std::string_view bytes, const SearchVersionDirectoryEntry& entry) {
  if (bytes.size() != uint64_t{entry.record_count} * kVersionRecordBytes ||
      core::crc32(bytes) != entry.page_crc) {
    version_fail("search version page length/checksum mismatch");
  }
  // An entry with zero records gets past the length test; stopping here keeps `count - 1` below
  // from wrapping.
  if (bytes.empty()) version_fail("search version page disagrees with its sparse directory entry");
  const size_t count = bytes.size() / kVersionRecordBytes;
  uint64_t live = 0, suppress = 0;
  uint64_t min_lsn = ~uint64_t{0}, max_lsn = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* b = bytes.data() + i * kVersionRecordBytes;
    // Byte 40 is the operation, bytes 41 to 47 are reserved.
    const uint64_t tail = vt_u64(b + 40);
    // Read as one little-endian word, the operation is the lowest byte, so shifting it out leaves
    // just the seven reserved bytes.
    if ((tail >> 8) != 0) version_fail("search version record reserved bytes are non-zero");
    const uint64_t ordinal = vt_u64(b + 32);
    const auto tag = static_cast<uint8_t>(tail);
    // Operation and ordinal must agree: the sentinel belongs to suppress records and to no live
    // one.
    if (tag == static_cast<uint8_t>(SearchVersionOp::Live)) {
      if (ordinal == kSuppressOrdinal) {
        version_fail("search version live record uses suppress sentinel");
      }
      ++live;
    } else if (tag == static_cast<uint8_t>(SearchVersionOp::Suppress)) {
      if (ordinal != kSuppressOrdinal) {
        version_fail("search version suppress record has a payload ordinal");
      }
      ++suppress;
    } else {
      // Built here because version_fail takes only a fixed text and this message includes the tag.
      throw StorageError::invariant(
          fmt::format("search version record has unknown operation tag {}", tag));
    }
    const uint64_t lsn = vt_u64(b + 16);
    if (lsn == 0) version_fail("search version record uses reserved LSN zero");
    // Strictly rising, so a repeated id within a page is refused too, and the binary search can
    // find one match at most.
    if (i > 0 && !(vt_node(b - kVersionRecordBytes) < vt_node(b))) {
      version_fail("search version page records are not strictly sorted");
    }
    min_lsn = std::min(min_lsn, lsn);
    max_lsn = std::max(max_lsn, lsn);
  }
  const char* last = bytes.data() + (count - 1) * kVersionRecordBytes;
  if (vt_node(bytes.data()) != entry.first_node_id || vt_node(last) != entry.last_node_id ||
      live != entry.live_count || suppress != entry.suppress_count || min_lsn != entry.min_lsn ||
      max_lsn != entry.max_lsn) {
    version_fail("search version page disagrees with its sparse directory entry");
  }
}

// Does no checks of its own: the index must be below the page's record count, and the cast to
// SearchVersionOp gives a known operation only because check_version_page has verified the tag.
SearchVersionRecord read_checked_record(std::string_view page, size_t index) {
  const char* b = page.data() + index * kVersionRecordBytes;
  SearchVersionRecord r;
  r.node_id = vt_node(b);
  r.lsn = vt_u64(b + 16);
  r.payload_fingerprint = vt_u64(b + 24);
  r.payload_ordinal = vt_u64(b + 32);
  r.op = static_cast<SearchVersionOp>(static_cast<uint8_t>(b[40]));
  return r;
}

// A lower-bound search: records before `lo` are below `id`, and those from `hi` on are not. With
// ids 2, 5 and 9, a search for 5 ends at index 1 and matches, while 6 ends at index 2, where 9
// differs, so nothing is returned.
std::optional<SearchVersionRecord> find_checked_record(std::string_view page, const NodeId& id) {
  size_t lo = 0, hi = page.size() / kVersionRecordBytes;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (vt_node(page.data() + mid * kVersionRecordBytes) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // An id above every record leaves `lo` at the record count; the size test then prevents a read
  // past the end, also for an empty page.
  if (lo * kVersionRecordBytes < page.size() &&
      vt_node(page.data() + lo * kVersionRecordBytes) == id) {
    return read_checked_record(page, lo);
  }
  return std::nullopt;
}

// Decodes the whole page after a single check. To look up one id, find_checked_record on a checked
// page avoids building this vector.
std::vector<SearchVersionRecord> decode_version_page(std::string_view bytes,
                                                     const SearchVersionDirectoryEntry& entry) {
  check_version_page(bytes, entry);
  std::vector<SearchVersionRecord> records;
  records.reserve(bytes.size() / kVersionRecordBytes);
  for (size_t i = 0; i < bytes.size() / kVersionRecordBytes; ++i) {
    records.push_back(read_checked_record(bytes, i));
  }
  return records;
}

// Gives the 16 id bytes as decimal numbers in list form, so an id ending in 7 after zeros reads
// "[0, 0, ..., 7]" with all its bytes written out.
std::string node_id_byte_list(const NodeId& id) {
  return fmt::format("[{}]", fmt::join(id.bytes, ", "));
}

}  // namespace search_delta
}  // namespace zelkra::storage::search
