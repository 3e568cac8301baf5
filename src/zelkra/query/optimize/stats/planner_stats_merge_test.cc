/*
 * Pins down how bounds and distinct-value sketches fold, mostly through tables of cases and
 * hand-made sketch bytes. Bounds are built by the short helpers and compared whole, except where
 * NaN or signed zeros need a closer look. Sketches start as the serialised form of an empty
 * sketch, get their registers or header overwritten, and are folded into a map whose slots are
 * then inspected.
 */
#include "zelkra/query/optimize/stats/planner_stats_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::query::optimize {
namespace {

using catalog::StatScalar;
using HllSketch = storage::DistinctValueSketch;
using T = StatScalar::Type;
using Bound = std::optional<StatScalar>;

Bound i64(int64_t v) { return StatScalar::of<T::Int64>(v); }
Bound i32(int32_t v) { return StatScalar::of<T::Int32>(v); }
Bound f64(double v) { return StatScalar::of<T::Float64>(v); }
Bound utf8(std::string v) { return StatScalar::of<T::Utf8>(std::move(v)); }
Bound large(std::string v) { return StatScalar::of<T::LargeUtf8>(std::move(v)); }
Bound boolean(bool v) { return StatScalar::of<T::Bool>(v); }

TEST(PlannerStatsMerge, BoundsFollowLessThanWithIncomingOrRunningOnTies) {
  // The expected min and max belong to the same ordered pair: swapping running and incoming
  // changes the result when neither value is less.
  struct Case {
    const char* name;
    Bound running, incoming, min, max;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases{
      {"both absent", {}, {}, {}, {}},
      {"running absent", {}, i64(4), i64(4), i64(4)},
      {"incoming absent", i64(4), {}, i64(4), i64(4)},
      {"3 then 7", i64(3), i64(7), i64(3), i64(7)},
      {"7 then 3", i64(7), i64(3), i64(3), i64(7)},
      {"kind mismatch low", i64(5), i32(1), i32(1), i64(5)},
      {"kind mismatch high", i64(5), i32(9), i32(9), i64(5)},
      {"prefix first", utf8("abc"), utf8("ab"), utf8("ab"), utf8("abc")},
      {"bytewise", utf8("a"), utf8("B"), utf8("B"), utf8("a")},
      {"high byte above ascii", utf8("\xc3\xa9"), utf8("z"), utf8("z"), utf8("\xc3\xa9")},
      {"Utf8 vs LargeUtf8", utf8("x"), large("x"), large("x"), utf8("x")},
      {"bools", boolean(true), boolean(false), boolean(false), boolean(true)},
  };
  // In the kind mismatch cases neither side is less, so the minimum is the incoming value even
  // when it is the larger number: Int64 5 then Int32 9 gives 9 as the minimum and 5 as the
  // maximum.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_stat_min(c.running, c.incoming), c.min);
    EXPECT_EQ(merge_stat_max(c.running, c.incoming), c.max);
  }
  // NaN: never less, so the minimum takes the incoming and the maximum keeps the running value.
  auto is_nan = [](const Bound& b) { return b && std::isnan(std::get<4>(b->value)); };
  EXPECT_EQ(merge_stat_min(f64(nan), f64(1.0)), f64(1.0));
  // NaN does not equal itself, so the result is checked with isnan and not with EXPECT_EQ.
  EXPECT_TRUE(is_nan(merge_stat_min(f64(1.0), f64(nan))));
  EXPECT_TRUE(is_nan(merge_stat_max(f64(nan), f64(1.0))));
  EXPECT_EQ(merge_stat_max(f64(1.0), f64(nan)), f64(1.0));
  // Zeros: neither is less, so the sign tells which side was kept.
  EXPECT_TRUE(std::signbit(std::get<4>(merge_stat_min(f64(0.0), f64(-0.0))->value)));
  // 0.0 == -0.0 holds, so an equality check would pass whichever side was returned.
  EXPECT_TRUE(std::signbit(std::get<4>(merge_stat_max(f64(-0.0), f64(0.0))->value)));
}

// Registers begin at byte 8, one byte each, and the header before them stays valid for
// `precision`. An `at_index` of 0 means no single register is changed: (14, 0, 3, 7) gives zeros
// with register 3 at 7.
std::vector<uint8_t> sketch_bytes(uint8_t precision, uint8_t fill, size_t index = 0,
                                  uint8_t at_index = 0) {
  HllSketch s(precision);
  std::vector<uint8_t> bytes = s.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), fill);
  if (at_index != 0) bytes[8 + index] = at_index;
  return bytes;
}

// The span only borrows the bytes. A temporary vector passed here lives until the end of the full
// call expression, which is long enough for one fold.
std::optional<std::span<const uint8_t>> view(const std::vector<uint8_t>& b) {
  return std::span<const uint8_t>(b);
}

TEST(PlannerStatsMerge, SketchesUniteOrInvalidateForGood) {
  SketchMap map;
  const auto a = sketch_bytes(14, 0, 3, 7);
  const auto b = sketch_bytes(14, 2);
  merge_ndv_sketch(map, "Person", "age", view(a));
  merge_ndv_sketch(map, "Person", "age", view(b));
  const auto& held = map.at({"Person", "age"});
  ASSERT_TRUE(held.has_value());
  // The union takes the larger value per register: max(7, 2) is 7 for register 3 and max(0, 2) is
  // 2 for register 4.
  EXPECT_EQ(held->registers()[3], 7);
  EXPECT_EQ(held->registers()[4], 2);

  // A different precision invalidates; later valid sketches do not bring the slot back.
  merge_ndv_sketch(map, "Person", "age", view(sketch_bytes(12, 1)));
  EXPECT_FALSE(map.at({"Person", "age"}).has_value());
  merge_ndv_sketch(map, "Person", "age", view(b));
  EXPECT_FALSE(map.at({"Person", "age"}).has_value());

  // A first statistic without a sketch invalidates a new key for good.
  merge_ndv_sketch(map, "Person", "name", std::nullopt);
  merge_ndv_sketch(map, "Person", "name", view(b));
  EXPECT_FALSE(map.at({"Person", "name"}).has_value());

  // Keys are case-sensitive.
  merge_ndv_sketch(map, "Person", "Age", view(b));
  EXPECT_TRUE(map.at({"Person", "Age"}).has_value());
  // Invalidated slots keep their keys, so age, name and Age make three.
  EXPECT_EQ(map.size(), 3u);
}

TEST(PlannerStatsMerge, MalformedSketchBytesInvalidateNewAndHeldSlots) {
  // Each bad copy differs from the good sketch in one header byte or in its length, so each
  // rejection has a single cause. The three-byte entry added below ends before the registers could
  // begin.
  auto good = sketch_bytes(4, 1);
  auto bad_magic = good;
  bad_magic[0] = 'X';
  auto bad_version = good;
  bad_version[4] = 2;
  auto bad_precision = good;
  bad_precision[5] = 19;
  auto bad_length = good;
  bad_length.push_back(0);
  const std::vector<std::vector<uint8_t>> bad{
      {'H', 'L', 'L'}, bad_magic, bad_version, bad_precision, bad_length};
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh map per case keeps a slot invalidated by one case from hiding the result of the
    // next.
    SketchMap map;
    merge_ndv_sketch(map, "L", "new", view(bad[i]));
    EXPECT_FALSE(map.at({"L", "new"}).has_value());
    // The held slot must first hold a valid sketch, so that the bad bytes reach the path for an
    // existing key.
    merge_ndv_sketch(map, "L", "held", view(good));
    merge_ndv_sketch(map, "L", "held", view(bad[i]));
    EXPECT_FALSE(map.at({"L", "held"}).has_value());
  }
}

TEST(PlannerStatsMerge, HllMergeRefusesAnotherPrecision) {
  HllSketch a(14);
  try {
    a.merge(HllSketch(12));
    // Without this line a merge that did not throw would pass the test.
    FAIL() << "merged sketches of two precisions";
  } catch (const core::StorageError& e) {
    EXPECT_STREQ(e.what(), "invariant violation: HLL merge precision mismatch: 14 vs 12");
  }
}

}  // namespace
}  // namespace zelkra::query::optimize
