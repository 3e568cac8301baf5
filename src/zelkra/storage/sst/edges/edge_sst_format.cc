/*
 * Converts the two fixed-layout ends of an edge table object, the 64-byte header and the footer,
 * between structs and bytes. A writer encodes the header first and the footer last, because the
 * footer takes the buffer length at that moment as its start. A reader goes the other way: the
 * trailer yields footer_len, and exactly that many bytes are then parsed and held against the
 * object length. Section bodies are only placed here, never read. Damaged input throws a corrupted
 * error, values that cannot be encoded an invariant error.
 */
#include "zelkra/storage/sst/edges/edge_sst_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "zelkra/core/hash/blake3.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

Digest16 digest16(std::string_view text) {
  const core::Blake3Digest full = core::blake3(text);
  Digest16 out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

void append_bytes(std::string& out, const std::array<uint8_t, 16>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Does no bounds check: pos + 16 must lie inside bytes. The header parser has 64 bytes before it
// reads at 48, the footer parser a full 85-byte tail before it reads at tail + 37.
std::array<uint8_t, 16> load16(std::string_view bytes, size_t pos) {
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), bytes.data() + pos, out.size());
  return out;
}

}  // namespace

EdgeSstHeader EdgeSstHeader::make(std::string_view edge_type, std::string_view source_label,
                                  std::string_view target_label, uint32_t flags) {
  EdgeSstHeader header;
  header.edge_type_digest = digest16(edge_type);
  header.source_label_digest = digest16(source_label);
  header.target_label_digest = digest16(target_label);
  header.flags = flags;
  return header;
}

// The fields add up to 8 + 1 + 1 + 2 + 4 + 3 * 16 = 64 bytes, the size written at offset 10 and
// demanded by parse. Flags go out as they are; it is parse that refuses unknown bits.
void EdgeSstHeader::encode(std::string& out) const {
  out.append(kEdgeSstMagic.data(), kEdgeSstMagic.size());
  out.push_back(static_cast<char>(format_major));
  out.push_back(static_cast<char>(format_minor));
  append_le(out, kEdgeHeaderSize, 2);
  append_le(out, flags, 4);
  append_bytes(out, edge_type_digest);
  append_bytes(out, source_label_digest);
  append_bytes(out, target_label_digest);
}

EdgeSstHeader EdgeSstHeader::parse(std::string_view image) {
  if (image.size() < kEdgeHeaderSize) {
    throw edges_corrupted(fmt::format("edge SST header truncated ({} bytes)", image.size()));
  }
  if (image.substr(0, 8) != std::string_view(kEdgeSstMagic.data(), kEdgeSstMagic.size())) {
    throw edges_corrupted("edge SST header magic mismatch");
  }
  EdgeSstHeader header;
  header.format_major = static_cast<uint8_t>(image[8]);
  header.format_minor = static_cast<uint8_t>(image[9]);
  if (header.format_major != kEdgeFormatMajor) {
    throw edges_corrupted(fmt::format("unsupported edge SST format_major={}", header.format_major));
  }
  // Smaller minors are accepted and kept in the struct, so 0, 1 and 2 pass and 3 is refused, while
  // the major must match exactly.
  if (header.format_minor > kEdgeFormatMinor) {
    throw edges_corrupted(fmt::format("unsupported edge SST format_minor={}", header.format_minor));
  }
  const uint64_t header_size = load_le(image, 10, 2);
  if (header_size != kEdgeHeaderSize) {
    throw edges_corrupted(
        fmt::format("edge SST header_size={} != {}", header_size, kEdgeHeaderSize));
  }
  header.flags = static_cast<uint32_t>(load_le(image, 12, 4));
  if ((header.flags & ~kKnownFlags) != 0) {
    throw edges_corrupted(
        fmt::format("edge SST sets unknown reserved flag bits in 0x{:08x}", header.flags));
  }
  header.edge_type_digest = load16(image, 16);
  header.source_label_digest = load16(image, 32);
  header.target_label_digest = load16(image, 48);
  return header;
}

void encode_section_entry(const EdgeSectionEntry& entry, std::string& out) {
  // Checked before the first append, so a refused name adds no partial entry. 255 is the most the
  // one-byte length can hold.
  if (entry.name.size() > 255) {
    throw core::StorageError::invariant(
        fmt::format("section name '{}' exceeds 255 bytes", entry.name));
  }
  append_le(out, entry.kind, 2);
  append_le(out, entry.offset, 8);
  append_le(out, entry.length, 8);
  out.push_back(static_cast<char>(entry.codec));
  // The reserved byte keeps checksum at entry offset 20 and name_len at 28, where parse reads
  // them.
  out.push_back(0);
  append_le(out, entry.checksum, 8);
  out.push_back(static_cast<char>(entry.name.size()));
  out.append(entry.name);
}

// Works backwards from the end, so bytes may hold more than the footer. A caller learns footer_len
// here and then passes exactly that many bytes to parse, which checks it against the object
// length.
uint32_t EdgeSstFooter::parse_trailer(std::string_view bytes) {
  if (bytes.size() < kEdgeTrailerSize) {
    throw edges_corrupted(
        fmt::format("edge SST footer trailer truncated ({} bytes)", bytes.size()));
  }
  if (bytes.substr(bytes.size() - 8) !=
      std::string_view(kEdgeSstEndMagic.data(), kEdgeSstEndMagic.size())) {
    throw edges_corrupted("edge SST footer magic mismatch");
  }
  const auto footer_len = static_cast<uint32_t>(load_le(bytes, bytes.size() - 12, 4));
  if (footer_len < kEdgeTrailerSize) {
    throw edges_corrupted(fmt::format("footer_len {} is smaller than trailer length {}", footer_len,
                                      kEdgeTrailerSize));
  }
  return footer_len;
}

EdgeSstFooter EdgeSstFooter::parse(uint64_t object_length, std::string_view bytes) {
  const uint32_t footer_len = parse_trailer(bytes);
  const size_t n = bytes.size();
  if (n != footer_len) {
    throw edges_corrupted(
        fmt::format("footer suffix length {} does not match encoded footer_len {}", n, footer_len));
  }
  if (n > object_length) {
    throw edges_corrupted(
        fmt::format("footer_len {} exceeds file size {}", footer_len, object_length));
  }
  const uint64_t footer_start = object_length - n;
  if (footer_start < kEdgeHeaderSize) {
    throw edges_corrupted(fmt::format("footer starts at {}, before {}-byte edge header",
                                      footer_start, kEdgeHeaderSize));
  }
  // The hash covers all but the 20-byte trailer and is checked before any table or tail field is
  // read, so a damaged field is reported as a checksum mismatch and not as whatever it decodes to.
  if (core::xxh3_64(bytes.substr(0, n - kEdgeTrailerSize)) != load_le(bytes, n - 20, 8)) {
    throw edges_corrupted("edge SST footer xxhash mismatch");
  }
  // Needed even after a good checksum: below 105 bytes the subtraction for table_len would wrap.
  if (n < kEdgeFixedFooterSize) {
    throw edges_corrupted("footer body too small to contain the fixed tail");
  }
  const size_t table_len = n - kEdgeFixedFooterSize;
  const size_t tail = table_len;

  EdgeSstFooter footer;
  const auto section_count = static_cast<uint32_t>(load_le(bytes, tail, 4));
  footer.key_count = load_le(bytes, tail + 4, 8);
  footer.edge_count = load_le(bytes, tail + 12, 8);
  footer.offsets_bits = static_cast<uint8_t>(bytes[tail + 20]);
  footer.min_key.bytes = load16(bytes, tail + 21);
  footer.max_key.bytes = load16(bytes, tail + 37);
  footer.min_lsn = load_le(bytes, tail + 53, 8);
  footer.max_lsn = load_le(bytes, tail + 61, 8);
  footer.schema_version_min = load_le(bytes, tail + 69, 8);
  footer.schema_version_max = load_le(bytes, tail + 77, 8);
  footer.footer_start = footer_start;
  // Bounds the count before reserve, so a wrong count cannot ask for a huge allocation. A 30-byte
  // table allows 30 / 29 = 1 entry.
  if (section_count > table_len / kSectionEntryHeadSize) {
    throw edges_corrupted(fmt::format("section_count {} cannot fit in {}-byte footer table",
                                      section_count, table_len));
  }

  footer.sections.reserve(section_count);
  size_t pos = 0;
  for (uint32_t i = 0; i < section_count; ++i) {
    // Names take room that the count check ignores: 58 bytes pass for two entries, but one entry
    // with a 29-byte name fills them and the second would start at 58.
    if (pos >= table_len) throw edges_corrupted("section table ended before declared count");
    // pos < n - 105, so the 29-byte entry head lies inside the footer.
    EdgeSectionEntry entry;
    entry.kind = static_cast<uint16_t>(load_le(bytes, pos, 2));
    entry.offset = load_le(bytes, pos + 2, 8);
    entry.length = load_le(bytes, pos + 10, 8);
    entry.codec = static_cast<uint8_t>(bytes[pos + 18]);
    entry.checksum = load_le(bytes, pos + 20, 8);
    // char may be signed; without the cast a length byte of 0xFF would become a huge size_t
    // instead of 255.
    const size_t name_len = static_cast<uint8_t>(bytes[pos + 28]);
    const size_t end = pos + kSectionEntryHeadSize + name_len;
    // Guards the read of the name only. An entry that ends inside the tail gets past this but
    // leaves pos beyond table_len, which the next round or the check after the loop refuses.
    if (end > n) throw edges_corrupted("section entry name truncated");
    const std::string_view name = bytes.substr(pos + kSectionEntryHeadSize, name_len);
    if (const auto error = core::find_utf8_error(name)) {
      throw edges_corrupted(fmt::format("section entry name not utf-8: {}", error->description()));
    }
    entry.name = std::string(name);
    footer.sections.push_back(std::move(entry));
    pos = end;
  }
  // The entries must use up the table exactly, so a count that is too small is refused as well.
  if (pos != table_len) {
    throw edges_corrupted(fmt::format("section table ended at {}, expected {}", pos, table_len));
  }

  // Comparing each entry with its predecessor is enough: once no entry starts before the previous
  // end, the ends never decrease, so the previous end is the largest so far.
  for (size_t i = 0; i < footer.sections.size(); ++i) {
    const EdgeSectionEntry& entry = footer.sections[i];
    const auto end = core::checked_add(entry.offset, entry.length);
    if (!end) throw edges_corrupted(fmt::format("section '{}' offset+length overflow", entry.name));
    if (entry.offset < kEdgeHeaderSize || *end > footer_start) {
      throw edges_corrupted(fmt::format("section '{}' [{}, {}) outside of file body [{}, {})",
                                        entry.name, entry.offset, *end, kEdgeHeaderSize,
                                        footer_start));
    }
    if (i == 0) continue;
    const EdgeSectionEntry& prev = footer.sections[i - 1];
    // Equal offsets pass here and are legal if the previous section is empty, as with [105, 105)
    // followed by [105, 112).
    if (entry.offset < prev.offset) {
      throw edges_corrupted(
          fmt::format("section table not sorted by offset: entry {} at {} precedes entry {} at {}",
                      i, entry.offset, i - 1, prev.offset));
    }
    // The previous entry passed the body check, so its end does not overflow.
    const uint64_t prev_end = prev.offset + prev.length;
    if (entry.offset < prev_end) {
      throw edges_corrupted(fmt::format(
          "section '{}' overlaps a prior section: starts at {} but body before it ends at {}",
          entry.name, entry.offset, prev_end));
    }
  }
  return footer;
}

uint32_t EdgeSstFooter::encode(std::string& object) const {
  if (sections.size() > std::numeric_limits<uint32_t>::max()) {
    throw core::StorageError::invariant("edge footer section count exceeds u32");
  }
  const size_t start = object.size();
  for (const EdgeSectionEntry& entry : sections) encode_section_entry(entry, object);
  append_le(object, sections.size(), 4);
  append_le(object, key_count, 8);
  append_le(object, edge_count, 8);
  object.push_back(static_cast<char>(offsets_bits));
  append_bytes(object, min_key.bytes);
  append_bytes(object, max_key.bytes);
  append_le(object, min_lsn, 8);
  append_le(object, max_lsn, 8);
  append_le(object, schema_version_min, 8);
  append_le(object, schema_version_max, 8);
  // The hash is computed before append_le writes, over table and tail alone. Bytes before start
  // are left out because parse sees only the footer.
  append_le(object, core::xxh3_64(std::string_view(object).substr(start)), 8);
  const size_t length_at = object.size();
  // footer_len counts the trailer too, so it is known only once the magic is appended; zero holds
  // its place until store_le. It lies outside the hashed bytes, so patching it keeps the checksum
  // good.
  append_le(object, 0, 4);
  object.append(kEdgeSstEndMagic.data(), kEdgeSstEndMagic.size());
  const size_t footer_len = object.size() - start;
  if (footer_len > std::numeric_limits<uint32_t>::max()) {
    throw core::StorageError::invariant("encoded edge footer length exceeds u32");
  }
  store_le(object, length_at, footer_len, 4);
  return static_cast<uint32_t>(footer_len);
}

const EdgeSectionEntry& EdgeSstFooter::required_section(uint16_t kind) const {
  const EdgeSectionEntry* found = optional_section(kind);
  if (found == nullptr) {
    throw edges_corrupted(fmt::format("edge SST missing mandatory section kind 0x{:04x}", kind));
  }
  return *found;
}

const EdgeSectionEntry* EdgeSstFooter::optional_section(uint16_t kind) const {
  const EdgeSectionEntry* found = nullptr;
  for (const EdgeSectionEntry& entry : sections) {
    if (entry.kind != kind) continue;
    // The scan goes on after a match because a second entry must throw rather than be ignored.
    // Kinds that may repeat, such as 256, belong in sections_of_kind.
    if (found != nullptr) {
      throw edges_corrupted(fmt::format("edge SST contains duplicate section kind 0x{:04x}", kind));
    }
    found = &entry;
  }
  return found;
}

// Keeps table order and returns an empty vector when nothing matches. The pointers lead into
// sections, so they do not survive a reallocation of it.
std::vector<const EdgeSectionEntry*> EdgeSstFooter::sections_of_kind(uint16_t kind) const {
  std::vector<const EdgeSectionEntry*> out;
  for (const EdgeSectionEntry& entry : sections) {
    if (entry.kind == kind) out.push_back(&entry);
  }
  return out;
}

}  // namespace zelkra::storage::sst::edges
