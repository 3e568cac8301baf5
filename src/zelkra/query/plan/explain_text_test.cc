/*
 * Pins the exact text that EXPLAIN writes for statistics values, scan predicates, aggregate calls,
 * pattern parts and a multiway join with bad indexes. The table tests pair an input with its
 * expected string and compare the two byte for byte, so a change of spacing or quoting fails too.
 * The text functions append to their output, which is why the loops start each case with an empty
 * string.
 */
#include "zelkra/query/plan/explain_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::plan::explain {
namespace {

using namespace plan::testing;  // NOLINT
using catalog::StatScalar;
using T = StatScalar::Type;

// Gives the text of one value alone, since literal_text appends to whatever the string already
// holds.
std::string literal(const StatScalar& v) {
  std::string out;
  literal_text(v, out);
  return out;
}

// Floats use the shortest digits that read back to the same value and no exponent: 1e-7 becomes
// 0.0000001. A whole float drops its fraction, so 3.0 and the integer 3 look alike. Strings get
// double quotes but no escapes inside, and binary values get two hex digits per byte, so an empty
// one is just 0x.
TEST(ExplainText, StatisticsLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    StatScalar value;
    std::string text;
  };
  // The smallest Int64 is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus is applied.
  const Case cases[] = {
      {StatScalar::of<T::Bool>(true), "true"},
      {StatScalar::of<T::Bool>(false), "false"},
      {StatScalar::of<T::Int32>(int32_t{-7}), "-7"},
      {StatScalar::of<T::Int64>(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {StatScalar::of<T::Float64>(2.5), "2.5"},
      {StatScalar::of<T::Float64>(3.0), "3"},
      {StatScalar::of<T::Float64>(0.1 + 0.2), "0.30000000000000004"},
      {StatScalar::of<T::Float64>(1e20), "100000000000000000000"},
      {StatScalar::of<T::Float64>(1e-7), "0.0000001"},
      {StatScalar::of<T::Float64>(std::nan("")), "NaN"},
      {StatScalar::of<T::Float64>(inf), "inf"},
      {StatScalar::of<T::Float64>(-inf), "-inf"},
      // Shortest at the float's own width: 0.1f is not 0.10000000149011612.
      {StatScalar::of<T::Float32>(0.1f), "0.1"},
      {StatScalar::of<T::Float32>(-4.0f), "-4"},
      {StatScalar::of<T::Utf8>(std::string("a\"b\\c")), "\"a\"b\\c\""},
      {StatScalar::of<T::LargeUtf8>(std::string("")), "\"\""},
      {StatScalar::of<T::Binary>(std::vector<uint8_t>{0x0a, 0xff, 0x00}), "0x0aff00"},
      {StatScalar::of<T::Binary>(std::vector<uint8_t>{}), "0x"},
      {StatScalar::of<T::Date32>(int32_t{-1}), "date(-1)"},
      {StatScalar::of<T::TimestampMicrosUtc>(int64_t{1700000000000000}),
       "timestamp(1700000000000000)"},
  };
  for (const Case& c : cases) EXPECT_EQ(literal(c.value), c.text);
}

TEST(ExplainText, ScanPredicates) {
  using Op = PropertyPredicate::Op;
  // One operand serves all the comparisons, so their expected texts differ only in the operator.
  const StatScalar three = StatScalar::of<T::Int64>(int64_t{3});
  struct Case {
    PropertyPredicate predicate;
    std::string text;
  };
  // The second argument of is_null is the negation: false gives IS NULL, true gives IS NOT NULL.
  // An IN list may mix types, and an empty one keeps its brackets.
  const Case cases[] = {
      {PropertyPredicate::compare(Op::Eq, "k", three), "n.k = 3"},
      {PropertyPredicate::compare(Op::Lt, "k", three), "n.k < 3"},
      {PropertyPredicate::compare(Op::Le, "k", three), "n.k <= 3"},
      {PropertyPredicate::compare(Op::Gt, "k", three), "n.k > 3"},
      {PropertyPredicate::compare(Op::Ge, "k", three), "n.k >= 3"},
      {PropertyPredicate::is_null("k", false), "n.k IS NULL"},
      {PropertyPredicate::is_null("k", true), "n.k IS NOT NULL"},
      {PropertyPredicate::in("k", {three, StatScalar::of<T::Utf8>(std::string("x"))}),
       "n.k IN [3, \"x\"]"},
      {PropertyPredicate::in("k", {}), "n.k IN []"},
  };
  for (const Case& c : cases) {
    std::string out;
    predicate_text("n", c.predicate, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(ExplainText, AggregateCalls) {
  using C = AggregateCall;
  // Builds a new n.x expression for each case that needs an argument.
  auto x = [] { return ex(prop(var("n"), "x")); };
  struct Case {
    AggregateCall call;
    std::string text;
  };
  // The braces fill fields by position: the flag after an argument is DISTINCT, StDev's second
  // flag selects stdevp, and Percentile's flag selects percentileCont. An absent Count argument
  // prints as a star, even with DISTINCT.
  const Case cases[] = {
      {{C::Count{}}, "count(*)"},
      {{C::Count{{}, true}}, "count(DISTINCT *)"},
      {{C::Count{x(), false}}, "count(n.x)"},
      {{C::Count{x(), true}}, "count(DISTINCT n.x)"},
      {{C::Sum{x(), false}}, "sum(n.x)"},
      {{C::Avg{x(), true}}, "avg(DISTINCT n.x)"},
      {{C::Min{x()}}, "min(n.x)"},
      {{C::Max{x()}}, "max(n.x)"},
      {{C::Collect{x(), true}}, "collect(DISTINCT n.x)"},
      {{C::StDev{x(), false, false}}, "stdev(n.x)"},
      {{C::StDev{x(), true, true}}, "stdevp(DISTINCT n.x)"},
      {{C::Percentile{x(), ex(float_lit(0.5)), true}}, "percentileCont(n.x, 0.5)"},
      {{C::Percentile{x(), ex(param("p")), false}}, "percentileDisc(n.x, $p)"},
  };
  for (const Case& c : cases) {
    std::string out;
    aggregate_call_text(c.call, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(ExplainText, PatternParts) {
  // Holds both written entries and a spread, so the cases also fix their order: entries in braces
  // first, spread after them.
  PropertyMap props{{{"w", ex(int_lit(1))}, {"s", ex(str_lit("x"))}}, ex(param("p"))};
  struct Case {
    CreatePatternPart part;
    std::string text;
  };
  // rel_part takes the left node, type, right node and then the variable. Direction moves only the
  // arrowhead, so Left still writes a before b. Property strings are expressions and get single
  // quotes, unlike statistics strings.
  const Case cases[] = {
      {node_part("n"), "(n)"},
      {node_part("n", {"A", "B"}, props), "(n:A:B {w: 1, s: 'x'} spread=$p)"},
      {rel_part("a", "T", "b", "r", Direction::Right, props),
       "(a)-[r:T {w: 1, s: 'x'} spread=$p]->(b)"},
      {rel_part("a", "T", "b", {}, Direction::Left), "(a)<-[:T]-(b)"},
      {rel_part("a", "T", "b", "r", Direction::Undirected), "(a)-[r:T]-(b)"},
  };
  for (const Case& c : cases) {
    std::string out;
    pattern_text(c.part, out);
    EXPECT_EQ(out, c.text);
  }
  std::string items;
  set_item_text({}, items);
  EXPECT_EQ(items, "[]");
}

// A multiway join that breaks its index invariant is shown, not read past its variables.
TEST(ExplainText, MultiwayJoinWithBadIndexes) {
  // Only index 0 is valid here. The edge's target index 5 and the ordering entry 3 lie past the
  // single variable, and both print as a question mark. The vars list follows the ordering, which
  // is why it has two entries.
  LogicalPlan plan{
      LogicalPlan::MultiwayJoin{{{"a", {}, {}}}, {{{"T"}, 0, 5, Direction::Right}}, {0, 3}, false}};
  EXPECT_EQ(operator_text(plan), "MultiwayJoin vars=[a, ?] edges=[a-[:T]->-?]");
}

}  // namespace
}  // namespace zelkra::query::plan::explain
