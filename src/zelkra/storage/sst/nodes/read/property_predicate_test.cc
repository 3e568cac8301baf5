/*
 * Tests predicates against an oracle that shares no comparison code with them: it turns stored
 * values and literals into points in named domains and orders two points only when their domains
 * match. The first test crosses sample values, literals and operators, the next two pin single
 * comparisons and statistics decisions by hand, and the last writes a table, scans it through the
 * planned reader and compares both the returned rows and the kept row groups with the oracle. A
 * new literal or value kind has to be added to the oracle's conversions as well, or it will count
 * as incomparable there.
 */
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/metadata.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "zelkra/storage/sst/nodes/read/node_sst_object.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/read/node_sst_scan.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/node_sst_test_tables.h"

namespace zelkra::storage::sst::predicates {
namespace {

using catalog::StatScalar;
using core::Value;
using Op = PropertyPredicate::Op;
using T = StatScalar::Type;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The oracle: a literal or stored value as (domain, number or bytes); two values compare only
// within one domain, and NaN is in none. I64 also meets Date32 and timestamp literals as numbers.
struct Point {
  // Two points are comparable exactly when these strings are equal, so the spellings in
  // literal_points and value_points must agree.
  std::string domain;
  // Carries the value in the numeric domains; "text" and "bin" leave it at 0 and use `bytes`
  // instead.
  long double number = 0;
  std::string bytes;
};

std::vector<Point> literal_points(const StatScalar& s) {
  switch (s.type()) {
    case T::Bool:
      return {{"bool", std::get<0>(s.value) ? 1.0L : 0.0L, ""}};
    case T::Int32:
      return {{"num", static_cast<long double>(std::get<1>(s.value)), ""}};
    case T::Int64:
      return {{"num", static_cast<long double>(std::get<2>(s.value)), ""}};
    case T::Float32:
      // NaN yields no point at all, so it can share a domain with nothing, not even another NaN.
      if (std::isnan(std::get<3>(s.value))) return {};
      return {{"num", std::get<3>(s.value), ""}};
    case T::Float64:
      if (std::isnan(std::get<4>(s.value))) return {};
      return {{"num", std::get<4>(s.value), ""}};
    case T::Utf8:
      // Utf8 and LargeUtf8 share one domain because a stored string compares with both.
      return {{"text", 0, std::get<5>(s.value)}};
    case T::LargeUtf8:
      return {{"text", 0, std::get<6>(s.value)}};
    case T::Binary:
      return {{"bin", 0, std::string(std::get<7>(s.value).begin(), std::get<7>(s.value).end())}};
    case T::Date32:
      // Two points express a one-sided rule: "date" meets stored dates, and "int-only" meets
      // stored I64 values. Doubles carry no "int-only" point, so a stored 40.0 does not meet a
      // Date32 literal of 40.
      return {{"date", static_cast<long double>(std::get<8>(s.value)), ""},
              {"int-only", static_cast<long double>(std::get<8>(s.value)), ""}};
    case T::TimestampMicrosUtc:
      return {{"ts", static_cast<long double>(std::get<9>(s.value)), ""},
              {"int-only", static_cast<long double>(std::get<9>(s.value)), ""}};
  }
  return {};
}

std::vector<Point> value_points(const Value& v) {
  if (const auto* b = v.get_if<bool>()) return {{"bool", *b ? 1.0L : 0.0L, ""}};
  if (const auto* i = v.get_if<int64_t>()) {
    // The "num" point meets integer and float literals, and the "int-only" point meets date and
    // timestamp literals.
    return {{"num", static_cast<long double>(*i), ""},
            {"int-only", static_cast<long double>(*i), ""}};
  }
  if (const auto* f = v.get_if<double>()) {
    if (std::isnan(*f)) return {};
    return {{"num", *f, ""}};
  }
  if (const auto* s = v.get_if<std::string>()) return {{"text", 0, *s}};
  if (const auto* b = v.get_if<std::vector<uint8_t>>()) {
    return {{"bin", 0, std::string(b->begin(), b->end())}};
  }
  if (const auto* d = v.get_if<core::Date>())
    return {{"date", static_cast<long double>(d->days), ""}};
  if (const auto* t = v.get_if<core::DateTime>()) {
    return {{"ts", static_cast<long double>(t->micros), ""}};
  }
  // Null, vectors and lists have no points, which makes them incomparable with each literal.
  return {};
}

// -1, 0, 1, or nothing when the two share no domain.
std::optional<int> oracle_compare(const Value& v, const StatScalar& literal) {
  for (const Point& a : value_points(v)) {
    for (const Point& b : literal_points(literal)) {
      // A value and a literal have at most one domain in common, so the first match found is the
      // answer and the order of the points does not matter.
      if (a.domain != b.domain) continue;
      if (a.domain == "text" || a.domain == "bin") {
        // Unsigned bytes, a proper prefix first.
        const std::basic_string_view<unsigned char> x(
            reinterpret_cast<const unsigned char*>(a.bytes.data()), a.bytes.size());
        const std::basic_string_view<unsigned char> y(
            reinterpret_cast<const unsigned char*>(b.bytes.data()), b.bytes.size());
        // For {0x80} against {0x80, 1} the shorter is a proper prefix, so the result is -1.
        return x < y ? -1 : (y < x ? 1 : 0);
      }
      return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
    }
  }
  return std::nullopt;
}

bool oracle_eval(const PropertyPredicate& p, const core::PropertyMap& props) {
  const auto it = props.find(p.property);
  const bool null = it == props.end() || it->second.kind() == Value::Kind::Null;
  if (p.op == Op::IsNull) return null;
  if (p.op == Op::IsNotNull) return !null;
  if (null) return false;
  if (p.op == Op::In) {
    for (const auto& l : p.literals) {
      // An empty optional never equals 0, so an incomparable literal is passed over without a
      // separate test.
      if (oracle_compare(it->second, l) == 0) return true;
    }
    return false;
  }
  // Only the five comparison operators get this far, and those are built with one literal, so
  // index 0 exists.
  const auto c = oracle_compare(it->second, p.literals[0]);
  if (!c) return false;
  switch (p.op) {
    case Op::Eq:
      return *c == 0;
    case Op::Lt:
      return *c < 0;
    case Op::Le:
      return *c <= 0;
    case Op::Gt:
      return *c > 0;
    case Op::Ge:
      return *c >= 0;
    default:
      return false;
  }
}

// The kind K is spelled out because the C++ type does not determine it: int32_t serves both Int32
// and Date32, and std::string both Utf8 and LargeUtf8.
template <T K, class V>
StatScalar lit(V v) {
  return StatScalar::of<K>(std::move(v));
}

// Literals of every kind, NaN included.
std::vector<StatScalar> all_literals() {
  // The order matters: the table scan test picks entries 3 and 7 (150 as Int64 and as Float64) and
  // 10 and 11 ("n17" and "n3") by index, so new literals belong at the end.
  return {lit<T::Bool>(true),
          lit<T::Bool>(false),
          lit<T::Int32>(int32_t{150}),
          lit<T::Int64>(int64_t{150}),
          lit<T::Int64>(int64_t{-3}),
          lit<T::Float32>(3.0f),
          lit<T::Float64>(2.5),
          lit<T::Float64>(150.0),
          lit<T::Float64>(kNaN),
          lit<T::Float32>(std::numeric_limits<float>::quiet_NaN()),
          lit<T::Utf8>(std::string("n17")),
          lit<T::LargeUtf8>(std::string("n3")),
          lit<T::Utf8>(std::string("")),
          lit<T::Binary>(std::vector<uint8_t>{0x80, 1}),
          lit<T::Binary>(std::vector<uint8_t>{}),
          lit<T::Date32>(int32_t{40}),
          lit<T::TimestampMicrosUtc>(int64_t{150000})};
}

std::vector<Value> all_values() {
  // Chosen to sit on or next to the literals: "n1" is a proper prefix of "n17" and {0x80} of
  // {0x80, 1}, the dates 40 and 41 straddle the edge of the Date32 literal, and the I64 of 40
  // equals that literal as a number. The vector and the list compare with nothing.
  return {Value::null(),         Value::boolean(true),
          Value::boolean(false), Value::i64(150),
          Value::i64(-3),        Value::i64(40),
          Value::f64(2.5),       Value::f64(150.0),
          Value::f64(kNaN),      Value::f64(-0.0),
          Value::str("n17"),     Value::str("n1"),
          Value::str(""),        Value::bytes({0x80, 1}),
          Value::bytes({0x80}),  Value::date(40),
          Value::date(41),       Value::datetime(150000),
          Value::vec({1.0f}),    Value::list({Value::i64(150)})};
}

// Each value is tried through eval directly and through matches_properties on a one-entry map, so
// the property lookup is covered along with the comparison.
TEST(PropertyPredicate, EveryOperatorAndValueKindAgainstTheOracle) {
  const auto literals = all_literals();
  for (const Value& v : all_values()) {
    const core::PropertyMap with{{"x", v}};
    const core::PropertyMap without;
    for (const auto& l : literals) {
      for (Op op : {Op::Eq, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
        const auto p = PropertyPredicate::compare(op, "x", l);
        EXPECT_EQ(p.eval(&v), oracle_eval(p, with))
            << v.debug() << " op " << int(op) << " literal type " << int(l.type());
        // An absent property fails all five comparisons whatever the literal.
        EXPECT_FALSE(p.eval(nullptr));
        EXPECT_EQ(matches_properties(with, std::vector{p}), oracle_eval(p, with));
      }
    }
    // The two In lists are the extremes: an empty one, which nothing satisfies, and one mixing all
    // literal kinds, where incomparable entries must be skipped without ending the search.
    for (const auto& p : {PropertyPredicate::is_null("x"), PropertyPredicate::is_not_null("x"),
                          PropertyPredicate::in("x", {}), PropertyPredicate::in("x", literals)}) {
      EXPECT_EQ(p.eval(&v), oracle_eval(p, with)) << v.debug() << " op " << int(p.op);
      // On a node without the property only IsNull holds.
      EXPECT_EQ(matches_properties(without, std::vector{p}), p.op == Op::IsNull);
    }
  }
}

TEST(PropertyPredicate, ComparisonsCalledOutByName) {
  const auto five32 = lit<T::Int32>(int32_t{5});
  // The cast to a const reference allows the address of a temporary to be taken; the temporary
  // lives until the end of the full expression, which is long enough for eval.
  EXPECT_TRUE(PropertyPredicate::compare(Op::Eq, "x", five32).eval(&(const Value&)Value::i64(5)));
  const Value five = Value::i64(5);
  EXPECT_TRUE(PropertyPredicate::compare(Op::Eq, "x", lit<T::Float64>(5.0)).eval(&five));
  // No text is parsed as a number: the string "5" and the integer 5 are incomparable, so Eq is
  // false.
  EXPECT_FALSE(PropertyPredicate::compare(Op::Eq, "x", lit<T::Utf8>(std::string("5"))).eval(&five));
  // Dates compare as dates, and a float never compares with a date.
  const Value day = Value::date(40);
  EXPECT_TRUE(PropertyPredicate::compare(Op::Ge, "x", lit<T::Date32>(int32_t{40})).eval(&day));
  EXPECT_FALSE(PropertyPredicate::compare(Op::Eq, "x", lit<T::Int32>(int32_t{40})).eval(&day));
  const Value f = Value::f64(40);
  EXPECT_FALSE(PropertyPredicate::compare(Op::Ge, "x", lit<T::Date32>(int32_t{40})).eval(&f));
  // NaN is never equal or ordered.
  const Value nan = Value::f64(kNaN);
  for (Op op : {Op::Eq, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
    EXPECT_FALSE(PropertyPredicate::compare(op, "x", lit<T::Float64>(1.0)).eval(&nan));
    // NaN is tried on the literal side too, against the stored 40.
    EXPECT_FALSE(PropertyPredicate::compare(op, "x", lit<T::Float64>(kNaN)).eval(&f));
  }
  // A node with no properties.
  const std::vector both_null{PropertyPredicate::is_null("a"), PropertyPredicate::is_null("b")};
  const std::vector null_and_not{PropertyPredicate::is_null("a"),
                                 PropertyPredicate::is_not_null("b")};
  EXPECT_TRUE(matches_properties({}, both_null));
  // One failing predicate is enough: "a" is absent as asked, but "b" is absent as well and so not
  // non-null.
  EXPECT_FALSE(matches_properties({}, null_and_not));
}

TEST(PropertyPredicate, StatisticsTestsKeepWhatMayMatch) {
  const auto i32 = [](int32_t v) { return lit<T::Int32>(v); };
  const auto i64 = [](int64_t v) { return lit<T::Int64>(v); };
  const auto f64 = [](double v) { return lit<T::Float64>(v); };
  // Same range as `wide` but with Int32 bounds. An Int64 literal of 99 cannot be compared with
  // them and keeps the group, while a Float64 99 is compared through double and drops it.
  const ColumnStatsSummary ints{"x", i32(10), i32(20), 0};
  const ColumnStatsSummary wide{"x", i64(10), i64(20), 0};
  // A null count of 0 without bounds, to show that IsNull does not take such a count as proof.
  const ColumnStatsSummary no_bounds{"x", std::nullopt, std::nullopt, 0};
  const ColumnStatsSummary with_nulls{"x", i64(10), i64(20), 3};
  struct Case {
    const char* name;
    PropertyPredicate p;
    ColumnStatsSummary s;
    bool keep;
  };
  // Strict and inclusive operators are tested exactly at the bounds 10 and 20, where they differ.
  // "in outside" expects a keep although 1, 5 and 30 all miss the range, because only the span of
  // the list, 1 to 30, is tested.
  const Case cases[] = {
      {"eq inside", PropertyPredicate::compare(Op::Eq, "x", i64(15)), wide, true},
      {"eq below", PropertyPredicate::compare(Op::Eq, "x", i64(9)), wide, false},
      {"eq above", PropertyPredicate::compare(Op::Eq, "x", i64(21)), wide, false},
      {"eq int32 stats, int64 literal", PropertyPredicate::compare(Op::Eq, "x", i64(99)), ints,
       true},
      {"eq int32 stats, float literal", PropertyPredicate::compare(Op::Eq, "x", f64(99)), ints,
       false},
      {"eq NaN literal", PropertyPredicate::compare(Op::Eq, "x", f64(kNaN)), wide, true},
      {"lt at min", PropertyPredicate::compare(Op::Lt, "x", i64(10)), wide, false},
      {"le at min", PropertyPredicate::compare(Op::Le, "x", i64(10)), wide, true},
      {"gt at max", PropertyPredicate::compare(Op::Gt, "x", i64(20)), wide, false},
      {"ge at max", PropertyPredicate::compare(Op::Ge, "x", i64(20)), wide, true},
      {"lt NaN", PropertyPredicate::compare(Op::Lt, "x", f64(kNaN)), wide, true},
      {"no bounds", PropertyPredicate::compare(Op::Eq, "x", i64(1)), no_bounds, true},
      {"other property", PropertyPredicate::compare(Op::Eq, "y", i64(1)), wide, true},
      {"is null, none counted", PropertyPredicate::is_null("x"), wide, false},
      {"is null, some counted", PropertyPredicate::is_null("x"), with_nulls, true},
      {"is null, no bounds", PropertyPredicate::is_null("x"), no_bounds, true},
      {"is not null", PropertyPredicate::is_not_null("x"), wide, true},
      {"in empty", PropertyPredicate::in("x", {}), no_bounds, false},
      {"in outside", PropertyPredicate::in("x", {i64(1), i64(5), i64(30)}), wide, true},
      {"in below", PropertyPredicate::in("x", {i64(1), i64(5)}), wide, false},
      {"in mixed kinds", PropertyPredicate::in("x", {i64(1), lit<T::Utf8>(std::string("a"))}), wide,
       true},
      {"dates", PropertyPredicate::compare(Op::Ge, "x", lit<T::Date32>(int32_t{50})),
       ColumnStatsSummary{"x", lit<T::Date32>(int32_t{1}), lit<T::Date32>(int32_t{9}), 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.may_match_statistics(c.s), c.keep) << c.name;
}

// A table of 600 nodes in row groups of 64, one typed column per scalar kind and an undeclared
// property of mixed kinds; every predicate is scanned through the plan and compared with the
// oracle over the written properties.
TEST(PropertyPredicate, ScansMatchTheOracleAndPruneOnlyWhatCannotMatch) {
  using catalog::DataType;
  using Kind = DataType::Kind;
  using nodes::testing::property;
  // The "extra" property written below is deliberately not declared here, so that it has no typed
  // column of its own.
  const catalog::LabelDef label{
      "P",
      {property("age", Kind::Int64), property("small", Kind::Int32),
       property("score", Kind::Float64), property("name", Kind::Utf8),
       property("born", Kind::Date32), property("seen", Kind::TimestampMicrosUtc),
       property("flag", Kind::Bool), property("blob", Kind::Binary)}};
  std::vector<core::PropertyMap> written;
  std::vector<nodes::NodeSstRow> rows;
  for (int64_t n = 0; n < 600; ++n) {
    core::PropertyMap m;
    // Sorted and without gaps, so the ages of a row group of consecutive rows are consecutive
    // integers and its min and max describe it exactly; the pruning check at the end depends on
    // this.
    m["age"] = Value::i64(n);
    // Every fifth row lacks the property, which gives the null tests something to find.
    if (n % 5 != 0) m["small"] = Value::i64(n % 200);
    // Stored values are never NaN: the write boundary refuses it.
    if (n % 11 != 0) m["score"] = Value::f64(n % 17 == 0 ? -0.0 : double(n % 13) * 0.5);
    m["name"] = Value::str("n" + std::to_string(n % 50));
    // Three rows share each day, so the Date32 literal of 40 matches rows 120, 121 and 122.
    m["born"] = Value::date(int32_t(n / 3));
    // The timestamp literal of 150000 falls on row 150.
    m["seen"] = Value::datetime(n * 1000);
    m["flag"] = Value::boolean(n % 2 == 0);
    m["blob"] = Value::bytes({uint8_t(n % 256), uint8_t(n % 7)});
    // An integer in one third of the rows, a string in the next and nothing in the last, so a
    // predicate meets incomparable and absent values within one scan.
    if (n % 3 == 0) m["extra"] = Value::i64(n % 4);
    if (n % 3 == 1) m["extra"] = Value::str("n" + std::to_string(n % 4));
    written.push_back(m);
    rows.push_back(nodes::testing::live_row(nodes::testing::id_of(uint64_t(n)), 1, m));
  }
  // 600 rows in groups of 64 make nine full groups and a last one of 24 rows.
  const auto summary = nodes::testing::write_table(label, std::move(rows), 64);
  const auto sst = nodes::open_in_memory_reader(label, summary.bytes);
  const auto metadata = nodes::load_metadata(summary.bytes);
  const auto labels = catalog::LabelDict::from_names({});

  // Ten names with 17 literals times 5 operators plus 5 further predicates give 900 entries, and
  // the six edges below add 30. The name "none" is never written, so it covers a property absent
  // from the whole table.
  std::vector<PropertyPredicate> table;
  const auto literals = all_literals();
  for (const char* name :
       {"age", "small", "score", "name", "born", "seen", "flag", "blob", "extra", "none"}) {
    for (const auto& l : literals) {
      for (Op op : {Op::Eq, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
        table.push_back(PropertyPredicate::compare(op, name, l));
      }
    }
    table.push_back(PropertyPredicate::is_null(name));
    table.push_back(PropertyPredicate::is_not_null(name));
    table.push_back(PropertyPredicate::in(name, {}));
    // Int64 150 and Float64 150.0 do compare, so this list has bounds to prune with. The Utf8 and
    // LargeUtf8 pair on the next line does not, so no group may be dropped there, yet both
    // literals still match stored strings.
    table.push_back(PropertyPredicate::in(name, {literals[3], literals[7]}));
    table.push_back(PropertyPredicate::in(name, {literals[10], literals[11]}));
  }
  // 63 and 64 lie on either side of the first group boundary, 300 is inside a group, 599 is the
  // last age and 600 is past it.
  for (int64_t edge : {0, 63, 64, 300, 599, 600}) {
    for (Op op : {Op::Eq, Op::Lt, Op::Le, Op::Gt, Op::Ge}) {
      table.push_back(PropertyPredicate::compare(op, "age", lit<T::Int64>(edge)));
    }
  }

  for (const auto& p : table) {
    SCOPED_TRACE(p.property + " op " + std::to_string(int(p.op)) +
                 (p.literals.empty() ? "" : " type " + std::to_string(int(p.literals[0].type()))));
    // The scan context holds only a span over this vector, so the vector has to stay alive until
    // the scan is done.
    const std::vector<PropertyPredicate> predicates{p};
    std::set<uint64_t> expected;
    for (uint64_t n = 0; n < written.size(); ++n) {
      if (oracle_eval(p, written[n])) expected.insert(n);
    }
    // Only `name` is asked for: the tested property is read for the test and not returned.
    nodes::ScanContext context{&label,       "",           &labels,
                               predicates,   std::nullopt, std::vector<std::string>{"name"},
                               std::nullopt, UINT64_MAX};
    auto reader = nodes::open_planned_reader(sst, predicates, context.requested);
    std::vector<NodeRecord> out;
    nodes::limited_scan(*reader, context, out);
    std::set<uint64_t> got;
    for (const auto& record : out) {
      // Reads the last two id bytes as a big-endian number, which is enough for 600 rows: 599 is
      // 0x0257, so byte 14 is 2 and byte 15 is 0x57.
      got.insert(record.id.bytes[15] | uint64_t(record.id.bytes[14]) << 8);
      // "name" is written for each row, so exactly one property must be left, also when the
      // predicate tested a different one.
      EXPECT_EQ(record.properties.size(), 1u);
    }
    EXPECT_EQ(got, expected);

    // Pruning: a dropped row group holds no match; on the sorted `age` column, compared with a
    // literal of its own kind, every row group without a match is dropped.
    const auto plan = nodes::plan_read(*metadata, label.properties, predicates, std::nullopt);
    const std::set<int> kept(plan.row_groups.begin(), plan.row_groups.end());
    for (int rg = 0; rg < metadata->num_row_groups(); ++rg) {
      bool has_match = false;
      // Row group rg holds rows rg * 64 up to the next multiple of 64; the cap at 600 shortens the
      // last group to rows 576 to 599.
      for (uint64_t n = uint64_t(rg) * 64; n < std::min<uint64_t>(600, (rg + 1) * 64); ++n) {
        has_match = has_match || expected.contains(n);
      }
      // Soundness, checked for each predicate: dropping a group that holds a match would lose
      // rows.
      if (!kept.contains(rg)) {
        EXPECT_FALSE(has_match) << "row group " << rg;
      }
      // Exactness is asked only where the bounds can settle the question. A float literal such as
      // 2.5 lies within ages 0 to 63 and keeps that group although no age equals it, and a longer
      // In list is judged by its span alone. The empty In list stays included and must drop every
      // group.
      if (p.property == "age" && p.op != Op::IsNotNull && p.op != Op::IsNull &&
          (p.literals.empty() || p.literals[0].type() == T::Int64) &&
          !(p.op == Op::In && p.literals.size() > 1)) {
        EXPECT_EQ(kept.contains(rg), has_match) << "row group " << rg;
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::predicates
