// HllSketch: the HyperLogLog sketch of the distinct values of one typed property column.
//
// Serialised form, 8 + 2^p bytes, nothing else around it:
//
//   offset  size  content
//   0       4     magic "HLL+"
//   4       1     version = 1
//   5       1     precision p (4..18; node SSTs use 10)
//   6       2     zero (not checked when read)
//   8       2^p   registers, register 0 first
//
// A value enters as h = XXH3-64 (seed 0) of its bytes: Bool one byte 0/1; Int32 and Date32 the
// 4 little-endian bytes; Int64 and TimestampMicrosUtc the 8 little-endian bytes; Float32 and
// Float64 the little-endian IEEE bits, every NaN first made the canonical quiet NaN (-0.0 and
// 0.0 stay apart); Utf8, LargeUtf8 and Binary their bytes. Register h >> (64 - p) takes the
// larger of itself and the rank: leading zeros of h with its top p bits cleared, minus p, plus 1
// (65 - p for no bit set). These bytes are stored in table statistics: never change them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema.h"

namespace arrow {
class RecordBatch;
}

namespace zelkra::storage::sst::nodes {

inline constexpr std::array<char, 4> kHllMagic{'H', 'L', 'L', '+'};
inline constexpr uint8_t kHllVersion = 1;
inline constexpr size_t kHllHeaderBytes = 8;
inline constexpr uint8_t kNodeSstHllPrecision = 10;

class HllSketch {
 public:
  // A sketch with every register 0; `precision` must lie in 4..18.
  explicit HllSketch(uint8_t precision);

  // Whether columns of this declared type get a sketch: the scalar types; vectors and Json not.
  static bool sketches(catalog::DataType::Kind kind);

  // Adds every non-null value of every sketched column of `batch` (a node SST batch) to the
  // sketch kept under its column name ("prop_" + name). A property without a sketch, a missing
  // column and a column whose type is not the declared one are skipped. Never fails.
  static void update_column(std::span<const catalog::PropertyDef> properties,
                            std::map<std::string, HllSketch>& sketches,
                            const arrow::RecordBatch& batch);

  void add_hash(uint64_t hash);

  std::vector<uint8_t> to_bytes() const;
  // Checks, in order (StorageError::Invariant): "HLL sketch too short: {} bytes", "HLL sketch
  // has invalid magic", "HLL sketch unsupported version {}", "HLL sketch precision {} out of
  // range", "HLL sketch register count mismatch: declared {} bytes, got {}".
  static HllSketch from_bytes(std::span<const uint8_t> bytes);

  // The distinct-count estimate: alpha * m^2 / sum(2^-register), by linear counting
  // m * ln(m / zeros) when that is at most 2.5 m and some register is 0; rounded half away
  // from zero. No bias table and no large-range correction.
  uint64_t estimate() const;
  // The union with `other`: each register becomes the larger of the two, in place. Throws
  // StorageError::Invariant "HLL merge precision mismatch: {} vs {}" (this precision first)
  // when the precisions differ, leaving this sketch unchanged.
  void merge(const HllSketch& other);

  uint8_t precision() const { return precision_; }
  const std::vector<uint8_t>& registers() const { return registers_; }
  // True while no value has entered.
  bool empty() const;

 private:
  uint8_t precision_;
  std::vector<uint8_t> registers_;
};

}  // namespace zelkra::storage::sst::nodes
