/*
 * Encodes, decodes and cross-checks the fixed-width little-endian records of a node property
 * object: header, catalog, page index, page payloads and footer, back to back. The encoders append
 * fields in sequence while the parsers read them at absolute offsets, so a field can only be moved
 * or resized on both sides together. Parsing checks a record by itself; separate functions then
 * compare footer with header, section places with the object length, and each page with the one
 * before. Section checksums are carried and compared between records here, but not computed over
 * the section bytes. Bad input ends in a corruption error.
 */
#include "zelkra/storage/sst/pages/node_property_format.h"

#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/sst/pages/little_endian.h"

namespace zelkra::storage::sst::pages {

using core::checked_add;
using core::StorageError;

// Must not return: callers go straight on to dereference an optional or read a field that the
// failed check was guarding.
void throw_node_property_corrupted(std::string detail) {
  throw StorageError::corrupted(std::string(kNodePropertyPagesPath), std::move(detail));
}

namespace {

// The caller has to make sure that 16 bytes follow pos. Ids are copied byte for byte, with no
// change of byte order, unlike the integer fields.
NodeIdBytes load_id(std::string_view bytes, size_t pos) {
  NodeIdBytes id;
  std::memcpy(id.data(), bytes.data() + pos, 16);
  return id;
}

void append_id(std::string& out, const NodeIdBytes& id) {
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
}

// Covers the half-open range from..to, so (132, 136) tests four bytes.
bool all_zero(std::string_view bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Gives 36 characters: 32 lowercase hex digits with dashes before bytes 4, 6, 8 and 10, which is
// the 8-4-4-4-12 grouping.
std::string node_property_uuid_text(const NodeIdBytes& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
  return out;
}

// Produces 192 bytes. The eight offsets and lengths start at byte 56, the section CRCs at 120 and
// the section hashes at 136, the positions parse_node_property_header reads.
std::string NodePropertyPagesLayout::header_bytes() const {
  std::string out(kHeaderMagic);
  append_le(out, 1, 2);
  append_le(out, kHeaderBytes, 2);
  append_le(out, flags, 4);
  append_id(out, parent_id);
  append_le(out, node_count, 8);
  append_le(out, cell_count, 8);
  append_le(out, property_count, 4);
  append_le(out, page_count, 4);
  for (uint64_t v : {catalog_offset, catalog_length, index_offset, index_length, payload_offset,
                     payload_length, footer_offset, footer_length}) {
    append_le(out, v, 8);
  }
  append_le(out, catalog_crc, 4);
  append_le(out, index_crc, 4);
  append_le(out, payload_crc, 4);
  // Four reserved zero bytes at 132 put the hashes that follow on an 8-byte boundary at 136.
  append_le(out, 0, 4);
  append_le(out, catalog_xxh3, 8);
  append_le(out, index_xxh3, 8);
  append_le(out, payload_xxh3, 8);
  out.append(28, '\0');
  // The CRC is computed over the 188 bytes present so far, before its own four are appended, so it
  // has to stay the last field.
  append_le(out, core::crc32(out), 4);
  return out;
}

// Hashes the parent id, the complete header and the three section hashes. The sections themselves
// enter only through those hashes, so no section bytes are needed. The result goes into the
// footer, as the header cannot contain a digest of itself.
uint64_t NodePropertyPagesLayout::digest_with_header(std::string_view header) const {
  std::string input;
  append_id(input, parent_id);
  input.append(header);
  append_le(input, catalog_xxh3, 8);
  append_le(input, index_xxh3, 8);
  append_le(input, payload_xxh3, 8);
  return core::xxh3_64(input);
}

// The length is checked first, which keeps every later load in range. Version and length come
// before the CRC, so a header of another format version is reported as unsupported and not as
// damaged.
ParsedNodePropertyHeader parse_node_property_header(std::string_view b) {
  if (b.size() != kHeaderBytes)
    throw_node_property_corrupted("node property header length mismatch");
  if (b.substr(0, 8) != kHeaderMagic) {
    throw_node_property_corrupted("node property header magic mismatch");
  }
  const uint64_t version = load_le(b, 8, 2);
  const uint64_t length = load_le(b, 10, 2);
  if (version != 1 || length != kHeaderBytes) {
    throw_node_property_corrupted("unsupported node property header version=" +
                                  std::to_string(version) + " len=" + std::to_string(length));
  }
  const uint32_t crc = static_cast<uint32_t>(load_le(b, 188, 4));
  if (core::crc32(b.substr(0, 188)) != crc) {
    throw_node_property_corrupted("node property header CRC mismatch");
  }
  const uint32_t flags = static_cast<uint32_t>(load_le(b, 12, 4));
  // Only flag values 0 and 1 are accepted. Requiring zeros in the reserved ranges means that a
  // later use of those bytes will be rejected by this reader instead of being ignored.
  if (flags > 1 || !all_zero(b, 132, 136) || !all_zero(b, 160, 188)) {
    throw_node_property_corrupted("node property header reserved bytes non-zero");
  }
  ParsedNodePropertyHeader out;
  NodePropertyPagesLayout& l = out.layout;
  l.flags = flags;
  l.parent_id = load_id(b, 16);
  l.node_count = load_le(b, 32, 8);
  l.cell_count = load_le(b, 40, 8);
  l.property_count = static_cast<uint32_t>(load_le(b, 48, 4));
  l.page_count = static_cast<uint32_t>(load_le(b, 52, 4));
  l.catalog_offset = load_le(b, 56, 8);
  l.catalog_length = load_le(b, 64, 8);
  l.index_offset = load_le(b, 72, 8);
  l.index_length = load_le(b, 80, 8);
  l.payload_offset = load_le(b, 88, 8);
  l.payload_length = load_le(b, 96, 8);
  l.footer_offset = load_le(b, 104, 8);
  l.footer_length = load_le(b, 112, 8);
  l.catalog_crc = static_cast<uint32_t>(load_le(b, 120, 4));
  l.index_crc = static_cast<uint32_t>(load_le(b, 124, 4));
  l.payload_crc = static_cast<uint32_t>(load_le(b, 128, 4));
  l.catalog_xxh3 = load_le(b, 136, 8);
  l.index_xxh3 = load_le(b, 144, 8);
  l.payload_xxh3 = load_le(b, 152, 8);
  // The CRC is kept beside the layout because check_binding compares it with the copy in the
  // footer.
  out.header_crc = crc;
  return out;
}

// Produces 80 bytes: the parent id at 8, the CRCs from 24, the digest at 40, the object length at
// 48, the counts from 56, four reserved zeros at 72 and the CRC of the first 76 bytes at the end.
std::string NodePropertyPagesFooter::encode() const {
  std::string out(kFooterMagic);
  append_id(out, parent_id);
  append_le(out, header_crc, 4);
  append_le(out, catalog_crc, 4);
  append_le(out, index_crc, 4);
  append_le(out, payload_crc, 4);
  append_le(out, content_digest, 8);
  append_le(out, object_length, 8);
  append_le(out, property_count, 4);
  append_le(out, page_count, 4);
  append_le(out, node_count, 8);
  append_le(out, 0, 4);
  append_le(out, core::crc32(out), 4);
  return out;
}

// The magic and length test short-circuits, so no field is read from a slice of the wrong size.
// Passing shows only that the footer is intact in itself; check_binding ties it to a header.
NodePropertyPagesFooter NodePropertyPagesFooter::parse(std::string_view b) {
  if (b.size() != kFooterBytes || b.substr(0, 8) != kFooterMagic) {
    throw_node_property_corrupted("node property footer magic/length mismatch");
  }
  if (load_le(b, 72, 4) != 0)
    throw_node_property_corrupted("node property footer reserved bytes non-zero");
  if (core::crc32(b.substr(0, 76)) != load_le(b, 76, 4)) {
    throw_node_property_corrupted("node property footer CRC mismatch");
  }
  NodePropertyPagesFooter f;
  f.parent_id = load_id(b, 8);
  f.header_crc = static_cast<uint32_t>(load_le(b, 24, 4));
  f.catalog_crc = static_cast<uint32_t>(load_le(b, 28, 4));
  f.index_crc = static_cast<uint32_t>(load_le(b, 32, 4));
  f.payload_crc = static_cast<uint32_t>(load_le(b, 36, 4));
  f.content_digest = load_le(b, 40, 8);
  f.object_length = load_le(b, 48, 8);
  f.property_count = static_cast<uint32_t>(load_le(b, 56, 4));
  f.page_count = static_cast<uint32_t>(load_le(b, 60, 4));
  f.node_count = load_le(b, 64, 8);
  return f;
}

// header must be the raw bytes the layout was parsed from, since the digest is recomputed over
// them, and length the actual size of the object. A footer from another object, or a truncated or
// extended one, then fails. The footer has no cell_count of its own; that field is covered through
// the header CRC and digest.
void NodePropertyPagesFooter::check_binding(const NodePropertyPagesLayout& l,
                                            std::string_view header, uint32_t stored_header_crc,
                                            uint64_t length) const {
  if (parent_id != l.parent_id || header_crc != stored_header_crc || catalog_crc != l.catalog_crc ||
      index_crc != l.index_crc || payload_crc != l.payload_crc ||
      content_digest != l.digest_with_header(header) || object_length != length ||
      property_count != l.property_count || page_count != l.page_count ||
      node_count != l.node_count) {
    throw_node_property_corrupted("node property footer does not bind the header and object");
  }
}

// Accepts exactly one arrangement: every section starts where the one before ends, with no gaps or
// spare bytes. The ceilings are inclusive and tested first, so an oversized count or catalog is
// named as such.
void check_node_property_sections(const NodePropertyPagesLayout& l, uint64_t object_length,
                                  const NodePropertyLimits& limits) {
  if (l.property_count > limits.max_properties) {
    throw_node_property_corrupted("node property count " + std::to_string(l.property_count) +
                                  " exceeds configured ceiling " +
                                  std::to_string(limits.max_properties));
  }
  if (l.catalog_length > limits.max_catalog_bytes) {
    throw_node_property_corrupted(
        "node property catalog length " + std::to_string(l.catalog_length) +
        " exceeds configured ceiling " + std::to_string(limits.max_catalog_bytes));
  }
  auto add = [](uint64_t a, uint64_t b, const char* what) {
    auto r = checked_add(a, b);
    if (!r) throw_node_property_corrupted(what);
    return *r;
  };
  // The offsets are recomputed from the lengths alone and then compared with the stored ones. With
  // a 96-byte catalog, one 100-byte index entry and 50 payload bytes, the index starts at 288, the
  // payload at 388 and the footer at 438, and the object ends at 518.
  const uint64_t index_offset =
      add(kHeaderBytes, l.catalog_length, "node property catalog end overflows");
  const uint64_t index_end = add(index_offset, l.index_length, "node property index end overflows");
  const uint64_t payload_end =
      add(index_end, l.payload_length, "node property payload end overflows");
  const uint64_t end = add(payload_end, kFooterBytes, "node property footer end overflows");
  // page_count is widened before the multiplication, so the product cannot wrap at 32 bits.
  if (l.catalog_offset != kHeaderBytes ||
      l.index_length != static_cast<uint64_t>(l.page_count) * kIndexEntryBytes ||
      l.index_offset != index_offset || l.payload_offset != index_end ||
      l.footer_offset != payload_end || l.footer_length != kFooterBytes || object_length != end) {
    throw_node_property_corrupted("node property sections are not exact and contiguous");
  }
  // With cells present, an empty catalog is not tested here; parse_node_property_catalog reports
  // it as a truncated entry. An empty index is already excluded, because its length must match a
  // page_count that is not zero.
  if (l.cell_count != 0) {
    if (l.property_count == 0) {
      throw_node_property_corrupted("node property empty/non-empty section accounting disagrees");
    }
    if (l.page_count == 0 || l.payload_length == 0) {
      throw_node_property_corrupted("non-empty node property object has an empty required section");
    }
    return;
  }
  // Without cells the object must be empty in both respects: no section bytes or pages, and no
  // properties. If only one holds, the first error below applies. One property with one page but
  // zero cells makes both false, so they agree and the second error catches it. node_count plays
  // no part in this.
  const bool a =
      l.catalog_length == 0 && l.index_length == 0 && l.payload_length == 0 && l.page_count == 0;
  const bool b = l.property_count == 0;
  if (a != b)
    throw_node_property_corrupted("node property empty/non-empty section accounting disagrees");
  if (!a) {
    throw_node_property_corrupted("non-empty node property object has an empty required section");
  }
}

// Appends 92 fixed bytes and then the name, so entries vary in size and can only be walked in
// order. The length field has two bytes, which limits a name to 65535 bytes.
void NodePropertyCatalogEntry::encode(std::string& out) const {
  append_le(out, name.size(), 2);
  append_le(out, 0, 2);
  append_le(out, ordinal, 4);
  append_le(out, index_offset, 8);
  append_le(out, page_count, 4);
  append_le(out, index_crc, 4);
  append_le(out, index_xxh3, 8);
  append_le(out, cell_count, 8);
  append_id(out, min_node_id);
  append_id(out, max_node_id);
  append_le(out, min_ordinal, 8);
  append_le(out, max_ordinal, 8);
  append_le(out, 0, 4);
  out.append(name);
}

// Walks property_count entries while keeping running totals of index bytes, pages and cells, then
// requires the totals to equal the header's. The index checksums are only copied into the entries,
// as the index bytes are not passed in. With no properties, an empty catalog and zero totals give
// an empty result.
std::vector<NodePropertyCatalogEntry> parse_node_property_catalog(
    std::string_view b, const NodePropertyPagesLayout& layout, uint64_t name_ceiling) {
  std::vector<NodePropertyCatalogEntry> out;
  uint64_t cursor = 0, index_end = 0, cells = 0;
  uint32_t pages = 0;
  for (uint32_t i = 0; i < layout.property_count; ++i) {
    if (!checked_add(cursor, kCatalogEntryBytes)) {
      throw_node_property_corrupted("node property catalog cursor exceeds usize");
    }
    // cursor never passes b.size(), because each entry is admitted only after its fixed part and
    // its name are known to fit, so this subtraction cannot wrap.
    if (b.size() - cursor < kCatalogEntryBytes) {
      throw_node_property_corrupted("node property catalog entry truncated");
    }
    std::string_view e = b.substr(cursor, kCatalogEntryBytes);
    if (load_le(e, 2, 2) != 0 || load_le(e, 88, 4) != 0) {
      throw_node_property_corrupted("node property catalog reserved bytes invalid");
    }
    const uint64_t name_length = load_le(e, 0, 2);
    if (b.size() - cursor - kCatalogEntryBytes < name_length) {
      throw_node_property_corrupted("node property catalog name truncated");
    }
    std::string_view name = b.substr(cursor + kCatalogEntryBytes, name_length);
    if (auto bad = core::find_utf8_error(name)) {
      throw_node_property_corrupted("node property name is not UTF-8: " + bad->description());
    }
    if (name_length == 0 || name_length > name_ceiling) {
      throw_node_property_corrupted("node property catalog name has invalid " +
                                    std::to_string(name_length) + "-byte length");
    }
    NodePropertyCatalogEntry entry;
    entry.name = std::string(name);
    entry.ordinal = static_cast<uint32_t>(load_le(e, 4, 4));
    entry.index_offset = load_le(e, 8, 8);
    entry.page_count = static_cast<uint32_t>(load_le(e, 16, 4));
    entry.index_crc = static_cast<uint32_t>(load_le(e, 20, 4));
    entry.index_xxh3 = load_le(e, 24, 8);
    entry.cell_count = load_le(e, 32, 8);
    entry.min_node_id = load_id(e, 40);
    entry.max_node_id = load_id(e, 56);
    entry.min_ordinal = load_le(e, 72, 8);
    entry.max_ordinal = load_le(e, 80, 8);
    // Names must ascend strictly, which also rules out duplicates, and the ordinal must equal the
    // position. index_offset counts from the start of the index section, not of the object: with
    // properties of 3 and 2 pages the offsets are 0 and 300, and index_end finishes at 500.
    if ((!out.empty() && !(out.back().name < entry.name)) || entry.ordinal != i ||
        entry.page_count == 0 || entry.cell_count == 0 || entry.min_node_id > entry.max_node_id ||
        entry.max_ordinal < entry.min_ordinal || entry.index_offset != index_end) {
      throw_node_property_corrupted("node property catalog order, identity, or range is invalid");
    }
    auto end = checked_add(index_end, static_cast<uint64_t>(entry.page_count) * kIndexEntryBytes);
    if (!end) throw_node_property_corrupted("node property catalog index end overflows");
    if (*end > layout.index_length) {
      throw_node_property_corrupted("node property catalog index span exceeds index section");
    }
    index_end = *end;
    // The sum is taken in 64 bits, because adding in 32 bits could wrap to a small total that
    // matches the header by accident.
    if (static_cast<uint64_t>(pages) + entry.page_count > UINT32_MAX) {
      throw_node_property_corrupted("node property catalog page count overflows");
    }
    pages += entry.page_count;
    auto c = checked_add(cells, entry.cell_count);
    if (!c) throw_node_property_corrupted("node property catalog entry count overflows");
    cells = *c;
    cursor += kCatalogEntryBytes + name_length;
    out.push_back(std::move(entry));
  }
  // Comparing cursor with the size rejects bytes left over after the last entry.
  if (cursor != b.size() || index_end != layout.index_length || pages != layout.page_count ||
      cells != layout.cell_count) {
    throw_node_property_corrupted("node property catalog totals or trailing bytes are invalid");
  }
  return out;
}

// Decodes a whole entry, though it only validates the codec byte and the three reserved bytes
// after it. The caller must pass at least 100 bytes, as byte 84 is read without a size check; the
// other fields are judged by check_node_property_page_ranges.
NodePropertyPageIndexEntry NodePropertyPageIndexEntry::check_flags(std::string_view b) {
  const uint8_t codec = static_cast<uint8_t>(b[84]);
  if (codec > 1 || !all_zero(b, 85, 88)) {
    throw_node_property_corrupted("node property page-index flags invalid");
  }
  NodePropertyPageIndexEntry e;
  e.property_ordinal = static_cast<uint32_t>(load_le(b, 0, 4));
  e.page_ordinal = static_cast<uint32_t>(load_le(b, 4, 4));
  e.first_node_id = load_id(b, 8);
  e.last_node_id = load_id(b, 24);
  e.first_ordinal = load_le(b, 40, 8);
  e.last_ordinal = load_le(b, 48, 8);
  e.payload_offset = load_le(b, 56, 8);
  e.stored_length = load_le(b, 64, 8);
  e.decoded_length = load_le(b, 72, 8);
  e.row_count = static_cast<uint32_t>(load_le(b, 80, 4));
  e.codec = codec;
  e.crc = static_cast<uint32_t>(load_le(b, 88, 4));
  e.xxh3 = load_le(b, 92, 8);
  return e;
}

// Writes 100 bytes in the order check_flags reads them, with the codec at 84 and the CRC at 88.
void NodePropertyPageIndexEntry::encode(std::string& out) const {
  append_le(out, property_ordinal, 4);
  append_le(out, page_ordinal, 4);
  append_id(out, first_node_id);
  append_id(out, last_node_id);
  append_le(out, first_ordinal, 8);
  append_le(out, last_ordinal, 8);
  append_le(out, payload_offset, 8);
  append_le(out, stored_length, 8);
  append_le(out, decoded_length, 8);
  append_le(out, row_count, 4);
  append_le(out, codec, 1);
  append_le(out, 0, 3);
  append_le(out, crc, 4);
  append_le(out, xxh3, 8);
}

// Checks one index entry against the place it was found in, and against its predecessor when there
// is one. With previous null only the entry itself is judged, so its payload may start at any
// offset that fits inside the payload section.
void check_node_property_page_ranges(const NodePropertyPageIndexEntry& e,
                                     uint32_t expected_property, uint64_t page_ordinal,
                                     const NodePropertyPageIndexEntry* previous,
                                     uint64_t payload_length, uint64_t page_ceiling) {
  if (page_ordinal > UINT32_MAX)
    throw_node_property_corrupted("node property page ordinal exceeds u32");
  auto end = checked_add(e.payload_offset, e.stored_length);
  if (!end) throw_node_property_corrupted("node property page payload end overflows");
  // Each row needs at least its fixed head, so a row_count too large for decoded_length is refused
  // here. The 64-bit cast keeps the product from wrapping for large counts.
  const uint64_t min_decoded = kPageHeadBytes + kRowHeadBytes * static_cast<uint64_t>(e.row_count);
  if (e.row_count < 1 || e.property_ordinal != expected_property ||
      e.page_ordinal != page_ordinal || e.first_node_id > e.last_node_id || e.stored_length < 1 ||
      e.first_ordinal > e.last_ordinal || e.decoded_length < min_decoded ||
      e.decoded_length > page_ceiling || e.stored_length > page_ceiling || *end > payload_length ||
      (e.codec == 0 && e.stored_length != e.decoded_length)) {
    throw_node_property_corrupted("node property page index entry " + std::to_string(page_ordinal) +
                                  " is invalid");
  }
  // Both id and ordinal ranges are inclusive, so the next page must start strictly above the last
  // value of the previous one. Payloads must touch: after a page at offset 0 with 40 stored bytes,
  // the next has to start at 40.
  if (previous != nullptr) {
    auto prev_end = checked_add(previous->payload_offset, previous->stored_length);
    if (!prev_end) throw_node_property_corrupted("node property previous payload end overflows");
    if (!(previous->last_node_id < e.first_node_id) || e.payload_offset != *prev_end ||
        !(previous->last_ordinal < e.first_ordinal)) {
      throw_node_property_corrupted(
          "node property page ranges overlap or payload is not contiguous");
    }
  }
}

// Returns 24 bytes naming the object, property and page, so a digest over this prefix and the page
// bytes differs for equal pages in different places.
std::string node_property_page_digest_prefix(const NodeIdBytes& parent, uint32_t property,
                                             uint32_t page) {
  std::string out;
  append_id(out, parent);
  append_le(out, property, 4);
  append_le(out, page, 4);
  return out;
}

}  // namespace zelkra::storage::sst::pages
