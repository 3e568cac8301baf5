/*
 * Checks ordinal filters, candidate ranking, live totals and filter value conversion on values
 * built in memory. The filter tests build the same member sets as lists and as bitmaps, combine
 * them, and compare the outcome with a std::set or with the exact expected form. Failures are
 * matched by message under two sets of texts, so a check that reports through the wrong slot shows
 * up. The remaining tests pin the order of results and the inputs that must give none or throw
 * instead of a partial answer.
 */
#include "zelkra/storage/search/lsm/read_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <variant>

#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::search {
namespace {

using core::StorageError;
using Filter = OrdinalFilter;

// Ordinal 90 in 16 bytes becomes bit 2 of byte 11. The length is given apart from any row count,
// so a case can build a bitmap too short for its rows; every member must be below 8 x bytes.
std::string bits(std::initializer_list<uint64_t> members, size_t bytes) {
  std::string b(bytes, '\0');
  for (uint64_t r : members) b[r / 8] = static_cast<char>(b[r / 8] | (1 << (r % 8)));
  return b;
}

// The bitmap is rounded up to whole 8-byte words, so 65 rows take 16 bytes; two bitmaps of
// different lengths cannot be combined.
Filter in_form(const std::set<uint64_t>& members, uint64_t rows, bool dense) {
  if (!dense) return Filter::sparse({members.begin(), members.end()});
  std::string b((rows + 63) / 64 * 8, '\0');
  for (uint64_t r : members) b[r / 8] = static_cast<char>(b[r / 8] | (1 << (r % 8)));
  return Filter::dense(std::move(b));
}

// Reads the filter by probing and by listing and expects both to agree. A bitmap sized for the
// rows covers at most 63 ordinals past them, so probing to rows + 70 also reaches past its last
// byte.
std::set<uint64_t> members_of(const Filter& f, uint64_t rows) {
  std::set<uint64_t> out;
  for (uint64_t r = 0; r < rows + 70; ++r) {
    if (f.contains(r)) out.insert(r);
  }
  const std::vector<uint64_t> listed = f.to_list();
  EXPECT_EQ(std::set<uint64_t>(listed.begin(), listed.end()), out);
  return out;
}

// Union and intersection against a set oracle over random members, sparse and dense, in every
// pairing of the two forms; the result's form follows the size rule where one is chosen.
TEST(OrdinalFilters, UnionAndIntersectionEqualASetOracle) {
  // The fixed seed repeats the same draws on every run, so the round number in a failure message
  // is enough to find the case again.
  std::mt19937_64 rng(84);
  for (int round = 0; round < 400; ++round) {
    const uint64_t rows = 1 + rng() % 700;
    const auto draw = [&] {
      std::set<uint64_t> s;
      // One draw in three takes about half the rows, the others about one in 40, to land on both
      // sides of the size rule: 700 rows make 11 words, so some 350 members call for a bitmap and
      // a small intersection for a list.
      const uint64_t density = rng() % 3 == 0 ? 2 : 40;  // dense members or a few
      for (uint64_t r = 0; r < rows; ++r) {
        if (rng() % density == 0) s.insert(r);
      }
      return s;
    };
    const std::set<uint64_t> a = draw(), b = draw();
    std::set<uint64_t> both, either = a;
    either.insert(b.begin(), b.end());
    for (uint64_t r : a) {
      if (b.count(r)) both.insert(r);
    }
    // Bit 0 makes a dense and bit 1 makes b dense. The inputs are rebuilt for each call because
    // both operations consume them.
    for (int forms = 0; forms < 4; ++forms) {
      const bool da = forms & 1, db = forms & 2;
      const Filter u = Filter::unite(in_form(a, rows, da), in_form(b, rows, db), rows);
      EXPECT_EQ(members_of(u, rows), either) << "round " << round << " forms " << forms;
      const Filter i = Filter::intersect(in_form(a, rows, da), in_form(b, rows, db), rows);
      EXPECT_EQ(members_of(i, rows), both) << "round " << round << " forms " << forms;
      const uint64_t words = (rows + 63) / 64;
      // The form is checked only where the operation picks it by size; with one list and one
      // bitmap, a union stays a bitmap and an intersection stays a list.
      if (!da && !db) {
        EXPECT_EQ(std::holds_alternative<Filter::Sparse>(u.form), either.size() < words);
      }
      if (da && db) {
        EXPECT_EQ(std::holds_alternative<Filter::Sparse>(i.form), 8 * both.size() < 8 * words);
      }
    }
  }
}

// Each failure text of a caller's error set names its own check.
constexpr OrdinalFilterErrors kLabels{"leaves rows", "leaves bitmap", "lengths", "past rows"};

// The forms at the edges of the size rule (empty, every row, one word, the rows' end) and each
// failure, with the core's texts and with a caller's own.
TEST(OrdinalFilters, FormsAtTheEdgesAndFailures) {
  // For 100 rows the bitmap has 16 bytes, and bits 100 to 127 stay clear.
  const auto all_of = [](uint64_t rows) {
    std::set<uint64_t> s;
    for (uint64_t r = 0; r < rows; ++r) s.insert(r);
    return in_form(s, rows, true);
  };
  struct Case {
    const char* name;
    std::function<Filter(const OrdinalFilterErrors&)> run;
    std::variant<Filter, const char*> want;  // the result, or the error's slot in kLabels
  };
  using E = const OrdinalFilterErrors&;
  const Case cases[] = {
      {"two empty lists stay an empty list",
       [](E e) { return Filter::unite(Filter::sparse({}), Filter::sparse({}), 100, e); },
       Filter::sparse({})},
      {"with no rows an empty list is the empty bitmap",
       [](E e) { return Filter::smaller_form({}, 0, e); }, Filter::dense("")},
      {"a list below one word stays a list",
       [](E e) {
         // 1000 rows make 16 words, and three merged members are fewer, so the list stays.
         return Filter::unite(Filter::sparse({1, 3}), Filter::sparse({3, 5}), 1000, e);
       },
       Filter::sparse({1, 3, 5})},
      {"a list reaching one word becomes a bitmap",
       [](E e) {
         // 64 rows make one word, and three members are not below that, so the result is an 8-byte
         // bitmap.
         return Filter::unite(Filter::sparse({1, 3}), Filter::sparse({3, 5}), 64, e);
       },
       Filter::dense(bits({1, 3, 5}, 8))},
      {"the last row is set",
       [](E e) { return Filter::unite(Filter::sparse({0}), Filter::sparse({127}), 128, e); },
       Filter::dense(bits({0, 127}, 16))},
      {"one row more: a third word keeps the list",
       [](E e) { return Filter::unite(Filter::sparse({0}), Filter::sparse({127}), 129, e); },
       Filter::sparse({0, 127})},
      {"every row absorbs a list",
       [&](E e) {
         // Both ordinals are already members, so setting them again must leave the bitmap as it
         // was.
         return Filter::unite(all_of(100), Filter::sparse({0, 99}), 100, e);
       },
       all_of(100)},
      {"every row and every row",
       [&](E e) { return Filter::intersect(all_of(100), all_of(100), 100, e); }, all_of(100)},
      {"an empty list intersects to nothing",
       [&](E e) { return Filter::intersect(Filter::sparse({}), all_of(100), 100, e); },
       Filter::sparse({})},
      {"two bitmaps sharing one bit become a list",
       [](E e) {
         // Only bit 3 is shared: 8 x 1 is below 16 bytes, so a list results.
         return Filter::intersect(Filter::dense(bits({3, 90}, 16)), Filter::dense(bits({3}, 16)),
                                  128, e);
       },
       Filter::sparse({3})},
      {"two bitmaps sharing two bits stay a bitmap",
       [](E e) {
         // 8 x 2 equals the 16 bytes, and the rule asks for strictly less, so the bitmap stays.
         return Filter::intersect(Filter::dense(bits({3, 90}, 16)),
                                  Filter::dense(bits({3, 90}, 16)), 128, e);
       },
       Filter::dense(bits({3, 90}, 16))},
      {"a listed ordinal past the bitmap is dropped",
       [](E e) {
         // Ordinal 200 would be in byte 25 of an 8-byte bitmap. An intersection can treat it as no
         // member, while a union would have to set it and fails.
         return Filter::intersect(Filter::sparse({2, 200}), Filter::dense(bits({2}, 8)), 64, e);
       },
       Filter::sparse({2})},
      {"the same lists over more rows need no range test",
       [](E e) { return Filter::unite(Filter::sparse({10}), Filter::sparse({64}), 1000, e); },
       Filter::sparse({10, 64})},
      {"an ordinal at the rows, set into a bitmap",
       [](E e) { return Filter::unite(Filter::sparse({10}), Filter::sparse({64}), 64, e); },
       "leaves rows"},
      {"an ordinal past a short bitmap",
       [](E e) { return Filter::unite(Filter::dense(bits({}, 8)), Filter::sparse({70}), 100, e); },
       "leaves bitmap"},
      {"bitmaps of two lengths unite",
       [](E e) {
         return Filter::unite(Filter::dense(bits({}, 8)), Filter::dense(bits({}, 16)), 64, e);
       },
       "lengths"},
      {"bitmaps of two lengths intersect",
       [](E e) {
         return Filter::intersect(Filter::dense(bits({}, 8)), Filter::dense(bits({}, 16)), 64, e);
       },
       "lengths"},
  };
  // Finds the core's text for a slot of kLabels. Any slot not named here falls through to the
  // lengths text, so a table case for another check needs its own branch.
  const auto core_text = [](std::string_view slot) -> std::string_view {
    if (slot == "leaves rows") return kOrdinalFilterErrors.ordinal_leaves_rows;
    if (slot == "leaves bitmap") return kOrdinalFilterErrors.ordinal_leaves_bitmap;
    return kOrdinalFilterErrors.lengths_diverged;
  };
  for (const Case& c : cases) {
    // A successful result must not depend on the error texts, so both runs expect the same filter.
    if (const auto* want = std::get_if<Filter>(&c.want)) {
      EXPECT_EQ(c.run(kOrdinalFilterErrors), *want) << c.name;
      EXPECT_EQ(c.run(kLabels), *want) << c.name;
      continue;
    }
    const std::string slot = std::get<const char*>(c.want);
    EXPECT_THROW_MESSAGE(c.run(kLabels), StorageError, "invariant violation: " + slot) << c.name;
    EXPECT_THROW_MESSAGE(c.run(kOrdinalFilterErrors), StorageError,
                         "invariant violation: " + std::string(core_text(slot)))
        << c.name;
  }
  // The loop compares against the constant itself and would follow a change to it; this literal
  // pins the wording.
  EXPECT_EQ(kOrdinalFilterErrors.ordinal_leaves_rows,
            "vector v6 filter ordinal leaves vector rows");

  // A dense intersection turning sparse with a bit at or past the rows: the core drops it, a
  // caller with a text for it fails.
  const auto past = [](E e) {
    // Bit 70 is the only shared one, so 8 x 1 is below 16 bytes and a list is made. It lies inside
    // the 128-bit bitmap but past the 65 rows, so only the row check can catch it.
    return Filter::intersect(Filter::dense(bits({3, 70}, 16)), Filter::dense(bits({70}, 16)), 65,
                             e);
  };
  EXPECT_EQ(past(kOrdinalFilterErrors), Filter::sparse({}));
  EXPECT_THROW_MESSAGE(past(kLabels), StorageError, "invariant violation: past rows");

  // Two bytes hold ordinals 0 to 15, so 16 is the first one past the bitmap.
  EXPECT_FALSE(Filter::dense(bits({}, 2)).contains(16));
  EXPECT_FALSE(Filter::sparse({}).contains(0));
  EXPECT_EQ(Filter::sparse({1, 2, 3}).bytes(), 24u);
  EXPECT_EQ(Filter::dense(bits({1}, 16)).bytes(), 16u);
  // Ordinal 15 is the top bit of byte 1, the sign bit where char is signed, which a listing must
  // read as an ordinary member.
  EXPECT_EQ(Filter::dense(bits({0, 9, 15}, 2)).to_list(), (std::vector<uint64_t>{0, 9, 15}));
}

TEST(ScoredOrdinals, RankedBestFirstAndOnlyWhenFinite) {
  using Ranked = std::vector<std::pair<uint32_t, double>>;
  // Ordinals 7 and 3 tie at 1.0, so 3 comes first although it was given later.
  EXPECT_EQ(rank_scored_ordinals({{1.0, 7}, {2.0, 9}, {1.0, 3}}),
            (Ranked{{9, 2.0}, {3, 1.0}, {7, 1.0}}));
  // NaN has no place in an order by score. The bad score follows a finite one, so looking at the
  // first candidate alone is not enough.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW_MESSAGE(rank_scored_ordinals({{1.0, 1}, {bad, 2}}), StorageError,
                         "invariant violation: search candidate score is not finite");
  }
}

// Role and statistics are separate arguments so that a case can mismatch them, such as a base
// carrying signed changes.
catalog::SearchSegmentRef text_segment(bool base, catalog::SearchStatValue docs,
                                       catalog::SearchStatValue length) {
  catalog::SearchSegmentRef s;
  s.role = base ? catalog::SearchSegmentRole::Base : catalog::SearchSegmentRole::Delta;
  s.stats.variant = catalog::TextSegmentStats{docs, length, 0};
  return s;
}

TEST(LiveTotals, FoldTheSegmentStatistics) {
  using V = catalog::SearchStatValue;
  using Totals = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    std::vector<catalog::SearchSegmentRef> segments;
    Totals expected;
  };
  // Apart from the violation count this is a valid base, so the count alone must cause the none.
  auto violating = text_segment(true, V::absolute(1), V::absolute(1));
  std::get<catalog::TextSegmentStats>(violating.stats.variant).term_df_violation_count = 1;
  const Case cases[] = {
      {"base then removals",
       {text_segment(true, V::absolute(10), V::absolute(500)),
        text_segment(false, V::delta(-10), V::delta(-500))},
       Totals{{0, 0}}},
      {"base then additions",
       {text_segment(true, V::absolute(10), V::absolute(500)),
        text_segment(false, V::delta(2), V::delta(9))},
       Totals{{12, 509}}},
      {"length without documents", {text_segment(true, V::absolute(0), V::absolute(5))}, {}},
      {"delta with absolute", {text_segment(false, V::absolute(1), V::absolute(1))}, {}},
      {"base with delta", {text_segment(true, V::delta(1), V::delta(1))}, {}},
      {"below zero", {text_segment(false, V::delta(-1), V::delta(0))}, {}},
      {"violation count", {violating}, {}},
      {"empty set", {}, Totals{{0, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_live_totals(c.segments), c.expected) << c.name;

  catalog::SearchSegmentRef base, delta;
  base.role = catalog::SearchSegmentRole::Base;
  base.stats.variant = catalog::VectorSegmentStats{V::absolute(5)};
  // The role keeps its default here; the total of 3 below needs that default not to be Base, which
  // must carry an absolute count.
  delta.stats.variant = catalog::VectorSegmentStats{V::delta(-2)};
  EXPECT_EQ(vector_live_count({base, delta}), 3u);
  // On its own the change would take the total from 0 to -2, outside the u64 range.
  EXPECT_EQ(vector_live_count({delta}), std::nullopt);
  // A text segment in a vector set voids the count; it is not skipped to leave the base's 5.
  EXPECT_EQ(vector_live_count({base, text_segment(false, V::delta(1), V::delta(1))}), std::nullopt);
}

TEST(NativeFilterValues, SortedDistinctOrNone) {
  using core::Value;
  const auto convert = [](std::vector<Value> values) {
    return native_filter_from_values({{"p", std::move(values)}});
  };
  EXPECT_EQ(convert({Value::i64(3), Value::i64(1), Value::i64(3)})->front().second,
            (std::vector<FilterValue>{FilterValue::i64(1), FilterValue::i64(3)}));
  const auto zeros = convert({Value::f64(-0.0), Value::f64(0.0)});
  ASSERT_EQ(zeros->front().second.size(), 1u);
  // Both zeros compare equal as doubles, so the bits are checked: -0.0 has its sign bit set.
  EXPECT_EQ(zeros->front().second[0].bits, 0u) << "+0.0";
  // The sign bit makes the pattern of -1.0 the larger unsigned number, so it sorts after 1.0.
  EXPECT_EQ(convert({Value::f64(-1.0), Value::f64(1.0)})->front().second,
            (std::vector<FilterValue>{FilterValue::f64(1.0), FilterValue::f64(-1.0)}))
      << "F64 values order by their bits";
  EXPECT_EQ(convert({Value::str("b"), Value::boolean(true), Value::date(3)})->front().second,
            (std::vector<FilterValue>{FilterValue::boolean(true), FilterValue::str("b"),
                                      FilterValue::date(3)}));
  // Each unsupported value follows a valid one. It voids the whole filter, because dropping it
  // silently would change which rows the filter asks for.
  for (const Value& none :
       {Value::null(), Value::f64(NAN), Value::vec({1.0f}), Value::list({Value::i64(1)})}) {
    EXPECT_EQ(convert({Value::i64(1), none}), std::nullopt) << none.debug();
  }
  // Only values are sorted, so property b stays ahead of a, and a property without values keeps
  // its entry.
  const auto two = native_filter_from_values({{"b", {Value::i64(1)}}, {"a", {}}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->at(0).first, "b") << "input order kept";
  EXPECT_TRUE(two->at(1).second.empty());
}

}  // namespace
}  // namespace zelkra::storage::search
