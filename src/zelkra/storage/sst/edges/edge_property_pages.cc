/*
 * Encodes and checks the paged form of a property stream: a header, a directory of page entries,
 * then the page payloads back to back. PropertyPageDirectory proves from the directory alone that
 * pages cover the rows and the section without gaps. CheckedPropertyPage::check then takes one
 * payload with its entry, verifies the hash, decodes it and builds a row index of offsets into the
 * decoded text. Cells are copied out of that index only on request. Two environment switches
 * choose between faster and plainer ways to check and index a page; both ways accept the same
 * pages.
 */
#include "zelkra/storage/sst/edges/edge_property_pages.h"

#include <fmt/format.h>
#include <zstd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "zelkra/core/codec/zstd_context.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::kU64Max;

// Compares against the room left, so the test itself cannot wrap: for a = 2^64 - 1 and b = 1 the
// room is 0 and the answer is true.
bool add_overflows(uint64_t a, uint64_t b) { return a > kU64Max - b; }

// ZELKRA_EDGE_PAGE_ASCII_SCREEN=0: every value of a decoded property page is checked for UTF-8
// on its own, instead of all of them at once when no byte of the page has its high bit set.
bool page_ascii_screen_enabled() {
  // Read once, at the first call; changing the variable later in the process has no effect. Only
  // the exact text "0" turns the screen off, and an empty value leaves it on.
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_EDGE_PAGE_ASCII_SCREEN");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// True when no byte of `bytes` has its high bit set, so that every value within them is ASCII
// and so valid UTF-8. A page's values are short: one pass over the whole page in words costs a
// tenth of a UTF-8 check per value.
bool page_bytes_are_ascii(std::string_view bytes) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    // Copied with memcpy because the text may start at any address. Byte order does not matter, as
    // only the high bit of each byte is looked at.
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    seen |= word;
  }
  // The last 0 to 7 bytes are merged into the low byte, which the mask also covers. A page part of
  // 19 bytes takes two words and then three single bytes.
  for (; i < bytes.size(); ++i) seen |= static_cast<uint8_t>(bytes[i]);
  return (seen & 0x8080808080808080ull) == 0;
}

// ZELKRA_EDGE_PAGE_ROW_LOADS=0: a decoded property page's row index is built field by field
// through the little-endian helpers (index_property_page_rows_by_field).
bool row_loads_enabled() {
  // Like the ASCII screen's switch, fixed for the process at its first use.
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_EDGE_PAGE_ROW_LOADS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// The row index's faults, out of its loop.
[[noreturn, gnu::cold, gnu::noinline]] void fail_row(const char* detail) {
  throw edges_corrupted(detail);
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_row_tag(uint8_t tag) {
  throw edges_corrupted(fmt::format("edge property row has unknown tag {}", tag));
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_row_utf8(const core::Utf8Error& fault) {
  throw edges_corrupted(fmt::format("edge property row is not utf-8: {}", fault.description()));
}

// The caller must have proved that four bytes are present. A length follows text of any size and
// so is rarely aligned, hence memcpy in place of a pointer read.
uint32_t load_u32(const char* at) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
  } else {
    return static_cast<uint32_t>(load_le(std::string_view(at, 4), 0, 4));
  }
}

// index_property_page_rows with the UTF-8 check per value compiled in or out. A page holds a
// thousand short rows: its position and output pointer stay in registers, and a value's length
// is one load, since this index is built at every decode of a page a read reaches.
template <bool kCheckUtf8>
void index_rows(std::string_view page, uint32_t row_count, PropertyRowSpan* out) {
  const char* const bytes = page.data();
  const size_t size = page.size();
  PropertyRowSpan* const end = out + row_count;
  // Starts after the row count, which the caller has already compared with the directory entry.
  // For the rows "0", null, "2" the spans are {9, 1}, none and {16, 1}, and the walk ends at 17,
  // the size of the page.
  size_t pos = 4;
  for (; out != end; ++out) {
    // This test comes before any write for the row. It also keeps the walk inside a span buffer
    // with fewer slots than `row_count`, since each row written has used up at least one byte.
    if (pos >= size) fail_row("edge property row tag truncated");
    const uint8_t tag = static_cast<uint8_t>(bytes[pos]);
    if (tag == 0) {
      // Constructed in place because the span memory is raw. The marker length keeps a missing
      // value apart from an empty string, whose span has length 0.
      new (out) PropertyRowSpan{0, kNoPropertyValue};
      ++pos;
      continue;
    }
    if (tag != 1) fail_row_tag(tag);
    // Five bytes are the tag and the length. `pos` is below `size` here, so the subtraction cannot
    // wrap.
    if (size - pos < 5) fail_row("edge property row length truncated");
    const uint32_t length = load_u32(bytes + pos + 1);
    pos += 5;
    // Compared with what remains, not added to `pos`, so a huge stored length cannot overflow the
    // test.
    if (size - pos < length) fail_row("edge property row value truncated");
    if constexpr (kCheckUtf8) {
      if (const std::optional<core::Utf8Error> fault =
              core::find_utf8_error(std::string_view(bytes + pos, length))) {
        fail_row_utf8(*fault);
      }
    }
    // A page is at most 64 MiB, so its offsets fit 32 bits.
    new (out) PropertyRowSpan{static_cast<uint32_t>(pos), length};
    pos += length;
  }
  // Rows must fill the page exactly; leftover bytes mean that the row count and the content
  // disagree.
  if (pos != size) fail_row("edge property page has trailing bytes");
}

}  // namespace

// `ascii` is a promise by the caller that no row byte has its high bit set. Passing true for other
// text would let invalid UTF-8 through unchecked. `spans` needs room for the lesser of `row_count`
// and the page bytes after the first four.
void index_property_page_rows(std::string_view page, uint32_t row_count, bool ascii,
                              PropertyRowSpan* spans) {
  if (ascii) {
    index_rows<false>(page, row_count, spans);
  } else {
    index_rows<true>(page, row_count, spans);
  }
}

// Gives the same spans and the same messages as the word-loading variant, with the same demands on
// its arguments.
void index_property_page_rows_by_field(std::string_view page, uint32_t row_count, bool ascii,
                                       PropertyRowSpan* spans) {
  uint32_t count = 0;
  size_t pos = 4;
  for (uint32_t r = 0; r < row_count; ++r) {
    if (pos >= page.size()) throw edges_corrupted("edge property row tag truncated");
    const uint8_t tag = static_cast<uint8_t>(page[pos++]);
    if (tag == 0) {
      new (spans + count++) PropertyRowSpan{0, kNoPropertyValue};
      continue;
    }
    if (tag != 1) throw edges_corrupted(fmt::format("edge property row has unknown tag {}", tag));
    // The tag has already been stepped over, so four bytes are asked for here where the other
    // variant asks for five.
    if (page.size() - pos < 4) throw edges_corrupted("edge property row length truncated");
    const uint64_t length = load_le(page, pos, 4);
    pos += 4;
    if (page.size() - pos < length) throw edges_corrupted("edge property row value truncated");
    const std::string_view text = page.substr(pos, length);
    const std::optional<core::Utf8Error> fault = ascii ? std::nullopt : core::find_utf8_error(text);
    if (fault) {
      throw edges_corrupted(
          fmt::format("edge property row is not utf-8: {}", fault->description()));
    }
    new (spans + count++)
        PropertyRowSpan{static_cast<uint32_t>(pos), static_cast<uint32_t>(length)};
    pos += length;
  }
  if (pos != page.size()) throw edges_corrupted("edge property page has trailing bytes");
}

// Writes 44 bytes: 8 + 4 + 8 + 8 + 8 + 8. The order is the stored format, and parse reads the same
// fields at offsets 0, 8, 12, 20, 28 and 36.
void PropertyPageEntry::encode(std::string& out) const {
  append_le(out, first_row, 8);
  append_le(out, row_count, 4);
  append_le(out, payload_offset, 8);
  append_le(out, encoded_len, 8);
  append_le(out, decoded_len, 8);
  append_le(out, checksum, 8);
}

// Checks nothing itself; the caller hands over the bytes of one complete entry.
PropertyPageEntry PropertyPageEntry::parse(std::string_view bytes) {
  PropertyPageEntry entry;
  entry.first_row = load_le(bytes, 0, 8);
  entry.row_count = static_cast<uint32_t>(load_le(bytes, 8, 4));
  entry.payload_offset = load_le(bytes, 12, 8);
  entry.encoded_len = load_le(bytes, 20, 8);
  entry.decoded_len = load_le(bytes, 28, 8);
  entry.checksum = load_le(bytes, 36, 8);
  return entry;
}

// Writes 32 bytes: magic, version at 8, zero flags at 10, page count at 12, row count at 16, entry
// size at 24 and a zero reserved word at 28. The entries must follow directly, one for each page
// counted.
void encode_property_page_header(uint32_t page_count, uint64_t row_count, std::string& out) {
  out.append(kPropertyPageMagic.data(), kPropertyPageMagic.size());
  append_le(out, kPropertyPageVersion, 2);
  append_le(out, 0, 2);
  append_le(out, page_count, 4);
  append_le(out, row_count, 8);
  append_le(out, kPropertyPageEntrySize, 4);
  append_le(out, 0, 4);
}

// Reads the header only and leaves `entries` empty. `bytes` may be just the front of a section
// that is `section_length` long; the returned directory_end tells how much of it read_entries
// needs. For three pages that is 32 + 3 * 44 = 164.
PropertyPageDirectory PropertyPageDirectory::parse(std::string_view bytes, uint64_t available,
                                                   uint64_t section_length) {
  if (available < kPropertyPageHeaderSize || bytes.size() < kPropertyPageHeaderSize) {
    throw edges_corrupted("edge property-page header truncated");
  }
  if (std::memcmp(bytes.data(), kPropertyPageMagic.data(), kPropertyPageMagic.size()) != 0) {
    throw edges_corrupted("edge property-page magic mismatch");
  }
  const uint64_t version = load_le(bytes, 8, 2);
  // Tested before the remaining fields, whose meaning depends on the version.
  if (version != kPropertyPageVersion) {
    throw edges_corrupted(fmt::format("unsupported edge property-page version {}", version));
  }
  if (load_le(bytes, 10, 2) != 0) throw edges_corrupted("edge property-page flags are non-zero");
  const uint64_t entry_size = load_le(bytes, 24, 4);
  if (entry_size != kPropertyPageEntrySize) {
    throw edges_corrupted(fmt::format("edge property-page entry length {} != {}", entry_size,
                                      kPropertyPageEntrySize));
  }
  if (load_le(bytes, 28, 4) != 0) {
    throw edges_corrupted("edge property-page reserved bytes are non-zero");
  }
  PropertyPageDirectory directory;
  directory.page_count = static_cast<uint32_t>(load_le(bytes, 12, 4));
  directory.row_count = load_le(bytes, 16, 8);
  // Widened to 64 bits first, since the largest page count times 44 does not fit in 32.
  const uint64_t directory_bytes = kPropertyPageEntrySize * uint64_t{directory.page_count};
  // Caps the directory before read_entries reserves memory for a page count taken from the file.
  if (directory_bytes > kPropertyDirectoryMaxBytes) {
    throw edges_corrupted(fmt::format("edge property-page directory requires {} bytes, above {}",
                                      directory_bytes, kPropertyDirectoryMaxBytes));
  }
  directory.directory_end = kPropertyPageHeaderSize + directory_bytes;
  if (section_length < directory.directory_end) {
    throw edges_corrupted("edge property-page directory exceeds its section");
  }
  return directory;
}

// Walks the entries with two cursors, the next row and the next payload byte, and each entry must
// start exactly at both. The payloads need not be in `bytes`; only the directory has to be
// complete.
PropertyPageDirectory PropertyPageDirectory::read_entries(std::string_view bytes,
                                                          uint64_t available,
                                                          uint64_t section_length) {
  PropertyPageDirectory directory = parse(bytes, available, section_length);
  if (available < directory.directory_end || bytes.size() < directory.directory_end) {
    throw edges_corrupted("edge property-page directory truncated");
  }
  directory.entries.reserve(directory.page_count);
  uint64_t row = 0;
  uint64_t offset = directory.directory_end;
  for (uint32_t i = 0; i < directory.page_count; ++i) {
    const PropertyPageEntry entry = PropertyPageEntry::parse(
        bytes.substr(kPropertyPageHeaderSize + kPropertyPageEntrySize * i, kPropertyPageEntrySize));
    // An empty page would share its first row with the page after it, and a search by first row
    // could no longer name one page.
    if (entry.row_count == 0) throw edges_corrupted("edge property page has zero rows");
    if (entry.first_row != row) {
      throw edges_corrupted("edge property pages do not cover rows contiguously");
    }
    // The first payload must follow the directory directly, so with a single page it starts at 76.
    if (entry.payload_offset != offset) {
      throw edges_corrupted("edge property page payloads are not contiguous");
    }
    // CheckedPropertyPage::check sizes its buffer from this length, so it is bounded here, before
    // any page is decoded.
    if (entry.decoded_len > kPropertyPageMaxDecodedBytes) {
      throw edges_corrupted(fmt::format("edge property page decoded length {} exceeds {}",
                                        entry.decoded_len, kPropertyPageMaxDecodedBytes));
    }
    // Both sums are tested before they are used, so the section test below and the cursors work on
    // values that have not wrapped.
    if (add_overflows(row, entry.row_count)) {
      throw edges_corrupted("edge property row count exceeds u64");
    }
    if (add_overflows(offset, entry.encoded_len)) {
      throw edges_corrupted("edge property payload end exceeds u64");
    }
    if (offset + entry.encoded_len > section_length) {
      throw edges_corrupted("edge property page exceeds its section");
    }
    row += entry.row_count;
    offset += entry.encoded_len;
    directory.entries.push_back(entry);
  }
  // Without pages both cursors keep their start values: the header must then declare 0 rows and
  // the section must end right after its 32 bytes.
  if (row != directory.row_count) {
    throw edges_corrupted(fmt::format("edge property pages cover {} rows, header declares {}", row,
                                      directory.row_count));
  }
  if (offset != section_length) {
    throw edges_corrupted(
        fmt::format("edge property pages end at {}, section length is {}", offset, section_length));
  }
  return directory;
}

// A missing value takes one byte, a present one five bytes plus its text, so an empty string stays
// distinct from none. Appends to `out`; "0", null, "2" take 4 + 6 + 1 + 6 = 17 bytes.
void EdgePropertyPage::encode_rows(const std::vector<PropertyCell>& rows, std::string& out) {
  append_le(out, rows.size(), 4);
  for (const PropertyCell& cell : rows) {
    if (!cell) {
      out.push_back('\0');
      continue;
    }
    out.push_back('\1');
    append_le(out, cell->size(), 4);
    out.append(*cell);
  }
}

std::vector<PropertyCell> EdgePropertyPage::decode(std::string_view stored,
                                                   const PropertyPageEntry& entry,
                                                   bool compressed) {
  return decode_rows(stored, entry, compressed, 0, entry.row_count);
}

// The page is verified and indexed as a whole even for a narrow range; the range only limits which
// cells are copied out.
std::vector<PropertyCell> EdgePropertyPage::decode_rows(std::string_view stored,
                                                        const PropertyPageEntry& entry,
                                                        bool compressed, uint64_t from,
                                                        uint64_t to) {
  return CheckedPropertyPage::check(stored, entry, compressed).rows(from, to);
}

// The order matters: length and hash are tested on the stored bytes, so damage is found before the
// decompressor sees them. The result owns its decoded text and does not refer to `stored`.
CheckedPropertyPage CheckedPropertyPage::check(std::string_view stored,
                                               const PropertyPageEntry& entry, bool compressed) {
  if (stored.size() != entry.encoded_len) {
    throw edges_corrupted("edge property page encoded length mismatch");
  }
  if (core::xxh3_64(stored) != entry.checksum) {
    throw edges_corrupted("edge property page checksum mismatch");
  }
  CheckedPropertyPage checked;
  if (compressed) {
    // A frame that states another size is refused before the buffer is sized; the buffer is
    // bounded by the 64 MiB page limit the directory checks enforce.
    const unsigned long long stated = ZSTD_getFrameContentSize(stored.data(), stored.size());
    // A frame with no stated size, or one whose header cannot be read, goes on to the
    // decompressor; its error or the length comparison after it settles the matter.
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR &&
        stated != entry.decoded_len) {
      throw edges_corrupted("edge property page decoded length mismatch");
    }
    checked.size_ = entry.decoded_len;
    checked.text_ = ResidentMemory::allocate(checked.size_);
    const size_t result = ZSTD_decompressDCtx(core::thread_zstd_dctx(), checked.text_.chars(),
                                              checked.size_, stored.data(), stored.size());
    if (ZSTD_isError(result)) {
      throw edges_corrupted(
          fmt::format("edge property page zstd decode: {}", ZSTD_getErrorName(result)));
    }
    // A frame that does not state its size can still decode to less than the buffer holds, which
    // would leave a tail that was never written.
    if (result != entry.decoded_len) {
      throw edges_corrupted("edge property page decoded length mismatch");
    }
  } else if (stored.size() != entry.decoded_len) {
    throw edges_corrupted("raw edge property page length mismatch");
  } else {
    checked.size_ = stored.size();
    checked.text_ = ResidentMemory::allocate(checked.size_);
    std::memcpy(checked.text_.chars(), stored.data(), stored.size());
  }

  const std::string_view page(checked.text_.chars(), checked.size_);
  if (page.size() < 4) throw edges_corrupted("edge property page row header truncated");
  if (load_le(page, 0, 4) != entry.row_count) {
    throw edges_corrupted("edge property page row count mismatch");
  }
  // Every row takes at least one byte, so the count is bounded by the bytes present.
  checked.span_room_ = std::min<uint64_t>(entry.row_count, page.size() - 4);
  // With a row count of 1000 in a page of 14 bytes, only 10 slots are allocated. Ten one-byte rows
  // can fill them, and the index then fails for lack of a tag before an eleventh write.
  checked.span_memory_ = ResidentMemory::allocate(checked.span_room_ * sizeof(PropertyRowSpan));
  // The rows' tags and lengths are screened with their values (the row count before them is
  // not): a value longer than 127 bytes sends its page to the check per value.
  const bool ascii = page_ascii_screen_enabled() && page_bytes_are_ascii(page.substr(4));
  if (ascii) core::profile::record("CheckedPropertyPage.ascii_screened", 0);
  PropertyRowSpan* const spans = reinterpret_cast<PropertyRowSpan*>(checked.span_memory_.data());
  if (row_loads_enabled()) {
    core::profile::record("CheckedPropertyPage.row_loads", 0);
    index_property_page_rows(page, entry.row_count, ascii, spans);
  } else {
    index_property_page_rows_by_field(page, entry.row_count, ascii, spans);
  }
  // Set only once the index is complete; both index functions throw otherwise, so a page that is
  // returned has a span for every counted row.
  checked.span_count_ = entry.row_count;
  return checked;
}

// Clamps the range and does not refuse it: on three rows, (2, 10) gives one cell and (5, 10) gives
// none. `to` is clamped first, so `to - from` cannot wrap.
std::vector<PropertyCell> CheckedPropertyPage::rows(uint64_t from, uint64_t to) const {
  to = std::min<uint64_t>(to, span_count_);
  from = std::min(from, to);
  std::vector<PropertyCell> out;
  out.reserve(to - from);
  for (uint64_t r = from; r < to; ++r) {
    const PropertyRowSpan& span = spans()[r];
    // The marker must be tested before the length is used, as it is not the size of any text.
    if (span.length == kNoPropertyValue) {
      out.emplace_back();
    } else {
      out.emplace_back(std::string(text_.chars() + span.start, span.length));
    }
  }
  return out;
}

}  // namespace zelkra::storage::sst::edges
