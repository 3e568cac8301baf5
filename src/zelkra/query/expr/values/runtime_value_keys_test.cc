/*
 * Checks the text keys that group_key builds and the row deduplication that rests on them. Fixed
 * tables pin the key format, then distinct_rows is tried on hand-picked rows, on a name made to
 * look like two bindings, and on random rows compared with a slower pairwise search. Rows are
 * identified by text, so the cases concentrate on inputs where two different values could produce
 * the same string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "zelkra/query/expr/values/distinct_rows.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {
namespace {

using RV = RuntimeValue;

constexpr const char* kKeysIdA = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
constexpr const char* kKeysIdB = "00000000-0000-0000-0000-000000000001";

// Starts from an empty string because group_key appends to whatever is already there.
std::string key(const RV& v) {
  std::string out;
  RV::group_key(out, v);
  return out;
}

// These strings are compared exactly, so any change to a tag, prefix or digit width shows up here.
// The map row is built as b, a and expected as a, b, and the node and relationship rows carry
// properties that must not appear.
TEST(GroupKey, TextsOfEveryKind) {
  const core::NodeId a = core::NodeId::parse_str(kKeysIdA);
  const core::NodeId b = core::NodeId::parse_str(kKeysIdB);
  const struct {
    RV value;
    std::string text;
  } cases[] = {
      {RV::null(), "Z;"},
      {RV::boolean(true), "B1"},
      {RV::boolean(false), "B0"},
      {RV::integer(-12), "I-12;"},
      {RV::floating(1.0), "F3ff0000000000000;"},
      {RV::floating(0.0), "F0000000000000000;"},
      {RV::floating(-0.0), "F0000000000000000;"},
      {RV::floating(-2.0), "Fc000000000000000;"},
      {RV::string("ab"), "S2:ab"},
      {RV::string("é"), "S2:é"},
      {RV::list({RV::integer(1), RV::string("ab"), RV::null()}), "L3:I1;S2:abZ;"},
      {RV::map({{"b", RV::boolean(true)}, {"a", RV::floating(2.0)}}),
       "M2:1=aF4000000000000000;1=bB1"},
      {RV::node(NodeValue{a, {"L"}, {{"x", RV::integer(1)}}}), std::string("N") + kKeysIdA + ";"},
      {RV::rel(RelValue{"KNOWS", a, b, {}}),
       std::string("R5:KNOWS") + kKeysIdA + ">" + kKeysIdB + ";"},
      {RV::date(-3), "D-3;"},
      {RV::datetime(0), "T0;"},
      {RV::bytes({0x00, 0xab}), "Y2:00ab"},
      {RV::vector({-0.0F}), "V1:80000000"},
      {RV::vector({0.0F, 1.0F}), "V2:000000003f800000"},
      {RV::vector8({-1, 2}, 1.0F), "W3f800000:2:ff02"},
      {RV::path({RV::node(NodeValue{a, {}, {}})}), std::string("P1:N") + kKeysIdA + ";"},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.value), c.text) << c.text;
  // NaN never equals itself, but its key must, or each NaN row would form its own group.
  EXPECT_EQ(key(RV::floating(std::nan(""))), key(RV::floating(std::nan(""))));
  // Length prefixes keep ['a;', ''] and ['a', ';'] apart.
  EXPECT_EQ(key(RV::list({RV::string("a;"), RV::string("")})), "L2:S2:a;S0:");
  EXPECT_EQ(key(RV::list({RV::string("a"), RV::string(";")})), "L2:S1:aS1:;");
}

TEST(DistinctRows, KeepsFirstOfEachIdentityInOrder) {
  const core::NodeId a = core::NodeId::parse_str(kKeysIdA);
  const core::NodeId b = core::NodeId::parse_str(kKeysIdB);
  std::vector<Row> rows = {
      {{"x", RV::integer(1)}},
      {{"x", RV::floating(1.0)}},
      {{"x", RV::integer(1)}},
      {{"x", RV::floating(0.0)}},
      {{"x", RV::floating(-0.0)}},
      {{"x", RV::floating(std::nan(""))}},
      {{"x", RV::floating(std::nan(""))}},
      {{"x", RV::null()}},
      {{"y", RV::null()}},
      {},
      {},
      {{"n", RV::node(NodeValue{a, {"A"}, {{"p", RV::integer(1)}}})}},
      {{"n", RV::node(NodeValue{a, {}, {{"p", RV::integer(2)}}})}},
      {{"r", RV::rel(RelValue{"T", a, b, {{"p", RV::integer(1)}}})}},
      {{"r", RV::rel(RelValue{"T", a, b, {}})}},
      {{"d", RV::date(0)}},
      {{"d", RV::datetime(0)}},
  };
  const std::vector<Row> kept = distinct_rows(rows);
  // Indexes of the rows that survive. Row 2 repeats integer 1, row 4 is -0.0 after 0.0, row 6 is a
  // second NaN, and row 10 a second empty row. Rows 12 and 14 differ from their predecessors only
  // in labels or properties. Row 1 stays because float 1.0 is not integer 1, and row 8 because its
  // name differs.
  const size_t expected[] = {0, 1, 3, 5, 7, 8, 9, 11, 13, 15, 16};
  ASSERT_EQ(kept.size(), std::size(expected));
  for (size_t i = 0; i < kept.size(); ++i) {
    std::string got;
    std::string want;
    // Identity texts are compared instead of values because a NaN row would not be structurally
    // equal to itself.
    append_row_identity(got, kept[i]);
    append_row_identity(want, rows[expected[i]]);
    EXPECT_EQ(got, want) << i;
  }
  EXPECT_TRUE(distinct_rows({}).empty());
}

TEST(DistinctRows, NamesCannotImitateBindingBoundaries) {
  std::string identity;
  // A binding is written as name length, name, an equals sign, the value's key and a semicolon, so
  // a value that ends in its own semicolon shows two in a row.
  append_row_identity(identity, {{"a", RV::integer(1)}, {"b", RV::string("x")}});
  EXPECT_EQ(identity, "1:a=I1;;1:b=S1:x;");
  // Unprefixed, both rows would read "x=Z;;y=Z;;".
  const Row two_bindings = {{"x", RV::null()}, {"y", RV::null()}};
  const Row one_binding = {{"x=Z;;y", RV::null()}};
  EXPECT_EQ(distinct_rows({two_bindings, one_binding}).size(), 2U);
}

// The identity texts agree with structural equality of rows, ±0.0 and NaN aside, on random rows.
TEST(DistinctRows, MatchesPairwiseStructuralEquality) {
  // A fixed seed gives the same sequence from mt19937 on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(50);
  const auto random_value = [&]() {
    // The ranges are tiny so that duplicates are frequent. Integers and floats overlap on 0, 1 and
    // 2, and strings are empty or a single semicolon, the character that also ends keys. Neither
    // -0.0 nor NaN is generated, since key and structural equality disagree on them.
    switch (rng() % 5) {
      case 0:
        return RV::integer(rng() % 3);
      case 1:
        return RV::floating(static_cast<double>(rng() % 3));
      case 2:
        return RV::string(std::string(rng() % 2, ';'));
      case 3:
        return RV::list({RV::integer(rng() % 2)});
      default:
        return RV::null();
    }
  };
  // The third name spells out what an unprefixed binding of a to integer 0 followed by b would
  // look like.
  const char* names[] = {"a", "b", "a=I0;;b"};
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) {
    Row row;
    for (const char* name : names) {
      // Each name is left out about half the time, so rows differ in size and some are empty.
      if (rng() % 2) row[name] = random_value();
    }
    rows.push_back(std::move(row));
  }
  const auto same = [](const Row& x, const Row& y) {
    if (x.size() != y.size()) return false;
    // Walking both rows in step works because rows iterate in name order; the size check above
    // keeps iy from running past the end.
    for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
      if (ix->first != iy->first || !RV::structural_eq(ix->second, iy->second)) return false;
    }
    return true;
  };
  // Reference result by brute force: a row is kept only if no earlier kept row is structurally the
  // same, which also fixes the first-seen order expected of distinct_rows.
  std::vector<Row> oracle;
  for (const Row& row : rows) {
    bool seen = false;
    for (const Row& kept : oracle) seen = seen || same(kept, row);
    if (!seen) oracle.push_back(row);
  }
  const std::vector<Row> kept = distinct_rows(rows);
  ASSERT_EQ(kept.size(), oracle.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(same(kept[i], oracle[i])) << i;
}

}  // namespace
}  // namespace zelkra::query::exec
