/*
 * Runs the aggregation functions over small hand-made tables and over pseudo-random ones. The
 * fixed tests parse an aggregate's text into a plan call, feed it rows and compare the printed
 * values or the error text. The random tests compute each answer twice, once by sorting or ranking
 * every group and once by the shorter way that keeps only the first few, and require the same
 * groups in the same order. Their generators start from constant seeds, so a failing round, named
 * by the trace, comes back on every run.
 */
#include "zelkra/query/exec/aggregation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/sort_rows.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using testing::describe;
using testing::parse_expression;
using testing::row_texts;
using testing::rows_of;
using AC = plan::AggregateCall;
using RV = RuntimeValue;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The name picks the aggregate through a chain of comparisons, and whatever matches none of them
// ends as a percentile, so a new function needs its own line before the last return.
AC call(std::string_view text) {
  // The aggregate of `RETURN <text>` as lowering writes it, for the forms used below.
  const parser::Expr e = parse_expression(text);
  const auto& f = *e.as<parser::Expr::FunctionCall>();
  const std::string name = f.name.front().name;
  // Returns a copy of the argument, since the parsed expression is local and ends with this
  // function.
  auto arg = [&](size_t i) { return *f.args.at(i); };
  if (name == "count") {
    // The star form has to be told apart first: it arrives as a call whose single argument is a
    // CountStar node, and it counts rows rather than values.
    if (f.args.front()->as<parser::Expr::CountStar>() != nullptr) return AC{AC::Count{}};
    return AC{AC::Count{arg(0), f.distinct}};
  }
  if (name == "sum") return AC{AC::Sum{arg(0), f.distinct}};
  if (name == "avg") return AC{AC::Avg{arg(0), f.distinct}};
  if (name == "min") return AC{AC::Min{arg(0)}};
  if (name == "max") return AC{AC::Max{arg(0)}};
  if (name == "collect") return AC{AC::Collect{arg(0), f.distinct}};
  if (name == "stdev") return AC{AC::StDev{arg(0), f.distinct, false}};
  if (name == "stdevp") return AC{AC::StDev{arg(0), f.distinct, true}};
  return AC{AC::Percentile{arg(0), arg(1), name == "percentileCont"}};
}

TEST(Aggregate, FunctionsOverOneGroup) {
  const RV i1 = RV::integer(1);
  struct Case {
    const char* text;
    std::vector<RV> xs;
    const char* expected;
  };
  // The values become rows binding x, all in one group. Integer 1 and Float 1.0 are two distinct
  // values, and the Float sorts after its equal Integer, so max gives 1.0 and min gives 1. Strings
  // sort below numbers and NaN above them. For 1, 2, 3, 4 at 0.5 the discrete percentile picks the
  // stored 2, while the continuous one goes halfway from 2 to 3. For 2 and 4 the squared
  // deviations from the mean 3 add up to 2; stdevp divides by 2 and gives 1.0.
  const Case cases[] = {
      {"count(*)", {}, "0"},
      {"sum(x)", {}, "0"},
      {"avg(x)", {}, "null"},
      {"min(x)", {}, "null"},
      {"collect(x)", {}, "[]"},
      {"stdev(x)", {}, "null"},
      {"percentileDisc(x, 0.5)", {}, "null"},
      {"percentileCont(x, 7)", {RV()}, "null"},  // no values: the percentile is not checked
      {"count(*)", {RV(), i1}, "2"},
      {"count(x)", {RV(), i1}, "1"},
      {"count(DISTINCT x)", {i1, RV::floating(1.0), RV()}, "2"},
      {"count(DISTINCT x)", {RV::floating(0.0), RV::floating(-0.0)}, "1"},
      {"sum(x)", {i1, RV::integer(2)}, "3"},
      {"sum(x)", {i1, RV::floating(0.5)}, "1.5"},
      {"avg(x)", {i1, RV::integer(2)}, "1.5"},
      {"max(x)", {i1, RV::floating(1.0)}, "1.0"},
      {"min(x)", {i1, RV::floating(1.0)}, "1"},
      {"max(x)", {RV::integer(3), RV::integer(5), RV::string("x"), i1}, "5"},
      {"min(x)", {RV::integer(3), RV::integer(5), RV::string("x"), i1}, "'x'"},
      {"max(x)", {i1, RV::floating(kNaN), RV::integer(0)}, "NaN"},
      {"min(x)", {i1, RV::floating(kNaN), RV::integer(0)}, "0"},
      {"collect(DISTINCT x)", {i1, RV(), i1, RV::integer(2)}, "[1, 2]"},
      {"stdev(x)", {RV::integer(7)}, "0.0"},
      {"stdevp(x)", {RV::integer(2), RV::integer(4)}, "1.0"},
      {"percentileDisc(x, 0.5)", {RV::integer(4), i1, RV::integer(3), RV::integer(2)}, "2"},
      {"percentileDisc(x, 0)", {RV::integer(4), i1}, "1"},
      {"percentileDisc(x, 1)", {RV::integer(4), i1}, "4"},
      {"percentileCont(x, 0.5)", {RV::integer(4), i1, RV::integer(3), RV::integer(2)}, "2.5"},
  };
  for (const Case& c : cases) {
    const RV v = finish_aggregate(rows_of("x", c.xs), call(c.text), {});
    EXPECT_EQ(describe(v), c.expected) << c.text;
  }
  // The sample form divides the same sum 2 by n - 1 = 1, which leaves the square root of 2; it is
  // compared as a double rather than by its printed digits.
  const RV sd =
      finish_aggregate(rows_of("x", {RV::integer(2), RV::integer(4)}), call("stdev(x)"), {});
  EXPECT_DOUBLE_EQ(*sd.get_if<double>(), std::sqrt(2.0));
}

TEST(Aggregate, ErrorMessages) {
  // The largest 64-bit integer, so that adding 1 leaves the range.
  const RV big = RV::integer(std::numeric_limits<int64_t>::max());
  struct Case {
    const char* text;
    std::vector<RV> xs;
    std::string message;
  };
  // The message is compared with its run of 30 spaces, which is part of the expected text.
  const std::string overflow = "runtime: integer overflow in sum(); cast an operand with" +
                               std::string(30, ' ') + "toFloat() to aggregate beyond 64-bit range";
  // The percentile cases need a value in the group, because the percentile of an empty group goes
  // unchecked and yields null. The avg case fails with the text of sum().
  const Case cases[] = {
      {"sum(x)", {big, RV::integer(1)}, overflow},
      {"avg(x)", {big, RV::integer(1)}, overflow},
      {"sum(x)", {RV::string("a")}, "runtime: sum/avg requires numeric values, got STRING"},
      {"stdev(x)", {RV::boolean(true)}, "runtime: stdev() requires numeric values, got BOOLEAN"},
      {"percentileDisc(x, 1.5)",
       {RV::integer(1)},
       "runtime: percentile must be between 0.0 and 1.0, got 1.5"},
      {"percentileCont(x, null)",
       {RV::integer(1)},
       "runtime: percentile must be a number between 0.0 and 1.0, got NULL"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(finish_aggregate(rows_of("x", c.xs), call(c.text), {}), plan::ExecError,
                         c.message)
        << c.text;
  }
  // After a Float the same Integers add as doubles.
  const RV v =
      finish_aggregate(rows_of("x", {RV::floating(0.5), big, RV::integer(1)}), call("sum(x)"), {});
  // The order of the rows matters: 0.5 comes first, so the sum is already a double when the two
  // integers arrive, and the pair that overflowed above no longer does. The kind alone is
  // asserted, as a double this large cannot hold the fraction.
  EXPECT_EQ(v.kind(), RV::Kind::Float);
}

TEST(Aggregate, GroupsInKeyTextOrderWithFirstValues) {
  std::vector<Row> rows;
  for (const RV& k : {RV::integer(9), RV::integer(10), RV::floating(9.0), RV::integer(9)}) {
    // The second binding is neither a key nor an aggregate, so it would show up in the row texts
    // if it were carried through.
    rows.push_back(Row{{"k", k}, {"other", RV::string("dropped")}});
  }
  const std::vector<plan::GroupKey> keys{{parse_expression("k"), "k"}};
  const std::vector<plan::AggregateItem> items{{"n", call("count(*)")}};
  // 10 before 9 (key texts), 9.0 its own group; other bindings do not survive.
  const std::vector<Row> out = aggregate_rows(rows, keys, items, {});
  std::vector<std::string> texts = row_texts(out);
  // Stops the test on a wrong count, since the lines below index three texts.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "k=9.0 n=1");  // "F..." sorts before "I..."
  EXPECT_EQ(texts[1], "k=10 n=1");
  // The two Integer 9 rows fall together; the Float 9.0 between them does not join.
  EXPECT_EQ(texts[2], "k=9 n=2");
  // With a key, no input gives no row; without keys, one row.
  EXPECT_TRUE(aggregate_rows({}, keys, items, {}).empty());
  // Without keys there is one group even over no rows, and count(*) of it is 0.
  EXPECT_EQ(row_texts(aggregate_rows({}, {}, items, {})), std::vector<std::string>{"n=0"});
}

// The rows of the groups a TopN keeps, chosen before the rows are built, are those of the full
// aggregation cut by the TopN: on random keys of mixed kinds (1 and 1.0, Nulls, NaN, integers
// past 2^53 beside floats), many ties, sort items on keys and aggregates in both directions.
TEST(Aggregate, KeptGroupsOfATopNAreTheSortedRowsCut) {
  // The order of the entries matters, as a round draws from a run of neighbours: a run of two from
  // the start gives only 1 and 1.0, while one that reaches the NaN can force the full sort.
  const std::vector<RV> pool{RV::integer(1),
                             RV::floating(1.0),
                             RV::integer(2),
                             RV::floating(-0.5),
                             RV::string("a"),
                             RV::string("b"),
                             RV(),
                             RV::floating(kNaN),
                             RV::boolean(true),
                             RV::integer(int64_t{1} << 60),
                             RV::floating(0.0)};
  // Sums and averages read x, which is a small integer or null, so no call can fail on a string
  // key. collect gives lists, which have no total order here and make the choice decline when
  // sorted on.
  const std::vector<std::string> calls{"count(*)", "sum(x)",   "max(x)",    "min(k)",
                                       "avg(x)",   "count(k)", "collect(x)"};
  uint64_t seed = 7;
  const auto next = [&](uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Keeps the upper 31 bits of the state, because the low bits of such a generator repeat after
    // short periods. The bound must not be 0.
    return (seed >> 33) % bound;
  };
  for (int round = 0; round < 300; ++round) {
    // A few kinds per round, so that most rounds are totally ordered and take the heap.
    const size_t kinds = 1 + next(pool.size());
    // Keeps the run inside the pool: with all 11 kinds the bound is 1 and the start is 0, with 3
    // kinds the start is at most 8.
    const size_t first = next(pool.size() - kinds + 1);
    std::vector<Row> rows;
    for (uint64_t i = 0, n = next(60); i < n; ++i) {
      rows.push_back(Row{{"k", pool[first + next(kinds)]},
                         {"j", RV::integer(static_cast<int64_t>(next(3)))},
                         {"x", next(4) == 0 ? RV() : RV::integer(static_cast<int64_t>(next(5)))}});
    }
    std::vector<plan::GroupKey> keys{{parse_expression("k"), "k"}};
    if (next(2) == 0) keys.push_back({parse_expression("j"), "j"});
    std::vector<plan::AggregateItem> items;
    for (uint64_t i = 0, n = 1 + next(3); i < n; ++i) {
      items.push_back({"a" + std::to_string(i), call(calls[next(calls.size())])});
    }
    // Sort items are drawn from these output names, so each one names a key or an aggregate. The
    // same name may be drawn twice, even in opposite directions.
    std::vector<std::string> outputs;
    for (const auto& k : keys) outputs.push_back(k.alias);
    for (const auto& a : items) outputs.push_back(a.alias);
    std::vector<plan::SortKey> order;
    for (uint64_t i = 0, n = 1 + next(3); i < n; ++i) {
      order.push_back({parse_expression(outputs[next(outputs.size())]), next(2) == 0});
    }
    // From 0 to 7, so empty answers and limits above the number of groups both occur.
    const uint64_t limit = next(8);
    const GroupTopN top{&order, limit};
    SCOPED_TRACE(round);
    // Both sides go through the same sort and cut, so a difference can come only from the groups
    // that aggregate_rows returns when it is given the TopN.
    const std::vector<Row> want =
        order_and_cut(aggregate_rows(rows, keys, items, {}), order, {}, 0, limit);
    const std::vector<Row> got =
        order_and_cut(aggregate_rows(rows, keys, items, {}, &top), order, {}, 0, limit);
    EXPECT_EQ(row_texts(got), row_texts(want));
  }
}

// Groups offered one after another keep what best_groups chooses among all of them, in its
// order, and give up exactly where it does: sort values of a kind met only in a dropped group
// too.
TEST(Aggregate, FinishedGroupsTopNChoosesAsAmongAllGroups) {
  // The first seven entries must stay numbers and nulls, since most rounds draw from those alone.
  // Integer 2 appears twice there, which makes ties more frequent.
  const std::vector<RV> pool{RV::integer(1),
                             RV::floating(1.0),
                             RV::integer(2),
                             RV::floating(-0.5),
                             RV(),
                             RV::integer(2),
                             RV::floating(0.0),
                             RV::string("a"),
                             RV::string("b"),
                             RV::floating(kNaN),
                             RV::boolean(true),
                             RV::integer(int64_t{1} << 60)};
  uint64_t seed = 11;
  const auto next = [&](uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  for (int round = 0; round < 400; ++round) {
    // Mostly numbers and nulls, so that most rounds are totally ordered; the last kinds now and
    // then, in any group.
    const size_t kinds = next(4) == 0 ? pool.size() : 7;
    std::vector<plan::SortKey> order;
    std::vector<size_t> reads;  // per sort item: 0 the key, 1 the value
    for (uint64_t i = 0, n = 1 + next(2); i < n; ++i) {
      reads.push_back(next(3) == 0 ? 0 : 1);
      order.push_back(testing::sort_key(reads.back() == 0 ? "k" : "x", next(2) == 0));
    }
    // At least 1, as FinishedGroupsTopN requires.
    const uint64_t n = 1 + next(6);
    const size_t groups = next(300);
    std::vector<RV> values;  // per group: its key, then its value
    std::vector<RV> sort;    // per group: its sort values
    for (size_t g = 0; g < groups; ++g) {
      // Scatters the keys while keeping them distinct: 100003 is prime and g stays below it, so no
      // two products share a remainder. Group 13 gets 102947 - 100003 = 2944, below group 12's
      // 95028. Distinct keys are needed because a tie under the sort items is settled by the key
      // text.
      values.push_back(RV::integer(static_cast<int64_t>(g * 7919 % 100003)));
      values.push_back(pool[next(kinds)]);
      for (const size_t r : reads) sort.push_back(values[2 * g + r]);
    }
    SCOPED_TRACE(round);
    const std::optional<std::vector<uint32_t>> want =
        best_groups(sort, order, n, [&](uint32_t g, std::string& out) {
          // Writes the key as FinishedGroupsTopN writes it, each key value followed by a bar, so
          // that both sides break ties alike.
          RuntimeValue::group_key(out, values[2 * g]);
          out += '|';
        });
    FinishedGroupsTopN top(order, n, 1, 2);
    for (size_t g = 0; g < groups; ++g) {
      const std::span<const RV> its(sort.data() + g * order.size(), order.size());
      if (!top.admits(its)) continue;
      // keep moves the values out, and the originals are still read below for the expected texts.
      std::vector<RV> copy{values[2 * g], values[2 * g + 1]};
      top.keep(its, copy);
    }
    const std::optional<std::vector<RV>> got = top.take();
    // Both must decline on the same rounds; past the next line both hold an answer.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    std::vector<std::string> want_texts;
    for (const uint32_t g : *want) want_texts.push_back(describe(values[2 * g]));
    std::vector<std::string> got_texts;
    // Each group takes two output values, key first, and the distinct key is enough to identify
    // it.
    for (size_t i = 0; i < got->size(); i += 2) got_texts.push_back(describe((*got)[i]));
    EXPECT_EQ(got_texts, want_texts);
  }
}

}  // namespace
}  // namespace zelkra::query::exec
