/*
 * Turns paged-index headers and pages into bytes and back, and computes the byte ranges at which a
 * reader finds them. A reader parses the header first, since its version and kind decide how
 * checksums are computed and how leaf entries are laid out; then it locates a page, verifies it
 * and decodes it. Pages can be decoded into a vector of entries, or walked once into a compact
 * form that keeps entry offsets for binary search. Writing produces version 2 only, while parsing
 * and decoding also accept version 1. Malformed input and overflowing offsets are reported by
 * throwing.
 */
#include "zelkra/storage/index/paged_index_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/index_bytes.h"

namespace zelkra::storage {

namespace {

// Integers are copied between memory and page bytes without swapping, so a big-endian host would
// read and write every field reversed.
static_assert(std::endian::native == std::endian::little, "paged indexes are read in place");

using core::StorageError;

using index_bytes::fail;

// The loaders copy instead of casting because keys of varying length leave the fields after them
// at unaligned addresses.
uint16_t load_u16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
using index_bytes::load_u32;
uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Returns true on overflow, when out holds the wrapped sum and must not be used. The inputs are
// taken by value, so out may be the same variable as a or b.
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

// CRC-32 of the page without its CRC field (version 2) or of its body (version 1).
uint32_t page_crc(std::string_view page, bool version2) {
  // Bytes 12..16 hold the CRC itself. Leaving them out lets encode and relink compute the sum over
  // the finished page and then store it there.
  const uint32_t body_crc_start = version2 ? core::crc32(page.substr(0, 12)) : core::crc32({});
  return core::crc32_update(body_crc_start, page.substr(kPagedIndexPageHeaderSize));
}

uint32_t header_crc(std::string_view header) {
  // Chains bytes 0..44 and 48..64 around the CRC field at 44. The fixed lengths let parse pass a
  // string that goes on past the header.
  return core::crc32_update(core::crc32(header.substr(0, 44)), header.substr(48, 16));
}

// Sequential reads over a page's entries; each error names the width that ran out.
class EntryCursor {
 public:
  explicit EntryCursor(std::string_view page) : page_(page) {}
  uint16_t u16() {
    need(2, "truncated paged-index u16");
    return load_u16(take(2));
  }
  uint32_t u32() {
    need(4, "truncated paged-index u32");
    return load_u32(take(4));
  }
  uint64_t u64() {
    need(8, "truncated paged-index u64");
    return load_u64(take(8));
  }
  std::string_view bytes(size_t n) {
    need(n, "truncated paged-index page");
    return {take(n), n};
  }
  size_t position() const { return pos_; }

 private:
  void need(size_t n, const char* message) {
    // Compares with what is left rather than testing pos_ + n, which could overflow. Since take
    // follows only after this check, pos_ stays within a page that holds at least its header.
    if (page_.size() - pos_ < n) fail(message);
  }
  const char* take(size_t n) {
    const char* p = page_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::string_view page_;
  // Entries start right after the page header.
  size_t pos_ = kPagedIndexPageHeaderSize;
};

uint32_t entry_count_of(std::string_view page) { return paged_index::read_u32_at(page, 4); }

}  // namespace

std::string_view paged_index_kind_name(PagedIndexKind kind) {
  switch (kind) {
    case PagedIndexKind::Unique:
      return "Unique";
    case PagedIndexKind::Equality:
      return "Equality";
    case PagedIndexKind::NodeLocator:
      return "NodeLocator";
    case PagedIndexKind::EdgePoint:
      return "EdgePoint";
    case PagedIndexKind::NodeRecord:
      return "NodeRecord";
    case PagedIndexKind::LabelMembership:
      return "LabelMembership";
  }
  // Reached only for a value outside the enumerators; parse refuses such a byte before casting it.
  return "Unknown";
}

// Selects the leaf entry layout for both decoders below, so changing the answer for a kind changes
// how its stored pages are read.
bool paged_index_kind_has_external_values(PagedIndexKind kind) {
  return kind == PagedIndexKind::Equality || kind == PagedIndexKind::EdgePoint ||
         kind == PagedIndexKind::NodeRecord;
}

// Checks run from the outside in: length, magic, checksum (version 2 only), then the fields. Only
// the first 64 bytes are read, so the whole object may be passed.
PagedIndexHeader PagedIndexHeader::parse(std::string_view bytes, PagedIndexKind expected) {
  if (bytes.size() < kPagedIndexHeaderSize) fail("invalid paged-index header");
  const std::string_view magic = bytes.substr(0, 8);
  if (magic != kPagedIndexMagicV1 && magic != kPagedIndexMagicV2) {
    fail("invalid paged-index header");
  }
  const bool version2 = magic == kPagedIndexMagicV2;
  if (version2 && header_crc(bytes) != load_u32(bytes.data() + 44)) {
    fail("paged-index header checksum mismatch");
  }
  const uint8_t kind_byte = static_cast<uint8_t>(bytes[8]);
  if (kind_byte < 1 || kind_byte > 6)
    fail(fmt::format("paged index has unknown kind {}", kind_byte));
  const auto kind = static_cast<PagedIndexKind>(kind_byte);
  if (kind != expected) {
    fail(fmt::format("paged-index kind mismatch: expected {}, got {}",
                     paged_index_kind_name(expected), paged_index_kind_name(kind)));
  }
  const uint32_t page_size = load_u32(bytes.data() + 12);
  if (page_size != kPagedIndexPageSize) {
    fail(fmt::format("unsupported paged-index page size {}", page_size));
  }
  PagedIndexHeader header;
  header.kind = kind;
  header.version2 = version2;
  header.root_page = load_u32(bytes.data() + 16);
  header.page_count = load_u32(bytes.data() + 20);
  header.leaf_count = load_u32(bytes.data() + 24);
  header.entry_count = load_u64(bytes.data() + 28);
  header.value_region_offset = load_u64(bytes.data() + 36);
  // Widened before multiplying, because 2^20 pages of 4096 bytes already exceed 32 bits. One page
  // gives 4096 + 64 = 4160, and the stored offset must match exactly.
  const uint64_t region = uint64_t{header.page_count} * kPagedIndexPageSize + kPagedIndexHeaderSize;
  // The root test also refuses a page count of 0, as no root can lie below it.
  if (header.root_page >= header.page_count || header.leaf_count < 1 ||
      header.leaf_count > header.page_count || header.value_region_offset != region) {
    fail("invalid paged-index header bounds");
  }
  return header;
}

// page_region_length must include the 64-byte header, since parse compares the stored value with
// the header plus all pages.
std::array<char, kPagedIndexHeaderSize> PagedIndexHeader::encode(PagedIndexKind kind, uint32_t root,
                                                                 uint32_t page_count,
                                                                 uint32_t leaf_count,
                                                                 uint64_t entry_count,
                                                                 uint64_t page_region_length) {
  // Zeroed so that the bytes no field fills are fixed; the checksum covers them too.
  std::array<char, kPagedIndexHeaderSize> out{};
  std::memcpy(out.data(), kPagedIndexMagicV2.data(), 8);
  out[8] = static_cast<char>(kind);
  const uint32_t page_size = kPagedIndexPageSize;
  std::memcpy(out.data() + 12, &page_size, 4);
  std::memcpy(out.data() + 16, &root, 4);
  std::memcpy(out.data() + 20, &page_count, 4);
  std::memcpy(out.data() + 24, &leaf_count, 4);
  std::memcpy(out.data() + 28, &entry_count, 8);
  std::memcpy(out.data() + 36, &page_region_length, 8);
  // Computed last, once every field it covers is in place.
  const uint32_t crc = header_crc({out.data(), out.size()});
  std::memcpy(out.data() + 44, &crc, 4);
  return out;
}

// With base 4160, page 2 starts at 4160 + 64 + 2 x 4096 = 12416 and ends at 16512. The page number
// is not compared with the page count here.
ByteRange PagedIndexHeader::page_range(uint64_t base, uint32_t page) {
  uint64_t start = 0;
  if (add_overflows(base, kPagedIndexHeaderSize, start) ||
      add_overflows(start, uint64_t{page} * kPagedIndexPageSize, start)) {
    fail("paged-index page offset overflow");
  }
  uint64_t end = 0;
  if (add_overflows(start, kPagedIndexPageSize, end)) fail("paged-index page end overflow");
  return {start, end};
}

void PagedIndexPage::verify_checksum(std::string_view page, bool version2) {
  // The size comes first because the checksum below reads at fixed offsets.
  if (page.size() != kPagedIndexPageSize) fail("short paged-index page");
  if (page_crc(page, version2) != load_u32(page.data() + 12)) {
    fail("paged-index page checksum mismatch");
  }
}

// The keys are views into the page, so its buffer must outlive the entries. The page type byte is
// not examined: the caller must already know that this is a leaf.
std::vector<PagedIndexLeafEntry> PagedIndexPage::decode_leaf(std::string_view page,
                                                             PagedIndexKind kind, bool version2) {
  const uint32_t count = entry_count_of(page);
  const bool external = paged_index_kind_has_external_values(kind);
  EntryCursor cursor(page);
  std::vector<PagedIndexLeafEntry> entries;
  // The stored count is untrusted: reserve no more than the page can hold.
  entries.reserve(std::min<size_t>(count, kPagedIndexPageBodySize / 4));
  // A count larger than the real number of entries runs the cursor off the page and throws, unless
  // the remaining bytes happen to parse as entries.
  for (uint32_t i = 0; i < count; ++i) {
    PagedIndexLeafEntry entry;
    entry.key = cursor.bytes(cursor.u16());
    entry.external = external;
    if (external) {
      entry.value_offset = cursor.u64();
      entry.value_length = cursor.u32();
      // Version 1 entries lack this field. Using the wrong version would start the next key 4
      // bytes off.
      if (version2) entry.value_crc = cursor.u32();
    } else {
      entry.inline_value = cursor.bytes(cursor.u16());
    }
    entries.push_back(entry);
  }
  return entries;
}

std::vector<PagedIndexInternalEntry> PagedIndexPage::decode_internal(std::string_view page) {
  const uint32_t count = entry_count_of(page);
  EntryCursor cursor(page);
  std::vector<PagedIndexInternalEntry> entries;
  // An internal entry takes at least 6 bytes, an empty key's u16 length and a u32 child, so a
  // 4080-byte body bounds the reserve at 680.
  entries.reserve(std::min<size_t>(count, kPagedIndexPageBodySize / 6));
  for (uint32_t i = 0; i < count; ++i) {
    PagedIndexInternalEntry entry;
    entry.key = cursor.bytes(cursor.u16());
    entry.child = cursor.u32();
    entries.push_back(entry);
  }
  return entries;
}

// Walks the page once with the checked cursor and keeps only where each entry starts. Entries are
// then rebuilt on demand by the accessors, which do no bounds checks of their own.
PagedIndexCompactPage PagedIndexCompactPage::leaf(std::string_view page, PagedIndexKind kind,
                                                  bool version2) {
  if (page.size() != kPagedIndexPageSize) fail("short paged-index page");
  const uint32_t count = entry_count_of(page);
  PagedIndexCompactPage out;
  out.page_ = page;
  out.external_ = paged_index_kind_has_external_values(kind);
  out.version2_ = version2;
  EntryCursor cursor(page);
  // The stored count is untrusted: reserve no more than the page can hold.
  out.starts_.reserve(std::min<size_t>(count, kPagedIndexPageBodySize / 4));
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = cursor.position();
    // These reads discard their results; they matter for the bounds check and for moving to the
    // next entry.
    cursor.bytes(cursor.u16());
    if (out.external_) {
      cursor.u64();
      cursor.u32();
      if (version2) cursor.u32();
    } else {
      cursor.bytes(cursor.u16());
    }
    // Offsets lie inside a 4096-byte page, so they fit in 16 bits.
    out.starts_.push_back(static_cast<uint16_t>(start));
  }
  return out;
}

PagedIndexCompactPage PagedIndexCompactPage::internal(std::string_view page) {
  if (page.size() != kPagedIndexPageSize) fail("short paged-index page");
  const uint32_t count = entry_count_of(page);
  PagedIndexCompactPage out;
  out.page_ = page;
  EntryCursor cursor(page);
  out.starts_.reserve(std::min<size_t>(count, kPagedIndexPageBodySize / 6));
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = cursor.position();
    cursor.bytes(cursor.u16());
    cursor.u32();
    out.starts_.push_back(static_cast<uint16_t>(start));
  }
  return out;
}

// The walk at construction checked every field below against the page's end.
std::string_view PagedIndexCompactPage::key(size_t i) const noexcept {
  // i must be below the number of entries; it is not checked.
  const char* at = page_.data() + starts_[i];
  return {at + 2, load_u16(at)};
}

PagedIndexLeafEntry PagedIndexCompactPage::leaf_entry(size_t i) const noexcept {
  PagedIndexLeafEntry entry;
  entry.key = key(i);
  entry.external = external_;
  // The value fields follow the key directly, with the offset at 0, the length at 8 and the CRC at
  // 12, so they are found from the end of the key.
  const char* at = entry.key.data() + entry.key.size();
  if (external_) {
    entry.value_offset = load_u64(at);
    entry.value_length = load_u32(at + 8);
    if (version2_) entry.value_crc = load_u32(at + 12);
  } else {
    entry.inline_value = {at + 2, load_u16(at)};
  }
  return entry;
}

// Only meaningful on a page built by internal; in a leaf, the bytes after the key are value
// fields.
uint32_t PagedIndexCompactPage::child(size_t i) const noexcept {
  const std::string_view k = key(i);
  return load_u32(k.data() + k.size());
}

// Returns the first position in [from, to) whose key is not below wanted, or to if there is none.
// With keys a, c, e and wanted c, mid 1 sets to = 1, then mid 0 sets from = 1, and 1 is returned.
// Keys must ascend over the range, and they compare as unsigned bytes.
size_t PagedIndexCompactPage::lower_bound(std::string_view wanted, size_t from,
                                          size_t to) const noexcept {
  while (from < to) {
    const size_t mid = from + (to - from) / 2;
    if (key(mid).compare(wanted) < 0) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  return from;
}

// Equal neighbours pass, and a page with no entry or one entry counts as ascending.
bool PagedIndexCompactPage::keys_ascend() const noexcept {
  for (size_t i = 1; i < starts_.size(); ++i) {
    if (key(i).compare(key(i - 1)) < 0) return false;
  }
  return true;
}

// The body is padded with zeros to a full page, and the checksum covers the padding. It is stored
// last because it also covers the type, count and link.
std::string PagedIndexPage::encode(uint8_t page_type, uint32_t entry_count, uint32_t link,
                                   std::string_view body) {
  if (body.size() > kPagedIndexPageBodySize) fail("paged-index page overflow");
  std::string page(kPagedIndexPageSize, '\0');
  page[0] = static_cast<char>(page_type);
  std::memcpy(page.data() + 4, &entry_count, 4);
  std::memcpy(page.data() + 8, &link, 4);
  // An empty body may have no buffer at all; memcpy must never see a null source.
  if (!body.empty()) std::memcpy(page.data() + kPagedIndexPageHeaderSize, body.data(), body.size());
  paged_index::store_u32(page.data() + 12, page_crc(page, true));
  return page;
}

// Patches the link of a finished page in place. The link is part of the version 2 checksum, so the
// CRC must be renewed or verify_checksum would refuse the page. page must point at a full page.
void PagedIndexPage::relink(char* page, uint32_t link) {
  std::memcpy(page + 8, &link, 4);
  paged_index::store_u32(page + 12, page_crc({page, kPagedIndexPageSize}, true));
}

namespace paged_index {

// In version 1 the header is not checksummed, the page sum leaves out the count and link, and
// external entries carry no value CRC. Callers that need all three covered call this after
// parsing.
void require_integrity_envelope(bool version2) {
  if (!version2) {
    fail("paged-index V1 has no complete integrity envelope; use the authoritative fallback");
  }
}

ByteRange header_range(uint64_t base) {
  uint64_t end = 0;
  if (add_overflows(base, kPagedIndexHeaderSize, end)) fail("paged-index header offset overflow");
  return {base, end};
}

// The header stores the offset relative to the index's own start. An index at base 4160 with one
// page has its values at 4160 + 4160 = 8320.
uint64_t value_region_start(uint64_t base, const PagedIndexHeader& header) {
  uint64_t start = 0;
  if (add_overflows(base, header.value_region_offset, start)) {
    fail("paged-index values offset overflow");
  }
  return start;
}

// region_start is the absolute position from value_region_start, and value_offset counts from
// there. A read length of 0 gives an empty range.
ByteRange external_value_range(uint64_t region_start, uint64_t value_offset, uint64_t read_length) {
  uint64_t start = 0;
  if (add_overflows(region_start, value_offset, start)) {
    fail("paged-index external value offset overflow");
  }
  uint64_t end = 0;
  if (add_overflows(start, read_length, end)) fail("paged-index external value end overflow");
  return {start, end};
}

uint32_t read_u32_at(std::string_view bytes, size_t offset) {
  // The offset is compared first so that the subtraction cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < 4) fail("truncated paged-index u32");
  return load_u32(bytes.data() + offset);
}

std::string sst_object_key(uint32_t level, std::string_view name) {
  return fmt::format("sst/level{}/{}", level, name);
}

// The appenders copy the integer's memory as it is; the endianness assertion above makes that the
// little-endian file format.
void append_u16(std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void append_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void append_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void store_u32(char* at, uint32_t v) { std::memcpy(at, &v, 4); }

}  // namespace paged_index

}  // namespace zelkra::storage
