/*
 * Estimates how many distinct values a column holds, using a small array of registers.
 * update_column picks the columns of a batch that have a sketch, hashes each non-null value by its
 * bytes and hands the hash to add_hash, which raises one register. estimate turns the registers
 * into a count, merge joins two sketches, and to_bytes and from_bytes carry them through storage.
 * Registers only ever grow, so neither the order of values nor repeats change the result. Hashes
 * must stay the same across builds, since stored registers are merged and compared with new ones.
 */
#include "zelkra/storage/sst/nodes/sketch/hll_sketch.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"

namespace zelkra::storage::sst::nodes {

using catalog::DataType;

namespace {

constexpr uint32_t kCanonicalNan32 = 0x7FC00000U;
constexpr uint64_t kCanonicalNan64 = 0x7FF8000000000000ULL;

// 2^-r for every register value r, each exactly as std::ldexp(1.0, -r) gives it (2^-255 is a
// normal double), so that an estimate sums the same terms in the same order either way.
constexpr std::array<double, 256> kInversePowers = [] {
  std::array<double, 256> powers{};
  double power = 1.0;
  for (double& p : powers) {
    p = power;
    power /= 2;
  }
  return powers;
}();

// ZELKRA_HLL_POWER_TABLE=0: an estimate computes each register's 2^-r with std::ldexp, as it
// did before the table. The planner's statistics estimate every sketch of the manifest when a
// statement first plans, where those calls were half its work. Read once per process.
bool hll_power_table_enabled() {
  // The static local is initialised once, even with several threads calling. Only the exact text
  // "0" turns the table off; an unset variable or any other text leaves it on.
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_HLL_POWER_TABLE");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

template <class T>
uint64_t hash_le(T value) {
  // The raw copy yields little-endian bytes only on a little-endian host; elsewhere the same value
  // would land in other registers than those already stored. The width of T counts too: a 4-byte 0
  // and an 8-byte 0 hash differently.
  static_assert(std::endian::native == std::endian::little);
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  return core::xxh3_64(std::string_view(bytes, sizeof(T)));
}

uint64_t hash_f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  // NaN has many bit patterns; mapping them to one makes all NaNs count as a single distinct
  // value.
  return hash_le(std::isnan(v) ? kCanonicalNan32 : bits);
}

uint64_t hash_f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return hash_le(std::isnan(v) ? kCanonicalNan64 : bits);
}

// The cast to ArrayT is unchecked, so the caller must have compared the array's type first, as
// update_column does. Nulls are skipped and never reach a register.
template <class ArrayT, class Hash>
void add_values(const arrow::Array& array, HllSketch& sketch, Hash hash) {
  const auto& typed = static_cast<const ArrayT&>(array);
  for (int64_t i = 0; i < typed.length(); ++i) {
    if (typed.IsNull(i)) continue;
    sketch.add_hash(hash(typed.GetView(i)));
  }
}

uint64_t hash_bytes(std::string_view bytes) { return core::xxh3_64(bytes); }

// Kinds stored alike share a hash: Int32 with Date32, Int64 with TimestampMicrosUtc. The kinds
// that do nothing here must match those that HllSketch::sketches refuses. A change to any hash
// makes new sketches disagree with stored ones.
void add_column(DataType::Kind kind, const arrow::Array& array, HllSketch& sketch) {
  switch (kind) {
    case DataType::Kind::Bool:
      return add_values<arrow::BooleanArray>(array, sketch, [](bool b) {
        const char byte = b ? 1 : 0;
        return core::xxh3_64(std::string_view(&byte, 1));
      });
    case DataType::Kind::Int32:
      return add_values<arrow::Int32Array>(array, sketch, hash_le<int32_t>);
    case DataType::Kind::Date32:
      return add_values<arrow::Date32Array>(array, sketch, hash_le<int32_t>);
    case DataType::Kind::Int64:
      return add_values<arrow::Int64Array>(array, sketch, hash_le<int64_t>);
    case DataType::Kind::TimestampMicrosUtc:
      return add_values<arrow::TimestampArray>(array, sketch, hash_le<int64_t>);
    case DataType::Kind::Float32:
      return add_values<arrow::FloatArray>(array, sketch, hash_f32);
    case DataType::Kind::Float64:
      return add_values<arrow::DoubleArray>(array, sketch, hash_f64);
    case DataType::Kind::Utf8:
      return add_values<arrow::StringArray>(array, sketch, hash_bytes);
    case DataType::Kind::LargeUtf8:
      return add_values<arrow::LargeStringArray>(array, sketch, hash_bytes);
    case DataType::Kind::Binary:
      return add_values<arrow::BinaryArray>(array, sketch, hash_bytes);
    case DataType::Kind::FloatVector:
    case DataType::Kind::Int8Vector:
    case DataType::Kind::Json:
      return;
  }
}

}  // namespace

// Allocates 2^precision registers, 1024 for precision 10. The range is not checked here;
// from_bytes checks it beforehand, and other callers must keep to it, because add_hash shifts by
// 64 - precision.
HllSketch::HllSketch(uint8_t precision)
    : precision_(precision), registers_(size_t{1} << precision, 0) {}

bool HllSketch::sketches(DataType::Kind kind) {
  return kind != DataType::Kind::FloatVector && kind != DataType::Kind::Int8Vector &&
         kind != DataType::Kind::Json;
}

void HllSketch::update_column(std::span<const catalog::PropertyDef> properties,
                              std::map<std::string, HllSketch>& sketches,
                              const arrow::RecordBatch& batch) {
  for (const auto& def : properties) {
    if (!HllSketch::sketches(def.data_type.kind)) continue;
    const std::string column = property_column_name(def.name);
    const auto sketch = sketches.find(column);
    if (sketch == sketches.end()) continue;
    const auto array = batch.GetColumnByName(column);
    // Besides skipping foreign columns, this comparison is what makes the unchecked cast in
    // add_values valid.
    if (!array || !array->type()->Equals(*property_arrow_type(def.data_type))) continue;
    add_column(def.data_type.kind, *array, sketch->second);
  }
}

// The top bits choose the register and the remaining bits give the rank. With precision 10 and
// hash 1, the index is 0 and `rest` is 1 with 63 leading zeros, so the rank is 63 - 10 + 1 = 54.
// When `rest` is 0 the rank is 55, one above the highest rank a set bit can give.
void HllSketch::add_hash(uint64_t hash) {
  const size_t index = hash >> (64 - precision_);
  const uint64_t rest = hash & (~uint64_t{0} >> precision_);
  const int rank = rest == 0 ? 65 - precision_ : std::countl_zero(rest) - precision_ + 1;
  uint8_t& reg = registers_[index];
  reg = std::max(reg, static_cast<uint8_t>(rank));
}

bool HllSketch::empty() const {
  // add_hash never stores a rank below 1, so a register of 0 means that no value reached it.
  return std::all_of(registers_.begin(), registers_.end(), [](uint8_t r) { return r == 0; });
}

std::vector<uint8_t> HllSketch::to_bytes() const {
  std::vector<uint8_t> out(kHllHeaderBytes + registers_.size(), 0);
  std::memcpy(out.data(), kHllMagic.data(), kHllMagic.size());
  out[4] = kHllVersion;
  out[5] = precision_;
  std::memcpy(out.data() + kHllHeaderBytes, registers_.data(), registers_.size());
  return out;
}

HllSketch HllSketch::from_bytes(std::span<const uint8_t> bytes) {
  using core::StorageError;
  // The length comes first because the checks below read header bytes and the register count
  // subtracts the header size, which would wrap on shorter input.
  if (bytes.size() < kHllHeaderBytes) {
    throw StorageError::invariant(fmt::format("HLL sketch too short: {} bytes", bytes.size()));
  }
  if (std::memcmp(bytes.data(), kHllMagic.data(), kHllMagic.size()) != 0) {
    throw StorageError::invariant("HLL sketch has invalid magic");
  }
  if (bytes[4] != kHllVersion) {
    throw StorageError::invariant(fmt::format("HLL sketch unsupported version {}", bytes[4]));
  }
  const uint8_t precision = bytes[5];
  // Checked before the shift below, so a damaged byte cannot ask for an absurd number of
  // registers.
  if (precision < 4 || precision > 18) {
    throw StorageError::invariant(fmt::format("HLL sketch precision {} out of range", precision));
  }
  const size_t registers = size_t{1} << precision;
  if (bytes.size() - kHllHeaderBytes != registers) {
    throw StorageError::invariant(
        fmt::format("HLL sketch register count mismatch: declared {} bytes, got {}", registers,
                    bytes.size() - kHllHeaderBytes));
  }
  HllSketch sketch(precision);
  // Register values are taken as they are, up to 255, which is why kInversePowers has an entry for
  // every byte value.
  std::copy(bytes.begin() + kHllHeaderBytes, bytes.end(), sketch.registers_.begin());
  return sketch;
}

uint64_t HllSketch::estimate() const {
  const double m = static_cast<double>(registers_.size());
  double alpha;
  switch (precision_) {
    case 4:
      alpha = 0.673;
      break;
    case 5:
      alpha = 0.697;
      break;
    case 6:
      alpha = 0.709;
      break;
    default:
      alpha = 0.7213 / (1 + 1.079 / m);
  }
  double z = 0;
  size_t zeros = 0;
  if (hll_power_table_enabled()) {
    for (uint8_t reg : registers_) {
      z += kInversePowers[reg];
      zeros += reg == 0;
    }
  } else {
    for (uint8_t reg : registers_) {
      z += std::ldexp(1.0, -static_cast<int>(reg));
      zeros += reg == 0;
    }
  }
  double e = alpha * m * m / z;
  // Small counts are read from the share of untouched registers. With 1024 registers and one
  // value, 1023 are zero and 1024 * ln(1024 / 1023) rounds to 1; an empty sketch gives ln(1) = 0.
  // Without a zero register the division would fail, so the harmonic result stands.
  if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
  const double rounded = std::round(e);
  // Written as a negation so that NaN also ends as 0.
  if (!(rounded >= 0)) return 0;
  // The constant is 2^64. Converting a double that large to uint64_t is undefined, and registers
  // near 255 can reach it, so the result is capped first.
  if (rounded >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rounded);
}

void HllSketch::merge(const HllSketch& other) {
  // Registers of different precision cover different parts of the hash, and the loop below would
  // index past the shorter array.
  if (other.precision_ != precision_) {
    throw core::StorageError::invariant(
        fmt::format("HLL merge precision mismatch: {} vs {}", precision_, other.precision_));
  }
  for (size_t i = 0; i < registers_.size(); ++i) {
    // Taking the maximum gives the registers that one sketch would have after seeing both sets of
    // values, so merging the same sketch twice changes nothing.
    registers_[i] = std::max(registers_[i], other.registers_[i]);
  }
}

}  // namespace zelkra::storage::sst::nodes
