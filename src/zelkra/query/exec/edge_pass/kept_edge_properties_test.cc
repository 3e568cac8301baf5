/*
 * Checks the packed columns and the edge lookups against plain vectors of the same data. The
 * column test pushes values chosen around the width limits and reads them back after finish(). The
 * edge test builds random sorted edges, then compares the visiting order, rows_of and row_of with
 * searches over the sorted pairs, and finally row_of_ascending with row_of.
 */
#include "zelkra/query/exec/edge_pass/kept_edge_properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zelkra::query::exec {
namespace {

// Writes the number with its lowest byte last, so that ids compared from their first byte order as
// their numbers do: 0x0102 puts 1 in bytes[14] and 2 in bytes[15].
core::NodeId kept_test_id(uint64_t low) {
  core::NodeId id{};
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

// The value a column answers is the one pushed, whatever the spread of its numbers (the width
// its cells are narrowed to, up to the whole int64 range) and whether its kinds of cell are one
// or mixed: nulls, integers, floats (negative zero and NaN bits included) and other values.
TEST(KeptEdgePropertiesColumn, AnswersEveryValuePushedAtEveryWidth) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The spreads sit at the limits of the widths: 255 still fits one byte, while 256, 65536 and
  // 2^32 are each one more than one, two and four bytes hold. The whole range gives 2^64 - 1, the
  // largest spread there is. The mixed case changes kind at its third row, after the column has
  // begun as uniform.
  const std::vector<std::pair<std::string, std::vector<RuntimeValue>>> cases = {
      {"none", {}},
      {"one value", {RuntimeValue::integer(2007)}},
      {"nulls alone", {RuntimeValue::null(), RuntimeValue::null()}},
      {"years", {RuntimeValue::integer(2000), RuntimeValue::integer(2025)}},
      {"spread of 255", {RuntimeValue::integer(-128), RuntimeValue::integer(127)}},
      {"spread of 256", {RuntimeValue::integer(-128), RuntimeValue::integer(128)}},
      {"spread of 65536", {RuntimeValue::integer(0), RuntimeValue::integer(65536)}},
      {"spread of 2^32", {RuntimeValue::integer(-1), RuntimeValue::integer(0xFFFFFFFFll)}},
      {"whole range",
       {RuntimeValue::integer(kMax), RuntimeValue::integer(kMin), RuntimeValue::integer(0)}},
      {"floats",
       {RuntimeValue::floating(-0.0), RuntimeValue::floating(1.5),
        RuntimeValue::floating(std::numeric_limits<double>::quiet_NaN())}},
      {"mixed after a run",
       {RuntimeValue::integer(3), RuntimeValue::integer(4), RuntimeValue::null(),
        RuntimeValue::floating(3.0), RuntimeValue::string("x"), RuntimeValue::integer(3)}},
      {"others",
       {RuntimeValue::string("a"), RuntimeValue::boolean(true), RuntimeValue::string("b")}},
  };
  for (const auto& [name, values] : cases) {
    KeptEdgeProperties::Column column;
    column.reserve(values.size());
    for (const RuntimeValue& v : values) column.push(v);
    // The case without values reads no row back, yet it still runs finish() on an empty column.
    column.finish();
    for (size_t row = 0; row < values.size(); ++row) {
      const RuntimeValue got = column.at(row);
      const RuntimeValue& want = values[row];
      ASSERT_EQ(got.is_null(), want.is_null()) << name << " row " << row;
      if (const double* d = want.get_if<double>()) {
        ASSERT_NE(got.get_if<double>(), nullptr) << name << " row " << row;
        // Bits are compared because == would take -0.0 for 0.0 and would find NaN unequal to
        // itself.
        EXPECT_EQ(std::bit_cast<uint64_t>(*got.get_if<double>()), std::bit_cast<uint64_t>(*d))
            << name << " row " << row;
      } else {
        EXPECT_TRUE(RuntimeValue::structural_eq(got, want)) << name << " row " << row;
      }
    }
  }
}

// rows_of and row_of find every edge added, and no edge that was not, against the list of the
// ends added; each visits them in row order.
TEST(KeptEdgeProperties, FindsTheRowsOfEveryEdgeAdded) {
  // The fixed seed gives the same edges and probes at each run.
  std::mt19937_64 rng(3);
  // A spread of 1 puts the edges in one run, 20 gives a few long runs, and 5000 gives short runs
  // with many sources absent between them.
  for (const uint64_t spread : {uint64_t{1}, uint64_t{20}, uint64_t{5000}}) {
    std::vector<std::pair<uint64_t, uint64_t>> ends;
    for (int i = 0; i < 3000; ++i) ends.emplace_back(rng() % spread, rng() % 200);
    std::sort(ends.begin(), ends.end());
    // Duplicates go, since a repeated edge would take two rows and a lookup finds the first of
    // them.
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    KeptEdgeProperties kept;
    for (const auto& [src, dst] : ends) kept.add(kept_test_id(src), kept_test_id(dst));
    kept.finish();
    ASSERT_EQ(kept.size(), ends.size());
    size_t visited = 0;
    kept.each([&](size_t row, const core::NodeId& src, const core::NodeId& dst) {
      ASSERT_EQ(row, visited);
      EXPECT_EQ(src, kept_test_id(ends[row].first));
      EXPECT_EQ(dst, kept_test_id(ends[row].second));
      ++visited;
    });
    EXPECT_EQ(visited, ends.size());
    for (int probe = 0; probe < 2000; ++probe) {
      // Sources reach two past the spread and targets run up to 209, while the edges stop at 199,
      // so some probes fall beyond the last source or the last target of a run.
      const std::pair<uint64_t, uint64_t> key{rng() % (spread + 2), rng() % 210};
      const auto at = std::lower_bound(ends.begin(), ends.end(), key);
      const bool present = at != ends.end() && *at == key;
      const std::optional<size_t> row =
          kept.row_of(kept_test_id(key.first), kept_test_id(key.second));
      ASSERT_EQ(row.has_value(), present) << key.first << " " << key.second;
      if (present) {
        EXPECT_EQ(*row, static_cast<size_t>(at - ends.begin()));
      }
      using Ends = std::pair<uint64_t, uint64_t>;
      const auto first = std::lower_bound(ends.begin(), ends.end(), Ends{key.first, 0});
      // The pair (src + 1, 0) is the least one past the edges of src, so the two bounds enclose
      // its run.
      const auto last = std::lower_bound(ends.begin(), ends.end(), Ends{key.first + 1, 0});
      const auto [from, to] = kept.rows_of(kept_test_id(key.first));
      EXPECT_EQ(to - from, static_cast<size_t>(last - first));
      // A source without edges answers {0, 0}, while `first` is then the place it would be
      // inserted at, so the start is compared for a present source alone.
      if (first != last) {
        EXPECT_EQ(from, static_cast<size_t>(first - ends.begin()));
      }
    }
    // Keys asked in ascending order through one cursor, repeated and absent ones among them (the
    // gaps between them small and large), find what row_of finds.
    for (const uint64_t gap : {uint64_t{1}, uint64_t{3}, spread / 4 + 1}) {
      std::vector<std::pair<uint64_t, uint64_t>> keys;
      for (int i = 0; i < 1500; ++i) keys.emplace_back(rng() % (spread + 2), rng() % 210);
      // Keys drawn from the edges themselves make sure that some lookups succeed, even where
      // random pairs seldom hit.
      for (int i = 0; i < 300; ++i) keys.push_back(ends[rng() % ends.size()]);
      std::sort(keys.begin(), keys.end());
      // Each pass starts a new cursor, as a cursor moves forward only and the keys begin again
      // from the lowest.
      KeptEdgeProperties::Cursor cursor;
      for (size_t k = 0; k < keys.size(); k += 1 + rng() % gap) {
        const auto [src, dst] = keys[k];
        const std::optional<size_t> want = kept.row_of(kept_test_id(src), kept_test_id(dst));
        const std::optional<size_t> got =
            kept.row_of_ascending(cursor, kept_test_id(src), kept_test_id(dst));
        ASSERT_EQ(got, want) << src << " " << dst << " gap " << gap;
        // About one key in four is asked twice in a row, which shows that a lookup does not move
        // the cursor past its own source.
        if (rng() % 4 == 0) {
          ASSERT_EQ(kept.row_of_ascending(cursor, kept_test_id(src), kept_test_id(dst)), want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
