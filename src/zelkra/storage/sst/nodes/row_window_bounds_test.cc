/*
 * Tests the bounds mostly through their stored form: builders are fed rows, encoded, decoded again
 * and then asked what a window may hold. The cases cover the edges of both value kinds, the
 * mapping of ordinals to windows, merging in parts and damaged bytes. stored_window serves the
 * table of single-window cases, and the other tests drive the builder themselves.
 */
#include "zelkra/storage/sst/nodes/row_window_bounds.h"

#include <arrow/util/base64.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::sst::nodes {
namespace {

using core::Value;

// One window of property "p" holding `values`, as stored and read back.
RowWindowBound stored_window(const std::vector<Value>& values) {
  // Windows of 100 rows put up to 100 values, one per row, into window 0.
  RowWindowBoundsBuilder builder(100);
  // "q" gets the same values and sorts after "p", so decoding must pick one entry out of two.
  for (size_t i = 0; i < values.size(); ++i) builder.add(i, {{"p", values[i]}, {"q", values[i]}});
  uint32_t window_rows = 0;
  const std::optional<RowWindowBounds> windows =
      decode_row_window_bounds(builder.encode(), "p", window_rows);
  EXPECT_EQ(window_rows, 100u);
  EXPECT_TRUE(windows && windows->size() == 1);
  // A fatal gtest assertion needs a void function, so a failed decode is recorded above and an
  // empty window returned.
  return windows ? windows->front() : RowWindowBound{};
}

TEST(RowWindowBounds, AWindowMayHoldExactlyTheValuesBetweenItsBounds) {
  // Both texts are 31 bytes and share their first 24, so either one is stored as the same 24 'k's.
  const std::string long_a = std::string(30, 'k') + "a";
  const std::string long_z = std::string(30, 'k') + "z";
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  constexpr int64_t kGreatest = std::numeric_limits<int64_t>::max();
  using Text = std::optional<std::string>;
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::optional<std::pair<int64_t, int64_t>> integers;  // else texts
    Text lo, hi;
    bool may;
  };
  // The extremes case shows that negative and largest integers survive the unsigned stored form.
  // In the cut cases the stored text is 24 'k's: long_z trimmed to 24 bytes equals it and may be
  // held, 'l's sort above it, and as a least it sorts below long_a.
  const Case cases[] = {
      {"point at the least", {Value::i64(5), Value::i64(9)}, {{5, 5}}, {}, {}, true},
      {"point at the greatest", {Value::i64(5), Value::i64(9)}, {{9, 9}}, {}, {}, true},
      {"point below", {Value::i64(5), Value::i64(9)}, {{4, 4}}, {}, {}, false},
      {"point above", {Value::i64(5), Value::i64(9)}, {{10, 10}}, {}, {}, false},
      {"extremes", {Value::i64(kLeast), Value::i64(kGreatest)}, {{0, 0}}, {}, {}, true},
      {"a float may equal any integer",
       {Value::i64(5), Value::f64(1.5)},
       {{100, 100}},
       {},
       {},
       true},
      {"texts hold no integer", {Value::str("5")}, {{5, 5}}, {}, {}, false},
      {"text at the least", {Value::str("b"), Value::str("d")}, {}, "b", "b", true},
      {"text between", {Value::str("b"), Value::str("d")}, {}, "c", "c", true},
      {"text below", {Value::str("b"), Value::str("d")}, {}, Text{}, "a", false},
      {"text above", {Value::str("b"), Value::str("d")}, {}, "d\x01", Text{}, false},
      {"integers hold no text", {Value::i64(1)}, {}, "", Text{}, false},
      // Past kRowWindowTextBytes the greatest keeps a prefix: any text it starts may be held.
      {"cut greatest, longer text", {Value::str(long_a)}, {}, long_z, Text{}, true},
      {"cut greatest, above its prefix",
       {Value::str(long_a)},
       {},
       std::string(30, 'l'),
       Text{},
       false},
      {"cut least stays below", {Value::str(long_z), Value::str(long_a)}, {}, Text{}, long_a, true},
  };
  for (const Case& c : cases) {
    const RowWindowBound w = stored_window(c.values);
    // A case with `integers` set is asked as an integer range; the others use lo and hi, where an
    // absent one is open.
    const bool may = c.integers ? w.may_hold_integer(c.integers->first, c.integers->second)
                                : w.may_hold_text(c.lo, c.hi);
    EXPECT_EQ(may, c.may) << c.name;
  }
}

TEST(RowWindowBounds, WindowsFollowTheRowOrdinalsAndAbsentPropertiesHaveNone) {
  RowWindowBoundsBuilder builder(10);
  builder.add(3, {{"p", Value::i64(1)}});
  // With 10 rows a window, ordinal 3 falls in window 0 and 25 in window 2, so window 1 exists only
  // as a gap.
  builder.add(25, {{"p", Value::i64(7)}});
  uint32_t rows = 0;
  const std::optional<RowWindowBounds> p = decode_row_window_bounds(builder.encode(), "p", rows);
  // Fatal, because the lines below index into the windows.
  ASSERT_TRUE(p && p->size() == 3);
  EXPECT_TRUE((*p)[0].may_hold_integer(1, 1));
  EXPECT_EQ((*p)[1].flags, 0);  // a window without a value
  EXPECT_TRUE((*p)[2].may_hold_integer(7, 7) && !(*p)[2].may_hold_integer(1, 1));
  EXPECT_FALSE(decode_row_window_bounds(builder.encode(), "other", rows));
}

TEST(RowWindowBounds, BoundsGatheredInPartsMergeToTheBoundsOfTheWhole) {
  // The fixed seed gives the same rows on each run.
  std::mt19937_64 rng(5);
  const std::string cut(30, 'm');
  std::vector<core::PropertyList> rows;
  for (int i = 0; i < 200; ++i) {
    core::PropertyList row;
    if (rng() % 4 != 0) row.emplace_back("i", Value::i64(static_cast<int64_t>(rng() % 1000) - 500));
    // "x" sorts after "m", so fewer 'm's make a greater text. A text with 24 or more 'm's is cut,
    // which makes cut least prefixes common, while the greatest is cut only where every text of
    // its window is.
    if (rng() % 3 != 0) row.emplace_back("t", Value::str(cut.substr(0, rng() % 30) + "x"));
    // A row can carry "i" twice, as integer and as float, so one window gets both flags.
    if (rng() % 9 == 0) row.emplace_back("i", Value::f64(0.5));
    rows.push_back(std::move(row));
  }
  RowWindowBoundsBuilder whole(16);
  std::vector<RowWindowBoundsBuilder> parts(5, RowWindowBoundsBuilder(16));
  for (size_t r = 0; r < rows.size(); ++r) {
    whole.add(r, rows[r]);
    // Each part gets 40 consecutive rows. As 40 is no multiple of 16, parts share windows: rows 32
    // to 47 of window 2 come from parts 0 and 1, which makes merge widen rather than just copy.
    parts[r * parts.size() / rows.size()].add(r, rows[r]);
  }
  RowWindowBoundsBuilder merged(16);
  for (size_t k = parts.size(); k-- > 0;) merged.merge(parts[k]);  // in any order
  // Comparing the encoded text covers flags, bounds and window counts at once.
  EXPECT_EQ(merged.encode(), whole.encode());
}

TEST(RowWindowBounds, DamageFailsAsCorruption) {
  RowWindowBoundsBuilder builder(10);
  builder.add(0, {{"p", Value::i64(1)}, {"s", Value::str("x")}});
  // Damage is done to the raw bytes and encoded again, so it gets past the base64 step to the
  // check meant.
  const std::string good = arrow::util::base64_decode(builder.encode()).ValueOrDie();
  struct Case {
    const char* name;
    std::string stored;
    const char* detail;
  };
  // Bytes 0 to 3 are the magic and byte 4 the version. Dropping the last byte shortens the
  // greatest text of "s".
  const Case cases[] = {
      {"not base64", "%%%", "is not base64"},
      {"magic", arrow::util::base64_encode("ZRWX" + good.substr(4)), "magic mismatch"},
      {"version", arrow::util::base64_encode(good.substr(0, 4) + '\x02' + good.substr(5)),
       "version is not 1"},
      {"truncated", arrow::util::base64_encode(good.substr(0, good.size() - 1)), "truncated"},
  };
  for (const Case& c : cases) {
    uint32_t rows = 0;
    try {
      // "s" is the last entry by name, so decoding has to read as far as the missing byte.
      decode_row_window_bounds(c.stored, "s", rows);
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const core::StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << c.name << e.what();
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
