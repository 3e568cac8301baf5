// Search version table: the versions of the nodes one text v4 or vector v6 segment covers, one
// record per NodeId in ascending order, grouped in pages of 512 records with a sparse directory.
// It starts right after the segment's 8-byte magic; every offset inside is relative to its
// first byte. All integers little-endian; NodeIds are 16 bytes ordered big-endian.
//
//   table   header (160) | records (48 × record_count) | directory (80 × page_count)
//   header  0 "ZELKSV01" | 8 u16 format 1 | 10 u16 header length 160 | 12 u16 record length 48
//           | 14 u16 entry length 80 | 16 u32 records per page 512 | 20 4 zero
//           | 24 u64 record_count | 32 u64 live_count | 40 u64 suppress_count
//           | 48 u32 page_count | 52 4 zero | 56 u64 records_offset 160
//           | 64 u64 directory_offset | 72 u64 directory_length (≤ 64 MiB)
//           | 80 u64 min_lsn | 88 u64 max_lsn | 96 16 first_node_id | 112 16 last_node_id
//           | 128 u64 content_checksum (nonzero XXH3 of the records region)
//           | 136 u64 directory_digest (nonzero XXH3 of the directory region)
//           | 144 u32 header_crc (CRC-32 of the 160 bytes, these 4 taken as zero) | 148 12 zero
//   record  0 16 node_id | 16 u64 lsn (never 0) | 24 u64 payload_fingerprint
//           | 32 u64 payload_ordinal (suppress: 2^64 − 1) | 40 u8 operation (1 live, 2 suppress)
//           | 41 7 zero
//   entry   0 16 first_node_id | 16 16 last_node_id | 32 u64 first_record | 40 u32 record_count
//           | 44 u32 live_count | 48 u32 suppress_count | 52 u32 page_crc (CRC-32 of the page's
//           records) | 56 u64 min_lsn | 64 u64 max_lsn | 72 8 zero
//
// These bytes are stored in every Search-LSM segment: never change their meaning. Every check
// failure here is StorageError::Invariant with the quoted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/object_store/byte_range.h"
#include "zelkra/storage/search/lsm/search_lsm_rules.h"

namespace zelkra::storage::search {

inline constexpr std::string_view kVersionTableMagic = "ZELKSV01";
inline constexpr uint16_t kVersionTableFormat = 1;
inline constexpr uint64_t kVersionHeaderBytes = 160;
inline constexpr uint64_t kVersionRecordBytes = 48;
inline constexpr uint64_t kVersionEntryBytes = 80;
inline constexpr uint32_t kVersionRecordsPerPage = 512;
inline constexpr uint64_t kVersionPageBytes = kVersionRecordBytes * kVersionRecordsPerPage;
inline constexpr uint64_t kVersionDirectoryMaxBytes = 64ull << 20;
// The largest directory whose entries fit in 64 MiB, and the records it can index.
inline constexpr uint64_t kVersionMaxPages = kVersionDirectoryMaxBytes / kVersionEntryBytes;
inline constexpr uint64_t kVersionMaxRecords = kVersionMaxPages * kVersionRecordsPerPage;

// One version of one node in one segment.
struct SearchVersionRecord {
  SearchVersionOp op = SearchVersionOp::Live;
  uint64_t payload_ordinal = 0;  // live records only; kSuppressOrdinal for a suppress record
  core::NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;

  static SearchVersionRecord live(core::NodeId id, uint64_t lsn, uint64_t ordinal,
                                  uint64_t fingerprint) {
    return {SearchVersionOp::Live, ordinal, id, lsn, fingerprint};
  }
  static SearchVersionRecord suppress(core::NodeId id, uint64_t lsn,
                                      uint64_t fingerprint = kSuppressFingerprint) {
    return {SearchVersionOp::Suppress, kSuppressOrdinal, id, lsn, fingerprint};
  }
  bool is_live() const { return op == SearchVersionOp::Live; }
  friend bool operator==(const SearchVersionRecord&, const SearchVersionRecord&) = default;
};

// The reference a segment footer carries to its table; 100 bytes on the wire.
struct SearchVersionTableRef {
  uint64_t table_offset = 0;
  uint64_t table_length = 0;
  uint64_t record_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint32_t page_count = 0;
  core::NodeId first_node_id;
  core::NodeId last_node_id;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t content_checksum = 0;

  friend bool operator==(const SearchVersionTableRef&, const SearchVersionTableRef&) = default;
  // True when any of the 11 fields differs.
  bool ne(const SearchVersionTableRef& other) const { return !(*this == other); }
};

// The varying fields of a table header; the constant fields are checked, not kept.
struct SearchVersionTableHeader {
  uint64_t record_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint32_t page_count = 0;
  uint64_t directory_offset = 0;
  uint64_t directory_length = 0;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  core::NodeId first_node_id;
  core::NodeId last_node_id;
  uint64_t content_checksum = 0;
  uint64_t directory_digest = 0;
  friend bool operator==(const SearchVersionTableHeader&,
                         const SearchVersionTableHeader&) = default;
};

struct SearchVersionDirectoryEntry {
  core::NodeId first_node_id;
  core::NodeId last_node_id;
  uint64_t first_record = 0;
  uint32_t record_count = 0;
  uint32_t live_count = 0;
  uint32_t suppress_count = 0;
  uint32_t page_crc = 0;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  friend bool operator==(const SearchVersionDirectoryEntry&,
                         const SearchVersionDirectoryEntry&) = default;
};

namespace search_delta {

// Appends the 48 bytes of a record: a suppress record with the sentinel ordinal and code 2.
void append_version_record(std::string& out, const SearchVersionRecord& record);
void append_directory_entry(std::string& out, const SearchVersionDirectoryEntry& entry);
// The 160 header bytes, header_crc included.
std::string encode_version_table_header(const SearchVersionTableHeader& header);

// The table's consistency rules; returns the absolute end (table_offset + table_length).
uint64_t check_table_reference(const SearchVersionTableRef& ref);

// The reference a header describes when its table starts at `table_offset`.
SearchVersionTableRef reference_from_header(const SearchVersionTableHeader& header,
                                            uint64_t table_offset);

// Magic and length, CRC, constant fields, the reference rules, then the bounds.
SearchVersionTableHeader parse_version_table_header(std::string_view bytes);

// The directory as an ordered partition of the records agreeing with the header.
std::vector<SearchVersionDirectoryEntry> decode_directory(std::string_view bytes,
                                                          const SearchVersionTableHeader& header);

// The page whose [first_node_id, last_node_id] holds `id`, if any. Found does not mean that
// the page holds a record of `id`.
std::optional<size_t> find_directory_entry(std::span<const SearchVersionDirectoryEntry> entries,
                                           const core::NodeId& id);

// The absolute byte range of a page, which must lie inside its table.
ByteRange check_page_range(uint64_t table_offset, uint64_t table_length, uint64_t first_record,
                           uint32_t record_count);

// The records of one page, checked against its bytes' CRC, the record rules and its entry.
std::vector<SearchVersionRecord> decode_version_page(std::string_view bytes,
                                                     const SearchVersionDirectoryEntry& entry);
// The checks of decode_version_page alone, for readers that then take single records from the
// checked bytes (lookups) or none at all (the scrub).
void check_version_page(std::string_view bytes, const SearchVersionDirectoryEntry& entry);
// Record `index` of a checked page, and the record of `id` in a checked page, if any.
SearchVersionRecord read_checked_record(std::string_view page, size_t index);
std::optional<SearchVersionRecord> find_checked_record(std::string_view page,
                                                       const core::NodeId& id);

// A NodeId as the list of its 16 byte values in decimal: "[0, 17, 255, ...]".
std::string node_id_byte_list(const core::NodeId& id);

}  // namespace search_delta
}  // namespace zelkra::storage::search
