/*
 * Pins how RuntimeValue compares, orders, names and prints its values, and what a copy shares with
 * its source. Two notions of equality are checked side by side: equals, which follows query
 * semantics, and structural_eq, which compares contents exactly. Most tests are tables run by one
 * loop, with a name or expected text printed on failure. The last test changes a copied list and
 * looks at the original.
 */
#include "zelkra/query/expr/values/runtime_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelkra::query::exec {
namespace {

using V = RuntimeValue;

const core::NodeId kA = core::NodeId::parse_str("6fa459ea-ee8a-3ca4-894e-db77e160355e");
const core::NodeId kB = core::NodeId::parse_str("00000000-0000-0000-0000-000000000001");

// Nodes built with the same id but a different prop differ only in their property, which separates
// identity from content in the tables below.
V node(core::NodeId id, int64_t prop) {
  return V::node(NodeValue{id, {"P"}, {{"p", V::integer(prop)}}});
}
// The ends are always kA and kB, so only the type and the property can vary.
V rel(std::string type, int64_t prop) {
  return V::rel(RelValue{std::move(type), kA, kB, {{"p", V::integer(prop)}}});
}
V ints(std::initializer_list<int64_t> items) {
  V::List out;
  for (int64_t i : items) out.push_back(V::integer(i));
  return V::list(std::move(out));
}

// Each case states the result of equals and of structural_eq, because the two part ways on
// numbers, nulls, vectors and graph elements.
TEST(RuntimeValue, EqualityTable) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    V a, b;
    bool equals, structural;
  };
  // At the top level equals lets integer and float meet as doubles: 9007199254740993 rounds to
  // 9007199254740992.0 and matches. Inside a list or map the kinds must agree, so [2] is not
  // [2.0]. Null is unequal to null, yet [null] equals [null]. Vectors are never equal here even
  // with the same content. Nodes go by id and relationships by type and ends, while structural_eq
  // also looks at their properties.
  const Case cases[] = {
      {"2 and 2.0", V::integer(2), V::floating(2.0), true, false},
      {"[2] and [2.0]", ints({2}), V::list({V::floating(2.0)}), false, false},
      {"2^53+1 rounds", V::integer(9007199254740993), V::floating(9007199254740992.0), true, false},
      {"NaN", V::floating(nan), V::floating(nan), false, false},
      {"-0.0 and 0.0", V::floating(-0.0), V::floating(0.0), true, true},
      {"null and null", V::null(), V::null(), false, true},
      {"[null] and [null]", V::list({V::null()}), V::list({V::null()}), true, true},
      {"vectors", V::vector({1, 2}), V::vector({1, 2}), false, true},
      {"vector8", V::vector8({1, 2}, 0.5f), V::vector8({1, 2}, 0.5f), false, true},
      {"paths", V::path({node(kA, 1)}), V::path({node(kA, 1)}), true, true},
      {"paths by element ids", V::path({node(kA, 1), rel("T", 1), node(kB, 1)}),
       V::path({node(kA, 2), rel("T", 2), node(kB, 2)}), true, false},
      {"paths of other rels", V::path({node(kA, 1), rel("T", 1), node(kB, 1)}),
       V::path({node(kA, 1), rel("U", 1), node(kB, 1)}), false, false},
      {"path and its prefix", V::path({node(kA, 1), rel("T", 1), node(kB, 1)}),
       V::path({node(kA, 1)}), false, false},
      {"nodes by id", node(kA, 1), node(kA, 2), true, false},
      {"different nodes", node(kA, 1), node(kB, 1), false, false},
      {"rels by type and ends", rel("T", 1), rel("T", 2), true, false},
      {"rels of other types", rel("T", 1), rel("U", 1), false, false},
      {"{a: 1} and {a: 1.0}", V::map({{"a", V::integer(1)}}), V::map({{"a", V::floating(1.0)}}),
       false, false},
      {"empty maps", V::map({}), V::map({}), true, true},
      {"empty lists", V::list({}), V::list({}), true, true},
      {"date and datetime", V::date(0), V::datetime(0), false, false},
      {"string and integer", V::string("1"), V::integer(1), false, false},
      {"bytes", V::bytes({1, 2}), V::bytes({1, 2}), true, true},
      {"strings", V::string("ab"), V::string("ab"), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(V::equals(c.a, c.b), c.equals) << c.name;
    // The swapped call checks that equals is symmetric, which matters most for the mixed integer
    // and float cases.
    EXPECT_EQ(V::equals(c.b, c.a), c.equals) << c.name;
    EXPECT_EQ(V::structural_eq(c.a, c.b), c.structural) << c.name;
  }
}

// An empty optional means that the two values have no order, which differs from being equivalent:
// NaN, null, lists, maps and a date against a datetime all end there.
TEST(RuntimeValue, OrderTable) {
  using O = std::weak_ordering;
  struct Case {
    const char* name;
    V a, b;
    std::optional<O> order;
  };
  // Strings compare by unsigned bytes: \xff is 255 and sorts after a (97), while as a signed char
  // it would be -1 and sort before it. Integer 3 against 2.5 shows that numeric kinds can be
  // mixed.
  const Case cases[] = {
      {"false before true", V::boolean(false), V::boolean(true), O::less},
      {"B before a", V::string("B"), V::string("a"), O::less},
      {"prefix first", V::string("ab"), V::string("abc"), O::less},
      {"empty strings", V::string(""), V::string(""), O::equivalent},
      {"bytes unsigned", V::string("\xff"), V::string("a"), O::greater},
      {"-0.0 and 0.0", V::floating(-0.0), V::floating(0.0), O::equivalent},
      {"int and float", V::integer(3), V::floating(2.5), O::greater},
      {"int order", V::integer(std::numeric_limits<int64_t>::min()), V::integer(0), O::less},
      {"NaN and 1", V::floating(std::nan("")), V::integer(1), std::nullopt},
      {"date and datetime", V::date(1), V::datetime(1), std::nullopt},
      {"lists", ints({1}), ints({1}), std::nullopt},
      {"1 and null", V::integer(1), V::null(), std::nullopt},
      {"dates", V::date(-1), V::date(0), O::less},
      {"datetimes", V::datetime(5), V::datetime(5), O::equivalent},
      {"maps", V::map({}), V::map({}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(V::cmp_order(c.a, c.b), c.order) << c.name;
  }
}

TEST(RuntimeValue, TypeNamesAndTextForms) {
  // The quantised vector reports the same type name as a query would use for a vector, not its
  // internal kind.
  EXPECT_EQ(V::vector8({1}, 1).type_name(), "VECTOR");
  EXPECT_EQ(rel("T", 1).type_name(), "RELATIONSHIP");
  EXPECT_EQ(V::path({}).type_name(), "PATH");
  EXPECT_EQ(V::null().type_name(), "NULL");

  struct Case {
    V value;
    std::optional<std::string> text;
  };
  // Text form drops the fraction of whole floats, so 3.0 is "3" where the debug text keeps the
  // point. Datetimes print three fraction digits for whole milliseconds and six otherwise: 1500
  // microseconds gives .001500. Negative values count back from the epoch, so -1 microsecond is
  // the last one of 1969. The largest int32_t day, nulls, lists and bytes have no text.
  const Case cases[] = {
      {V::boolean(true), "true"},
      {V::integer(-42), "-42"},
      {V::floating(3.0), "3"},
      {V::floating(100.0), "100"},
      {V::floating(0.1), "0.1"},
      {V::floating(1.0 / 3), "0.3333333333333333"},
      {V::floating(-0.0), "-0"},
      {V::floating(-std::numeric_limits<double>::infinity()), "-inf"},
      {V::string("s"), "s"},
      {V::date(19782), "2024-02-29"},
      {V::date(-1), "1969-12-31"},
      {V::datetime(1704161045123000), "2024-01-02T02:04:05.123Z"},
      {V::datetime(1500), "1970-01-01T00:00:00.001500Z"},
      {V::datetime(-1), "1969-12-31T23:59:59.999999Z"},
      {V::date(std::numeric_limits<int32_t>::max()), std::nullopt},
      {V::null(), std::nullopt},
      {ints({1}), std::nullopt},
      {V::bytes({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_text(), c.text);
}

// Containers are copied deeply, so changing a copy leaves the original alone; the immutable
// node payload is shared, so a row copied per output row of a product does not copy its nodes.
TEST(RuntimeValue, CopiesOwnTheirContainersAndShareNodes) {
  V original = V::list({node(kA, 1), V::map({{"k", V::string("v")}})});
  V copy = original;
  // Replaces the nested map through the mutable variant of the copy; if the two lists shared
  // storage, the next check would find an Integer in the original.
  std::get<V::List>(copy.data())[1] = V::integer(0);
  EXPECT_EQ(std::get<V::List>(original.data())[1].kind(), V::Kind::Map);
  // as_node returns a pointer, so this compares addresses: both lists must refer to the same node
  // object, not merely to equal ones.
  EXPECT_EQ(std::get<V::List>(original.data())[0].as_node(),
            std::get<V::List>(copy.data())[0].as_node());
  EXPECT_TRUE(
      V::structural_eq(std::get<V::List>(original.data())[0], std::get<V::List>(copy.data())[0]));
}

}  // namespace
}  // namespace zelkra::query::exec
