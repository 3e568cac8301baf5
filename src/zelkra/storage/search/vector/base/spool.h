// The spool format shared by every spool of a vector v5 build (the builder's intake spool, the
// partition spools and the split children), the build's settings, options and counters, and
// the routines that create, frame, rewind and read spools. All integers little-endian.
//
//   header   "ZV5SPL01" | u32 dimension                                          12 bytes
//   row      u32 L | payload[L] | u32 crc32(payload)        rows back to back to the end
//   payload  node id[16] (stored byte order) | dim x f32 | u32 n |
//            n x (u32 p | property[p] (UTF-8) | u32 v | encoded value[v] (UTF-8))
//
// So L = 20 + 4 x dim + the sum of (8 + p + v); entries ascend by property bytes. Encoded filter
// values: "b:0" / "b:1" for booleans, "s:" followed by the text for strings. No end marker: the
// end of the file ends the rows. Every row read back is checked (frame length, CRC-32, then
// field by field), so a damaged or short spool fails the build with its own text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/search/vector/base/spool_file.h"

namespace zelkra::storage::vector_v5 {

inline constexpr std::string_view kSpoolMagic = "ZV5SPL01";
inline constexpr uint64_t kSpoolHeaderBytes = 12;
inline constexpr uint64_t kMinMemoryBudget = 65536;
inline constexpr uint64_t kMaxRowFilters = 65536;
inline constexpr uint64_t kMaxFilterFieldBytes = 16'777'216;

// Filled by the caller of a build.
struct VectorV5BuildSettings {
  std::filesystem::path spool_dir;
  uint64_t memory_budget = 268'435'456;
  uint64_t quantile_sample_rows = 16384;
};

struct VectorV5BuildOptions {
  uint64_t target_rows_per_page = 512;  // 1 to 2^32 - 1
  uint64_t branch_factor = 8;           // 2 to 64 (65 to 65535 refused by a separate limit)
  int32_t zstd_level = 3;               // -7 to 22
};

struct VectorV5BuildStats {
  uint64_t input_rows = 0;
  uint64_t point_count = 0;
  uint64_t page_count = 0;
  uint64_t partition_nodes = 0;
  uint64_t max_partition_depth = 0;
  uint64_t max_sample_rows = 0;
  uint64_t peak_bytes = 0;
  uint64_t working_set_bytes = 0;
  uint64_t metadata_bytes = 0;
  uint64_t spool_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t rows_per_page = 0;
};

// One decoded row. `payload` keeps the raw bytes so a row is copied into another spool as is.
struct VectorV5SpoolRow {
  core::NodeId node_id;
  std::vector<float> vector;
  std::vector<std::pair<std::string, std::string>> filters;
  std::string payload;
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// The memory charge of one decoded row, used by every scan of a build: 4 x components +
// payload length + the sum over filter pairs of (property + value + 48), saturating.
uint64_t row_working_estimate(const VectorV5SpoolRow& row);

// The payload of one row; the caller has checked the field limits.
std::string encode_spool_payload(const core::NodeId& id, std::span<const float> vector,
                                 std::span<const std::pair<std::string, std::string>> filters);

// A new spool in `dir` holding the header; positioned after it. Its byte count starts at 12.
SpoolFile create_spool(const std::filesystem::path& dir, uint64_t dimension);
// Writes u32 L, the payload and its CRC-32; L of 2^32 or more is refused before any write.
void write_spool_row(SpoolFile& spool, std::string_view payload);
// Moves to offset 0 and checks the header's magic and dimension; the file is then positioned
// at the first row.
void rewind_spool(SpoolFile& spool, uint64_t dimension);
// The next row, or none at a clean end of the spool. `limit` bounds a framed row (L + 8).
std::optional<VectorV5SpoolRow> read_spool_row(SpoolFile& spool, uint64_t dimension,
                                               uint64_t limit);

}  // namespace zelkra::storage::vector_v5
