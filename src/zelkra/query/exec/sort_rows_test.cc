/*
 * Exercises the row ordering functions by tagging input rows with their position and comparing
 * which positions come out, and in what order. A table of fixed inputs pins Null placement, ties,
 * values without a mutual order, and the skip and limit cut. Further tests feed keys that cannot
 * be evaluated, to show when evaluation happens and what a failure leaves behind. A seeded random
 * test then holds the bounded heap to the result of the full sort.
 */
#include "zelkra/query/exec/sort_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_rows.h"

namespace zelkra::query::exec {
namespace {

using testing::row_texts;
using testing::rows_of;
using testing::sort_key;
using RV = RuntimeValue;
// Passed as the limit where a case should be cut by its skip alone.
constexpr uint64_t kAll = plan::CountValue::kNoLimit;

// x, with the row's input position as p so that ties show their order.
std::vector<Row> positioned(const std::vector<RV>& xs) {
  std::vector<Row> rows = rows_of("x", xs);
  // The position is an ordinary integer column, so a case can also sort by it, as the one that
  // lists p as its second key does.
  for (size_t i = 0; i < rows.size(); ++i) rows[i]["p"] = RV::integer(static_cast<int64_t>(i));
  return rows;
}

std::vector<std::string> positions(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  // Needs p to be present and an integer: at throws for a missing column, and the result of get_if
  // is dereferenced unchecked.
  for (const Row& r : rows) out.push_back(std::to_string(*r.at("p").get_if<int64_t>()));
  return out;
}

TEST(OrderAndCut, OrdersCutsAndBreaksTies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<RV> xs;
    std::vector<plan::SortKey> keys;
    uint64_t skip;
    uint64_t limit;
    V expected;  // input positions
  };
  // In the last case x falls from 9 to 0, so ascending order visits positions 9, 8, 7, 6, 5 and so
  // on; skip 2 drops 9 and 8, and limit 3 keeps 7, 6, 5. In the case limited to 2, three rows tie
  // on x = 2 and the one free place goes to position 1, the earliest.
  const Case cases[] = {
      {"nulls last",
       {RV::integer(3), RV(), RV::integer(1), RV()},
       {sort_key("x")},
       0,
       kAll,
       V{"2", "0", "1", "3"}},
      {"nulls first descending",
       {RV::integer(3), RV(), RV::integer(1), RV()},
       {sort_key("x", true)},
       0,
       kAll,
       V{"1", "3", "0", "2"}},
      {"1 equals 1.0",
       {RV::floating(1.0), RV::integer(1), RV::integer(0)},
       {sort_key("x")},
       0,
       kAll,
       V{"2", "0", "1"}},
      {"no order: next key decides",
       {RV::string("a"), RV::integer(1), RV::floating(nan)},
       {sort_key("x"), sort_key("p", true)},
       0,
       kAll,
       V{"2", "1", "0"}},
      {"lists keep input order",
       {RV::list({RV::integer(2)}), RV::list({RV::integer(1)})},
       {sort_key("x")},
       0,
       kAll,
       V{"0", "1"}},
      {"limit keeps earliest ties",
       {RV::integer(1), RV::integer(2), RV::integer(2), RV::integer(2)},
       {sort_key("x")},
       0,
       2,
       V{"0", "1"}},
      {"skip beyond", {RV::integer(1), RV::integer(2)}, {sort_key("x")}, 10, kAll, V{}},
      {"limit 0", {RV::integer(1)}, {sort_key("x")}, 0, 0, V{}},
      {"plain skip and limit",
       {RV::integer(5), RV::integer(4), RV::integer(3), RV::integer(2)},
       {},
       1,
       2,
       V{"1", "2"}},
      {"skip then limit of the order",
       {RV::integer(9), RV::integer(8), RV::integer(7), RV::integer(6), RV::integer(5),
        RV::integer(4), RV::integer(3), RV::integer(2), RV::integer(1), RV::integer(0)},
       {sort_key("x")},
       2,
       3,
       V{"7", "6", "5"}},
  };
  for (const Case& c : cases) {
    const std::vector<Row> out = order_and_cut(positioned(c.xs), c.keys, {}, c.skip, c.limit);
    EXPECT_EQ(positions(out), c.expected) << c.name;
  }
}

// LIMIT 0 drops the rows unread; SKIP past the end still evaluates every key.
TEST(OrderAndCut, WhichCutsEvaluateKeys) {
  // The rows hold only x and p, so evaluating this key throws; whether a call throws therefore
  // tells whether it read the keys.
  const std::vector<plan::SortKey> failing{sort_key("unbound")};
  EXPECT_TRUE(order_and_cut(positioned({RV::integer(1)}), failing, {}, 0, 0).empty());
  EXPECT_THROW(order_and_cut(positioned({RV::integer(1)}), failing, {}, 10, kAll), plan::ExecError);
  EXPECT_THROW(order_and_cut(positioned({RV::integer(1)}), failing, {}, 0, 1), plan::ExecError);
}

// Half of the draws are integers from 0 to 4; Null, a float and a one-letter string take a sixth
// each. The ranges are narrow so that ties are frequent.
RV random_value(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return RV();
    case 1:
      // Gives 0 to 3 in steps of one half, so a draw of 2 becomes 1.0 and ties with the integer 1.
      return RV::floating(static_cast<double>(rng() % 7) / 2);
    case 2:
      return RV::string(std::string(1, static_cast<char>('a' + rng() % 3)));
    default:
      return RV::integer(static_cast<int64_t>(rng() % 5));
  }
}

// The heap's answer is the prefix of the stable full sort, ties and Nulls included.
TEST(TopNRows, EqualsThePrefixOfTheFullSort) {
  // The fixed seed gives the same rounds on each run, so a reported round and n can be reproduced.
  std::mt19937 rng(51);
  for (int round = 0; round < 300; ++round) {
    const size_t count = rng() % 60;
    std::vector<Row> rows;
    for (size_t i = 0; i < count; ++i) {
      rows.push_back(Row{{"x", random_value(rng)},
                         {"y", RV::integer(static_cast<int64_t>(rng() % 3))},
                         {"p", RV::integer(static_cast<int64_t>(i))}});
    }
    // Kinds never mix in x so that the full sort's order is a total preorder.
    for (Row& r : rows) {
      // 7 lies above the other numbers drawn for x (at most 4), so the former strings form one tie
      // group of their own.
      if (r["x"].kind() == RV::Kind::String) r["x"] = RV::integer(7);
    }
    const std::vector<plan::SortKey> keys{sort_key("x", rng() % 2 == 0),
                                          sort_key("y", rng() % 2 == 0)};
    // sort_rows reorders in place, so it works on a copy and the heap still receives the rows in
    // input order, on which ties depend.
    std::vector<Row> full = rows;
    sort_rows(full, keys, {});
    // Ranges from 0 to count + 2, which takes in an empty result, an exact fit and a heap that
    // never fills.
    const uint64_t n = rng() % (count + 3);
    const std::vector<Row> top = top_n_rows(rows, keys, {}, n);
    // The minimum stops resize from padding the list with empty rows when n exceeds the row count.
    full.resize(std::min<size_t>(full.size(), n));
    ASSERT_EQ(row_texts(top), row_texts(full)) << "round " << round << " n " << n;
  }
}

TEST(SortRows, KeyFailureEmptiesTheList) {
  std::vector<Row> rows = positioned({RV::integer(1), RV::integer(2)});
  EXPECT_THROW(sort_rows(rows, {sort_key("y")}, {}), plan::ExecError);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace zelkra::query::exec
