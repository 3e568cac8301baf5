// Vector v6 delta segment ("ZELKVG06"): the live rows and suppressions one flush or merge run
// wrote for one vector index. All integers little-endian; NodeIds are their 16 bytes (ordered
// big-endian); the compact binary encoding is core/codec/binary_codec.h.
//
//   object   "ZELKVG06" | search version table (version_table_format.h) at offset 8
//            | page blocks | filter posting blocks | footer | trailer        (no gaps, no padding)
//   trailer  "ZVG6END!" | u64 footer length | u32 crc32(footer)
//   block    one zstd frame of the raw bytes; BlockRef (segment_wire.h): 1 ≤ stored, raw ≤
//            512 MiB, crc32 of the stored bytes, nonzero xxh3 of the raw bytes
//   page     u32 n ≥ 1 | u32 dim | n × (16 node_id | u64 lsn ≠ 0 | u64 payload fingerprint
//            | dim × f32, all finite), rows in ascending NodeId order, consecutive ordinals
//   posting  sparse: ascending ordinals as LEB128 varints (first ordinal, then gaps ≥ 1);
//            dense: bitmap of ceil(rows / 64) × 8 bytes, ordinal i at bit i % 8 of byte i / 8
//   footer   u16 format_version 1 | u32 row_encoding 0 | SearchSegmentWireBinding
//            | u32 dim | u32 metric (0 cosine, 1 dot, 2 euclidean) | i64 live_delta
//            | seq VectorPageRef | seq FilterPropertyRef (names ascending)  (1 B to 128 MiB)
//
// Row ordinals number the live rows 0, 1, ... in NodeId order; a live version record carries
// its row's ordinal, filter postings are sets of ordinals. Field 6 is a signed change of the
// index's live-vector count (search_lsm_rules.h).
//
// These bytes are stored in every vector v6 segment: never change their meaning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage {
class SpoolTempFile;
}

namespace zelkra::storage::vector_v6 {

using search::BlockRef;
using search::FilterPropertyRef;
using search::FilterValue;
using search::FilterValueRef;
using search::VectorPageRef;

inline constexpr std::string_view kMagic = "ZELKVG06";
inline constexpr std::string_view kTrailerMagic = "ZVG6END!";
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint64_t kSmallestObjectBytes = 28;
inline constexpr uint64_t kBlockMaxBytes = 536'870'912;
inline constexpr uint64_t kFooterMaxBytes = 134'217'728;
inline constexpr uint32_t kMaxDim = 1'048'576;
inline constexpr uint16_t kFormatVersion = 1;
inline constexpr uint64_t kVersionTableOffset = 8;
inline constexpr uint64_t kPageHeaderBytes = 8;

// 32 + 4 × dim: the bytes of one page row.
inline uint64_t row_bytes(uint32_t dim) { return 32 + 4 * uint64_t{dim}; }

struct VectorV6Footer {
  uint16_t format_version = kFormatVersion;
  uint32_t row_encoding = 0;
  search::SearchSegmentWireBinding binding;
  uint32_t dim = 0;
  uint32_t metric = 0;
  int64_t live_delta = 0;
  std::vector<VectorPageRef> pages;
  std::vector<FilterPropertyRef> filters;
  friend bool operator==(const VectorV6Footer&, const VectorV6Footer&) = default;
};

// Invariant "vector v6 footer encode failed: {}" above 128 MiB.
std::string encode_footer(const VectorV6Footer& footer);
// Invariant "vector v6 footer decode failed: {}" for malformed bytes or bytes left over. The
// caller has checked the length against the 128 MiB bound.
VectorV6Footer decode_footer(std::string_view bytes);

struct Trailer {
  uint64_t footer_length = 0;
  uint32_t footer_crc32 = 0;
};
std::string encode_trailer(std::string_view footer);
// The footer's page list, read from the reader's position: a u64 count, then per page u64
// first_row | u32 row_count | 16 first | 16 last | u64 min_lsn | u64 max_lsn | BlockRef (u64
// offset | u32 stored | u32 raw | u32 crc32 | u64 xxh3). A short element throws the codec's
// core::BinaryDecodeError ("io error: unexpected end of file"); the count reserves at most
// 1 MiB of pages ahead of reading them.
std::vector<VectorPageRef> decode_vector_page_refs(core::BinaryReader& r);

// The last 20 bytes; Invariant "vector v6 trailer magic/length mismatch".
Trailer parse_trailer(std::string_view bytes);

// One decoded page row; `ordinal` is the page's first ordinal plus the row's position.
struct VectorV6Row {
  uint64_t ordinal = 0;
  core::NodeId node_id;
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;
  std::vector<float> components;
  friend bool operator==(const VectorV6Row&, const VectorV6Row&) = default;
};

// Appends `raw` as one zstd frame at `out`'s current position and returns its reference.
// Invariant "vector v6 {} raw length is invalid", "vector v6 {} compression failed: {}",
// "vector v6 {} compressed length is invalid" with `name`.
BlockRef write_block(SpoolTempFile& out, std::string_view raw, int compression_level,
                     std::string_view name);

}  // namespace zelkra::storage::vector_v6
