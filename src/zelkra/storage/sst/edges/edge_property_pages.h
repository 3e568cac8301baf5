// Property streams of an edge table (section kind 256, named): one optional text per edge row,
// in edge ordinal order, cut into checksummed pages so that a reader of a few rows fetches only
// the header, the directory and the pages holding them. All integers little-endian; offsets
// are from the start of the section body.
//
//   header     "VQEPRP02" | u16 version = 1 | u16 flags = 0 | u32 page_count n
//              | u64 row_count (the table's edge_count) | u32 entry_size = 44 | u32 reserved = 0
//   directory  n x entry, in page order, at offset 32
//   entry      u64 first_row | u32 row_count (>= 1) | u64 payload_offset | u64 encoded_len
//              | u64 decoded_len (<= 64 MiB) | u64 xxh3_64(stored page bytes)
//   payloads   the stored pages back to back from 32 + 44 n to the end of the section
//   page       u32 row_count | per row: u8 tag 0 (no value) or u8 tag 1 | u32 m | m UTF-8 bytes
//
// Section codec: 2 pages stored raw (encoded_len = decoded_len), 3 each page one zstd frame;
// 0 and 1 are the older Arrow IPC stream forms (raw, zstd-compressed whole), read only. Pages
// cover the rows contiguously from row 0 and their payloads the section contiguously to its
// end. Stored bytes: never change their meaning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/memory/resident_buffers.h"

namespace zelkra::storage::sst::edges {

inline constexpr std::array<char, 8> kPropertyPageMagic{'V', 'Q', 'E', 'P', 'R', 'P', '0', '2'};
inline constexpr uint16_t kPropertyPageVersion = 1;
inline constexpr size_t kPropertyPageHeaderSize = 32;
inline constexpr size_t kPropertyPageEntrySize = 44;
inline constexpr uint64_t kPropertyPageMaxDecodedBytes = 64ull << 20;
inline constexpr uint64_t kPropertyDirectoryMaxBytes = 64ull << 20;
inline constexpr uint8_t kPropertyCodecIpc = 0;
inline constexpr uint8_t kPropertyCodecIpcZstd = 1;
inline constexpr uint8_t kPropertyCodecPages = 2;
inline constexpr uint8_t kPropertyCodecPagesZstd = 3;
// The stream of the properties that have no declared column: one JSON object per edge.
inline constexpr std::string_view kOverflowStreamName = "__overflow_json";

using PropertyCell = std::optional<std::string>;

struct PropertyPageEntry {
  uint64_t first_row = 0;
  uint32_t row_count = 0;
  uint64_t payload_offset = 0;
  uint64_t encoded_len = 0;
  uint64_t decoded_len = 0;
  uint64_t checksum = 0;

  void encode(std::string& out) const;
  static PropertyPageEntry parse(std::string_view bytes);  // exactly 44 bytes present

  friend bool operator==(const PropertyPageEntry&, const PropertyPageEntry&) = default;
};

// Appends the 32-byte stream header.
void encode_property_page_header(uint32_t page_count, uint64_t row_count, std::string& out);

struct PropertyPageDirectory {
  uint32_t page_count = 0;
  uint64_t directory_end = 0;  // 32 + 44 x page_count
  uint64_t row_count = 0;
  std::vector<PropertyPageEntry> entries;  // filled by read_entries

  // Checks the header of a section of `section_length` bytes whose first `available` bytes
  // are in `bytes`.
  static PropertyPageDirectory parse(std::string_view bytes, uint64_t available,
                                     uint64_t section_length);
  // The header and every entry, with the coverage and contiguity rules checked.
  static PropertyPageDirectory read_entries(std::string_view bytes, uint64_t available,
                                            uint64_t section_length);
};

// Where one row's value lies in its decoded page; `length` kNoPropertyValue: the row has none.
struct PropertyRowSpan {
  uint32_t start = 0;
  uint32_t length = 0;

  friend bool operator==(const PropertyRowSpan&, const PropertyRowSpan&) = default;
};
inline constexpr uint32_t kNoPropertyValue = UINT32_MAX;

// The row index of a decoded page (its u32 row count first): the span of each of its
// `row_count` rows written to `spans`, which has room for min(row_count, page.size() - 4) (every
// row takes a byte), after the row framing and UTF-8 checks of EdgePropertyPage::decode, in its
// order and with its errors; `ascii`: no row byte has its high bit set, so no value is checked
// for UTF-8 on its own. Throws StorageError.
void index_property_page_rows(std::string_view page, uint32_t row_count, bool ascii,
                              PropertyRowSpan* spans);
// The same index built field by field through the little-endian helpers, as pages were indexed
// before (ZELKRA_EDGE_PAGE_ROW_LOADS=0).
void index_property_page_rows_by_field(std::string_view page, uint32_t row_count, bool ascii,
                                       PropertyRowSpan* spans);

// One stored page after every check of EdgePropertyPage::decode: its decoded bytes and where
// each row's value lies in them, so that rows are copied out without walking the page again.
class CheckedPropertyPage {
 public:
  // Checks `stored` against `entry` (length, checksum, zstd frame, row framing, UTF-8) in the
  // order and with the errors of EdgePropertyPage::decode.
  static CheckedPropertyPage check(std::string_view stored, const PropertyPageEntry& entry,
                                   bool compressed);

  uint32_t row_count() const { return span_count_; }
  // Rows [from, to) clamped to the page, as EdgePropertyPage::decode_rows gives them.
  std::vector<PropertyCell> rows(uint64_t from, uint64_t to) const;
  // Row `row` (< row_count) as a view into the page, none when the row has no value.
  std::optional<std::string_view> cell(uint64_t row) const {
    const PropertyRowSpan& span = spans()[row];
    if (span.length == kNoPropertyValue) return std::nullopt;
    return std::string_view(text_.chars() + span.start, span.length);
  }
  // The bytes the page holds in memory.
  uint64_t memory_bytes() const { return size_ + span_room_ * sizeof(PropertyRowSpan); }

 private:
  // The decoded bytes, written once by the decoder (never zero-filled first), in a resident
  // slot when one is free.
  ResidentMemory text_;
  size_t size_ = 0;
  // Where each row's value lies: `span_count_` spans written in room for `span_room_`, in a
  // resident slot when one is free.
  ResidentMemory span_memory_;
  uint32_t span_count_ = 0;
  uint64_t span_room_ = 0;

  const PropertyRowSpan* spans() const {
    return reinterpret_cast<const PropertyRowSpan*>(span_memory_.data());
  }
};

struct EdgePropertyPage {
  // Appends the decoded form of `rows` (no size checks: the column builder makes them).
  static void encode_rows(const std::vector<PropertyCell>& rows, std::string& out);
  // The rows of one stored page, checked against its entry.
  static std::vector<PropertyCell> decode(std::string_view stored, const PropertyPageEntry& entry,
                                          bool compressed);
  // The page's rows [from, to) (to <= the entry's row_count), after the same checks of the
  // whole page as decode: only the rows asked for are copied out.
  static std::vector<PropertyCell> decode_rows(std::string_view stored,
                                               const PropertyPageEntry& entry, bool compressed,
                                               uint64_t from, uint64_t to);
};

}  // namespace zelkra::storage::sst::edges
