/*
 * Tests the sketch at three levels: the exact register and header bytes, the way typed column
 * values turn into hashes, and the quality of the estimate. Column tests go through sketch_of,
 * which builds a one-column batch and runs update_column on it, so type checks and null handling
 * are exercised along the way. The estimate is judged both against known distinct counts and
 * against ldexp_estimate, a second calculation that must agree to the last integer.
 */
#include "zelkra/storage/sst/nodes/sketch/hll_sketch.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::nodes {
namespace {

using catalog::DataType;
using core::StorageError;
using testing::property;
using Kind = DataType::Kind;

// The sketch of one column `p` declared `kind` holding `array`, fed as a node SST batch would.
HllSketch sketch_of(Kind kind, const std::shared_ptr<arrow::Array>& array) {
  const std::vector<catalog::PropertyDef> properties = {property("p", kind)};
  // The field takes the declared type while `array` may have another. RecordBatch::Make does not
  // compare the two, which lets a test hand update_column a column of the wrong type.
  const auto schema = arrow::schema({arrow::field("prop_p", property_arrow_type({kind}))});
  const auto batch = arrow::RecordBatch::Make(schema, array->length(), {array});
  std::map<std::string, HllSketch> sketches;
  sketches.emplace("prop_p", HllSketch(kNodeSstHllPrecision));
  HllSketch::update_column(properties, sketches, *batch);
  return sketches.at("prop_p");
}

template <class Builder, class T>
std::shared_ptr<arrow::Array> array_of(const std::vector<T>& values,
                                       std::shared_ptr<arrow::DataType> type = nullptr) {
  Builder builder = type ? Builder(type, arrow::default_memory_pool()) : Builder();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

// Counts the registers that are not 0. One distinct value sets exactly one register, so for a
// handful of values this is the number of distinct hashes unless two share a register.
size_t set_registers(const HllSketch& s) {
  return std::count_if(s.registers().begin(), s.registers().end(), [](uint8_t r) { return r; });
}

TEST(HllSketch, SerialisedHeaderAndRoundTrip) {
  HllSketch sketch(10);
  sketch.add_hash(0);                          // register 0, rank 65 - 10
  // The top ten bits are all set, which selects register 1023. The rest is 1, with 63 leading
  // zeros in 64 bits, so the rank is 63 - 10 + 1 = 54.
  sketch.add_hash(0xFFC0000000000000ULL | 1);  // register 1023, rank 64 - 10
  const auto bytes = sketch.to_bytes();
  ASSERT_EQ(bytes.size(), 1032u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<uint8_t>{0x48, 0x4C, 0x4C, 0x2B, 0x01, 0x0A, 0x00, 0x00}));
  // Registers start after the 8 header bytes, so register i is at bytes[8 + i].
  EXPECT_EQ(bytes[8], 55);
  EXPECT_EQ(bytes[8 + 1023], 54);
  const HllSketch back = HllSketch::from_bytes(bytes);
  EXPECT_EQ(back.precision(), 10);
  EXPECT_EQ(back.registers(), sketch.registers());
}

TEST(HllSketch, ParseNamesTheFirstFailingCheck) {
  const auto good = HllSketch(10).to_bytes();
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  // Each case breaks one thing in an otherwise good sketch of 1032 bytes. The precision cases also
  // make the register count wrong, since 1024 registers fit neither 19 nor 3, so they show that
  // the range is checked before the count.
  const Case cases[] = {
      {"short", [](auto& b) { b.resize(7); }, "HLL sketch too short: 7 bytes"},
      {"magic", [](auto& b) { b[3] = '-'; }, "HLL sketch has invalid magic"},
      {"version", [](auto& b) { b[4] = 2; }, "HLL sketch unsupported version 2"},
      {"precision high", [](auto& b) { b[5] = 19; }, "HLL sketch precision 19 out of range"},
      {"precision low", [](auto& b) { b[5] = 3; }, "HLL sketch precision 3 out of range"},
      {"registers", [](auto& b) { b.pop_back(); },
       "HLL sketch register count mismatch: declared 1024 bytes, got 1023"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    EXPECT_THROW_MESSAGE(HllSketch::from_bytes(bytes), StorageError,
                         std::string("invariant violation: ") + c.message)
        << c.name;
  }
  auto spare = good;
  spare[6] = 9;  // bytes 6 and 7 are not checked
  EXPECT_EQ(HllSketch::from_bytes(spare).registers(), HllSketch(10).registers());
}

TEST(HllSketch, ValuesHashByTheirStoredBytes) {
  arrow::Int64Builder nulls;
  ASSERT_TRUE(nulls.AppendNulls(100).ok());
  // Nulls are not values: a hundred of them must leave every register at 0.
  EXPECT_TRUE(sketch_of(Kind::Int64, nulls.Finish().ValueOrDie()).empty());

  std::vector<bool> flags(1000);
  for (size_t i = 0; i < flags.size(); ++i) flags[i] = i % 3 == 0;
  // Of the 1000 flags 334 are true, but there are only two distinct bytes to hash, hence two
  // registers.
  EXPECT_EQ(set_registers(sketch_of(Kind::Bool, array_of<arrow::BooleanBuilder>(flags))), 2u);

  const auto int32_zero = sketch_of(Kind::Int32, array_of<arrow::Int32Builder>(std::vector{0}));
  const auto date_zero = sketch_of(Kind::Date32, array_of<arrow::Date32Builder>(std::vector{0}));
  const auto int64_zero =
      sketch_of(Kind::Int64, array_of<arrow::Int64Builder>(std::vector<int64_t>{0}));
  EXPECT_EQ(int32_zero.registers(), date_zero.registers());
  // The same number in 4 and in 8 bytes gives different hashes, so the declared width is part of a
  // value's identity.
  EXPECT_NE(int32_zero.registers(), int64_zero.registers());

  std::vector<double> nans;
  // The payloads must not be 0, since these exponent bits with an empty fraction mean infinity.
  // Four payloads with two signs make eight different NaN patterns, which must all fall into one
  // register, the same as that of plain NAN.
  for (uint64_t payload : {1ULL, 2ULL, 0x12345ULL, 0x8000000000000ULL}) {
    for (uint64_t sign : {0ULL, 1ULL << 63}) {
      nans.push_back(std::bit_cast<double>(sign | 0x7FF0000000000000ULL | payload));
    }
  }
  EXPECT_EQ(set_registers(sketch_of(Kind::Float64, array_of<arrow::DoubleBuilder>(nans))), 1u);
  EXPECT_EQ(sketch_of(Kind::Float64, array_of<arrow::DoubleBuilder>(nans)).registers(),
            sketch_of(Kind::Float64, array_of<arrow::DoubleBuilder>(std::vector<double>{NAN}))
                .registers());
  EXPECT_NE(
      sketch_of(Kind::Float64, array_of<arrow::DoubleBuilder>(std::vector{0.0})).registers(),
      sketch_of(Kind::Float64, array_of<arrow::DoubleBuilder>(std::vector{-0.0})).registers());

  // A column whose type is not the declared one is skipped.
  EXPECT_TRUE(sketch_of(Kind::Int64, array_of<arrow::Int32Builder>(std::vector{1, 2})).empty());
}

TEST(HllSketch, EstimatesStayWithinTheSketchError) {
  // Standard error of precision 10: 1.04 / sqrt(1024), about 3.3%; allow three of it.
  const double tolerance = 3 * 1.04 / 32;
  // With 1024 registers linear counting ends at an estimate of 2560, so 1000 tests that branch and
  // the larger counts test the harmonic sum.
  for (int64_t distinct : {1000, 10000, 100000, 1000000}) {
    std::vector<int64_t> values;
    values.reserve(distinct * 2);
    for (int64_t i = 0; i < distinct; ++i) values.push_back(i * 7919);
    for (int64_t i = 0; i < distinct; ++i) values.push_back(i * 7919);  // repeats add nothing
    const auto sketch = sketch_of(Kind::Int64, array_of<arrow::Int64Builder>(values));
    const double estimate = static_cast<double>(sketch.estimate());
    EXPECT_NEAR(estimate / static_cast<double>(distinct), 1.0, tolerance) << distinct;
    // Through the serialised form as the planner reads it.
    EXPECT_EQ(HllSketch::from_bytes(sketch.to_bytes()).estimate(), sketch.estimate());
  }
  EXPECT_EQ(HllSketch(10).estimate(), 0u);
}

// The estimate as alpha * m^2 / sum(2^-register) with each term from std::ldexp, the road
// ZELKRA_HLL_POWER_TABLE=0 keeps: the table of powers must give the very same integer.
uint64_t ldexp_estimate(const HllSketch& sketch) {
  const double m = static_cast<double>(sketch.registers().size());
  const uint8_t p = sketch.precision();
  const double alpha = p == 4 ? 0.673 : p == 5 ? 0.697 : p == 6 ? 0.709 : 0.7213 / (1 + 1.079 / m);
  double z = 0;
  size_t zeros = 0;
  for (const uint8_t reg : sketch.registers()) {
    z += std::ldexp(1.0, -static_cast<int>(reg));
    zeros += reg == 0;
  }
  double e = alpha * m * m / z;
  if (e <= 2.5 * m && zeros != 0) e = m * std::log(m / static_cast<double>(zeros));
  const double rounded = std::round(e);
  if (!(rounded >= 0)) return 0;
  if (rounded >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rounded);
}

TEST(HllSketch, EstimatesAsTheLdexpSum) {
  std::mt19937_64 rng(41);
  // 4, 5 and 6 each have an alpha of their own, while the larger ones share the formula.
  for (const uint8_t precision : {4, 5, 6, 10, 14, 18}) {
    HllSketch sketch(precision);
    // An untouched sketch has only zero registers and must give 0 on both roads. The braces around
    // `precision` make it print as a number, not as a character.
    EXPECT_EQ(sketch.estimate(), ldexp_estimate(sketch)) << int{precision};
    // From a few values (linear counting) to many (the harmonic sum).
    for (const uint64_t values : {1ULL, 37ULL, 5000ULL, 400000ULL}) {
      // The sketch is not reset between rounds, so it has taken 1, 38, 5038 and 405038 hashes when
      // it is compared. At precision 18 even the last stays within linear counting, whose limit
      // there is 655360.
      for (uint64_t i = 0; i < values; ++i) sketch.add_hash(rng());
      EXPECT_EQ(sketch.estimate(), ldexp_estimate(sketch)) << int{precision} << " " << values;
    }
    // Registers of every value a stored sketch may hold, up to 255.
    std::vector<uint8_t> bytes = sketch.to_bytes();
    // The header length, found by subtracting the registers from the whole; the header must stay
    // intact for from_bytes to accept the bytes.
    const size_t first = bytes.size() - sketch.registers().size();
    // add_hash cannot go above 65 - p, which is 61 at precision 4, so higher table entries are
    // reached only through stored bytes like these.
    for (size_t k = first; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(rng() % 256);
    const HllSketch high = HllSketch::from_bytes(bytes);
    EXPECT_EQ(high.estimate(), ldexp_estimate(high)) << int{precision};
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
