// The edge table container: every edge of one edge type in one direction, in one object.
// All integers little-endian; ids are 16 bytes that compare big-endian (NodeId order).
//
//   [0, 64)                  header
//   [64, footer_start)       section bodies at the offsets their entries give (ascending,
//                            not overlapping, gaps allowed)
//   [footer_start, N - 105)  section table: section_count entries back to back
//   [N - 105, N - 20)        fixed tail, 85 bytes
//   [N - 20, N)              trailer
//
//   header   "VQEDGE\0\0" | u8 format_major = 1 | u8 format_minor (0..2, written 2)
//            | u16 header_size = 64 | u32 flags | 16 edge type digest
//            | 16 source label digest | 16 target label digest
//            (digests: the first 16 bytes of BLAKE3 of the name, "_" for an undeclared label)
//   flags    0x1 HAS_PROPERTIES | 0x2 HAS_TOMBSTONES | 0x4 HAS_HUB_KEYS | 0x8 INVERSE;
//            bits 4 to 31 reserved, a header setting any of them is refused
//   entry    u16 kind | u64 offset | u64 length | u8 codec | u8 reserved = 0
//            | u64 xxh3_64(stored body) | u8 name_len | name (UTF-8)
//   tail     u32 section_count | u64 key_count | u64 edge_count | u8 offsets_bits
//            | 16 min_key | 16 max_key | u64 min_lsn | u64 max_lsn
//            | u64 schema_version_min | u64 schema_version_max
//   trailer  u64 xxh3_64(section table ‖ tail) | u32 footer_len | "VQEDGE" 0xFE 0xEF
//
// Section kinds: 1 key_ids, 2 offsets, 3 partners, 4 per_edge_lsn, 5 per_edge_tombstones,
// 6 fence index, 7 edge ordinal, 8 page checksum directory, 9 identity binding, 256 property
// stream (named). Kinds 1 to 9 occur at most once and are stored with codec 0; 8 and 9 are
// unnamed. These bytes are in every stored edge table: never change their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage::sst::edges {

using core::NodeId;

// Decoders that see only bytes report damage under this path; the paged reader replaces it
// with the object path.
inline constexpr std::string_view kEdgesPath = "<edges>";

// Counts at or above these bounds have a byte length past 64 bits as 16-byte key ids (2^60)
// or 8-byte LSNs (2^61); the decoders refuse them before multiplying.
inline constexpr uint64_t k2Pow60 = 1ull << 60;
inline constexpr uint64_t k2Pow61 = 1ull << 61;

inline core::StorageError edges_corrupted(std::string detail) {
  return core::StorageError::corrupted(std::string(kEdgesPath), std::move(detail));
}

namespace section_kind {
inline constexpr uint16_t kKeyIds = 1;
inline constexpr uint16_t kOffsets = 2;
inline constexpr uint16_t kPartners = 3;
inline constexpr uint16_t kPerEdgeLsn = 4;
inline constexpr uint16_t kTombstones = 5;
inline constexpr uint16_t kFenceIndex = 6;
inline constexpr uint16_t kEdgeOrdinal = 7;
inline constexpr uint16_t kPageChecksums = 8;
inline constexpr uint16_t kIdentityBinding = 9;
inline constexpr uint16_t kPropertyStream = 256;
}  // namespace section_kind

inline constexpr std::array<char, 8> kEdgeSstMagic{'V', 'Q', 'E', 'D', 'G', 'E', 0, 0};
inline constexpr std::array<char, 8> kEdgeSstEndMagic{'V', 'Q', 'E', 'D', 'G', 'E', '\xFE', '\xEF'};
inline constexpr uint8_t kEdgeFormatMajor = 1;
inline constexpr uint8_t kEdgeFormatMinor = 2;
inline constexpr uint16_t kEdgeHeaderSize = 64;
inline constexpr size_t kEdgeTrailerSize = 20;
inline constexpr size_t kEdgeTailSize = 85;
inline constexpr size_t kEdgeFixedFooterSize = kEdgeTailSize + kEdgeTrailerSize;  // 105
inline constexpr size_t kSectionEntryHeadSize = 29;

inline constexpr uint32_t kFlagHasProperties = 0x1;
inline constexpr uint32_t kFlagHasTombstones = 0x2;
inline constexpr uint32_t kFlagHasHubKeys = 0x4;
inline constexpr uint32_t kFlagInverse = 0x8;
inline constexpr uint32_t kKnownFlags = 0xF;

using Digest16 = std::array<uint8_t, 16>;

struct EdgeSstHeader {
  Digest16 edge_type_digest{};
  Digest16 source_label_digest{};
  Digest16 target_label_digest{};
  uint32_t flags = 0;
  uint8_t format_major = kEdgeFormatMajor;
  uint8_t format_minor = kEdgeFormatMinor;

  // A header for a new table of the current format; pass "_" for an undeclared label.
  static EdgeSstHeader make(std::string_view edge_type, std::string_view source_label,
                            std::string_view target_label, uint32_t flags);
  // Appends the 64 header bytes.
  void encode(std::string& out) const;
  // Parses the first 64 bytes of an object image.
  static EdgeSstHeader parse(std::string_view image);

  bool has_tombstones() const { return (flags & kFlagHasTombstones) != 0; }

  friend bool operator==(const EdgeSstHeader&, const EdgeSstHeader&) = default;
};

struct EdgeSectionEntry {
  uint16_t kind = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t codec = 0;
  uint64_t checksum = 0;
  std::string name;

  friend bool operator==(const EdgeSectionEntry&, const EdgeSectionEntry&) = default;
};

// Appends one section table entry in wire form; a name over 255 bytes is refused.
void encode_section_entry(const EdgeSectionEntry& entry, std::string& out);

struct EdgeSstFooter {
  std::vector<EdgeSectionEntry> sections;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint8_t offsets_bits = 24;
  NodeId min_key;
  NodeId max_key;
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
  uint64_t footer_start = 0;  // set by parse; encode uses the buffer's length

  // `footer_len` from the trailer at the end of `bytes` (the last 20 or more object bytes).
  static uint32_t parse_trailer(std::string_view bytes);
  // Parses exactly the last `footer_len` bytes of an object of `object_length` bytes. Checks
  // the footer's own checksum and the placement of every section; bodies are not touched.
  static EdgeSstFooter parse(uint64_t object_length, std::string_view footer_bytes);
  // Appends table, tail, checksum, length and end magic to `object` (whose length is the
  // footer start) and returns `footer_len`. The table is written as given, unsorted and
  // unchecked.
  uint32_t encode(std::string& object) const;

  // The one entry of `kind`: missing or repeated is damage.
  const EdgeSectionEntry& required_section(uint16_t kind) const;
  // The entry of `kind` if any: repeated is damage.
  const EdgeSectionEntry* optional_section(uint16_t kind) const;
  std::vector<const EdgeSectionEntry*> sections_of_kind(uint16_t kind) const;
};

}  // namespace zelkra::storage::sst::edges
