// The vector v5 segment ("ZELKVG05"): every vector of an index's base in pages under a tree of
// int8 centroids. All integers little-endian. File of length T with a footer of F bytes:
//
//   offset        size        content
//   0             8           magic "ZELKVG05"
//   8             T - 28 - F  page blocks: per page its navigation block, then its exact block
//   T - 20 - F    F           the footer (below)
//   T - 20        8           end magic "ZVG5END!"
//   T - 12        8           u64 F
//   T - 4         4           u32 crc32 of the F footer bytes
//
// Footer, fields back to back in this order (strings and sequences carry a u64 count, an
// option a tag byte 0/1):
//   u16 version = 5 | u32 dimension | string metric ("cosine", "dot", "euclidean") |
//   u64 point_count | min_node_id[16] | max_node_id[16] | u32 root |
//   seq centroids: seq<i8> codes | f32 scale | seq<u32> children | option<u32> leaf_page |
//   seq pages: u32 rows | nav block ref | exact block ref       (44 bytes each)
//     block ref: u64 offset | u32 length | u32 raw_length | u32 crc32 (of the stored bytes)
//   seq<string> filter_properties (strictly ascending) | u32 rows_per_page | u16 branch_factor
//
// F = 58 + metric + 8 + the sum over centroids of (21 + codes + 4 x children + 4 with a leaf
// page) + 8 + 44 x pages + 8 + the sum over properties of (8 + name) + 6.
// These bytes are stored in every vector v5 base: never change their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {
class SpoolTempFile;
}

namespace zelkra::storage::vector_v5 {

inline constexpr std::string_view kSegmentMagic = "ZELKVG05";
inline constexpr std::string_view kTrailerMagic = "ZVG5END!";
inline constexpr uint64_t kTrailerBytes = 20;
inline constexpr uint16_t kFormatVersion = 5;
inline constexpr uint64_t kMaxFooterBytes = 268'435'456;
inline constexpr uint64_t kMaxStoredBlockBytes = 536'870'912;
inline constexpr uint64_t kMaxRawBlockBytes = 1'073'741'824;
inline constexpr uint64_t kMaxDimension = 1'048'576;

struct VectorV5BlockRef {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t raw_length = 0;
  uint32_t crc32 = 0;
  bool operator==(const VectorV5BlockRef&) const = default;
};

struct VectorV5PageRef {
  uint32_t rows = 0;
  VectorV5BlockRef nav;
  VectorV5BlockRef exact;
  bool operator==(const VectorV5PageRef&) const = default;
};

// A leaf names one page; a branch lists its children by position in the centroid list.
struct VectorV5Centroid {
  std::vector<int8_t> codes;
  float scale = 0;
  std::vector<uint32_t> children;
  std::optional<uint32_t> leaf_page;
  bool operator==(const VectorV5Centroid&) const = default;
};

struct Footer {
  uint16_t version = kFormatVersion;
  uint32_t dimension = 0;
  std::string metric;
  uint64_t point_count = 0;
  core::NodeId min_node_id;
  core::NodeId max_node_id;
  uint32_t root = 0;
  std::vector<VectorV5Centroid> centroids;
  std::vector<VectorV5PageRef> pages;
  std::vector<std::string> filter_properties;
  uint32_t rows_per_page = 0;
  uint16_t branch_factor = 0;
  bool operator==(const Footer&) const = default;
};

// F by the formula above (saturating).
uint64_t footer_length(const Footer& footer);
// The footer's bytes.
std::string encode_footer(const Footer& footer);
// Writes the footer and the trailer at the output's current position.
void write_footer(SpoolTempFile& output, const Footer& footer);
// Decodes the footer bytes; errors are core::BinaryDecodeError with the serialiser's text.
Footer decode_footer(std::string_view bytes);

// The footer length and CRC-32 of the 20-byte trailer.
std::pair<uint64_t, uint32_t> parse_trailer(std::string_view bytes);
// (object length - 20) - footer length, or "vector v5 footer starts before object".
uint64_t footer_start(uint64_t before_trailer, uint64_t footer_length);
// Nothing when equal, else "vector v5 {name} length {actual} != expected {expected}".
void length_mismatch_error(uint64_t actual, uint64_t expected, std::string_view name);

}  // namespace zelkra::storage::vector_v5
