/*
 * Checks the selectivity estimates against small hand-made planner statistics, so that each
 * expected number can be worked out from a few counts. The predicate tests turn statistics and
 * bindings into a context, parse each predicate from text and compare the estimate within 1e-12.
 * One table covers labelled and unknown variables, the other nodes of any label and pairs of
 * bounds. The remaining tests cover NaN and out-of-range numbers, rows per value and distinct
 * groups. Statistics must outlive the context built from them, since it holds pointers.
 */
#include "zelkra/query/optimize/cost/selectivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize::cost {
namespace {

using catalog::StatScalar;
using testing::parse_expr;
using T = StatScalar::Type;

// An absent argument leaves its field unset, which is how a case reaches the fixed defaults:
// without an ndv, an equality keeps 0.1 of the rows.
PropertyStats prop(std::optional<uint64_t> ndv, std::optional<int64_t> min = {},
                   std::optional<int64_t> max = {}) {
  PropertyStats p;
  p.ndv = ndv;
  if (min) p.min = StatScalar::of<T::Int64>(*min);
  if (max) p.max = StatScalar::of<T::Int64>(*max);
  return p;
}

// Person (100 nodes of 1000): age 20..40, name ndv 50, single 30..30, x ndv 2, nil no rows;
// City (0 nodes): code unique.
PlannerStats stats() {
  PlannerStats s;
  s.node_count = 1000;
  LabelStats& person = s.labels["Person"];
  person.name = "Person";
  person.node_count = 100;
  person.properties["age"] = prop(std::nullopt, 20, 40);
  person.properties["name"] = prop(50);
  person.properties["single"] = prop(std::nullopt, 30, 30);
  person.properties["x"] = prop(2);
  person.properties["nil"] = prop(std::nullopt);
  // 1000 non-null values over 10 distinct ones give the 100 rows per value that equality_rows must
  // return for Person.
  PropertyStats indexed = prop(10);
  indexed.non_null_count = 1000;
  indexed.indexed = true;
  person.properties["email"] = indexed;
  PropertyStats nulls = prop(std::nullopt);
  nulls.null_count = 25;
  nulls.non_null_count = 75;
  person.properties["nick"] = nulls;
  LabelStats& city = s.labels["City"];
  city.name = "City";
  PropertyStats code;
  code.unique = true;
  city.properties["code"] = code;
  PropertyStats email = prop(std::nullopt);
  email.non_null_count = 30;
  city.properties["email"] = email;
  s.edge_types["KNOWS"].edge_count = 70;
  return s;
}

// `n` has statistics, `r` names one type with statistics and one without, and `u` is inserted with
// nothing known, so conditions on it fall back to defaults.
Bindings bindings() {
  Bindings b;
  b["n"].label = "Person";
  b["r"].edge_types = std::vector<std::string>{"KNOWS", "MISSING"};
  b["u"];
  return b;
}

TEST(Selectivity, PredicatesAgainstStatistics) {
  const PlannerStats s = stats();
  const SelectivityContext context = selectivity_context(s, bindings());
  // Only `n` has a label; `r` and `u` must stay out of the map.
  ASSERT_EQ(context.var_labels.size(), 1u);
  struct Case {
    const char* predicate;
    double selectivity;
  };
  // With ages 20 to 40, `> 30` keeps (40 - 30) / 20 = 0.5, and `30 < n.age` must be turned round
  // to give the same. `single` has min = max, so there is no width to divide by: a literal of 30
  // keeps everything, 31 or 29 nothing. Three IN items at 1/2 each make 1.5, capped at 1. OR
  // combines as 0.5 + 0.5 - 0.25 = 0.75.
  const std::vector<Case> cases{
      {"true", 1.0},
      {"false", 0.0},
      {"NULL", 0.0},
      {"1", 0.5},
      {"u", 0.5},
      {"NOT false", 1.0},
      {"-n.age", 0.5},
      {"n.age > 30", 0.5},
      {"n.age < 25", 0.25},
      {"n.age >= 50", 0.0},
      {"30 < n.age", 0.5},
      {"n.age > 'x'", 0.33},
      {"n.age > NULL", 0.33},
      {"n.single > 30", 1.0},
      {"n.single >= 30", 1.0},
      {"n.single < 30", 1.0},
      {"n.single <= 30", 1.0},
      {"n.single > 31", 0.0},
      {"n.single < 29", 0.0},
      {"n.name = 'x'", 1.0 / 50},
      {"'x' = n.name", 1.0 / 50},
      {"n.name <> 'x'", 49.0 / 50},
      {"n.age = 3", 0.1},
      {"n.name = NULL", 0.1},
      {"m.name = 'x'", 0.1},
      {"n.name <> n.age", 0.9},
      {"n.name > m.age", 0.33},
      {"n.name =~ 'x'", 0.5},
      {"n.x IN [1, 2, 3]", 1.0},
      {"n.age IN [1, 2, 3]", 0.1 * 3},
      {"n.x IN $list", 0.5},
      {"n.name STARTS WITH 'a'", 0.1},
      {"n.nil IS NULL", 0.05},
      {"n.nil IS NOT NULL", 0.95},
      {"n.nick IS NULL", 0.25},
      {"u.nick IS NOT NULL", 0.95},
      {"__label_eq(n, 'Person')", 0.1},
      {"__LABEL_EQ(n, 'Person')", 0.1},
      {"__label_eq(n, 'Ghost')", 1.0},
      {"__label_eq(n)", 1.0},
      {"toUpper(n.name)", 0.5},
      {"n.name = 'x' AND true", 1.0 / 50},
      {"n.age > 30 OR n.age > 30", 0.75},
      {"n.age > 30 XOR false", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate);
    EXPECT_NEAR(predicate_selectivity(parse_expr(c.predicate), context), c.selectivity, 1e-12);
  }
  // A label test divides the label's nodes by the total, 100 / 1000 above; a total of zero must
  // give 1.0 instead of a division by zero.
  PlannerStats empty_total = s;
  empty_total.node_count = 0;
  EXPECT_EQ(predicate_selectivity(parse_expr("__label_eq(n, 'Person')"),
                                  selectivity_context(empty_total, bindings())),
            1.0);
}

// A node of any label: each label's estimate weighted by its node count, a label without the
// property keeping none of its nodes (a Null test: all of them); two bounds on one property read
// as one range, for a labelled node too.
TEST(Selectivity, NodesOfAnyLabelAndRanges) {
  PlannerStats s;
  LabelStats& person = s.labels["Person"];
  person.node_count = 100;
  person.properties["age"] = prop(std::nullopt, 20, 40);
  person.properties["age"].non_null_count = 100;
  PropertyStats nick = prop(std::nullopt);
  nick.null_count = 25;
  nick.non_null_count = 75;
  person.properties["nick"] = nick;
  s.labels["City"].node_count = 300;
  s.node_count = 400;
  Bindings b;
  b["n"].label = "Person";
  // A node without a label is estimated over all labels, while `u` below is not even known to be a
  // node and gets the plain default 0.33.
  b["v"].node = true;
  b["u"];
  const SelectivityContext context = selectivity_context(s, b);
  struct Case {
    const char* predicate;
    double selectivity;
  };
  // Person holds 100 of the 400 nodes, so a range that keeps 0.25 of them keeps 0.25 * 100 / 400
  // for `v`. City has no `nick`, so all its 300 nodes count as null: (25 + 300) / 400. Opposite
  // bounds pair up even with another condition between them; two lower bounds, or a bound that is
  // not a number, multiply as independent conditions.
  const std::vector<Case> cases{
      {"v.age > 30", 0.5 * 100 / 400},
      {"v.age >= 25 AND v.age < 30", 0.25 * 100 / 400},
      {"v.age < 30 AND v.nick IS NULL AND 25 <= v.age", 0.25 * 100 / 400 * 325 / 400},
      {"n.age >= 25 AND n.age < 30", 0.25},
      {"n.age > 30 AND n.age > 25", 0.5 * 0.75},
      {"n.age >= 25 AND n.age < 'x'", 0.75 * 0.33},
      {"v.nick IS NULL", 325.0 / 400},
      {"v.nick IS NOT NULL", 75.0 / 400},
      {"v.nick CONTAINS 'a'", 0.1 * 75 / 400},
      {"n.nick STARTS WITH 'a'", 0.1 * 0.75},
      {"v.age IN [1, 2]", 0.2 * 100 / 400},
      {"v.ghost = 1", 0.1},
      {"v.ghost IS NULL", 0.05},
      {"u.age > 30", 0.33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate);
    EXPECT_NEAR(predicate_selectivity(parse_expr(c.predicate), context), c.selectivity, 1e-12);
  }
}

TEST(Selectivity, NumericConventions) {
  const double nan = std::nan("");
  EXPECT_EQ(clamp_selectivity(nan), 0.5);
  EXPECT_EQ(clamp_selectivity(-1), 0.0);
  EXPECT_EQ(clamp_selectivity(2), 1.0);
  EXPECT_EQ(at_least(1, nan), 1.0);
  EXPECT_EQ(at_most(1, nan), 1.0);
  EXPECT_EQ(smaller(nan, 3), 3.0);
  EXPECT_EQ(larger(3, nan), 3.0);
}

TEST(Selectivity, EqualityRowsAndDistinctCounts) {
  const PlannerStats s = stats();
  EXPECT_EQ(equality_rows(s, "Person", "email"), 100.0);
  EXPECT_EQ(equality_rows(s, "City", "code"), 1.0);  // unique, but no rows: at least 1
  EXPECT_EQ(equality_rows(s, "Ghost", "email"), 1.0);
  EXPECT_EQ(equality_rows(s, "City", "email"), 3.0);  // 30 x 0.1
  // The empty label adds up Person's 100 and City's 3.
  EXPECT_EQ(equality_rows(s, "", "email"), 103.0);

  const Bindings b = bindings();
  auto count = [&](const char* key) { return key_distinct_count(parse_expr(key), s, b); };
  EXPECT_EQ(count("n"), 100.0);
  // KNOWS has 70 edges and MISSING has no statistics, so it adds nothing.
  EXPECT_EQ(count("r"), 70.0);
  EXPECT_EQ(count("u"), std::nullopt);
  EXPECT_EQ(count("n.name"), 50.0);
  EXPECT_EQ(count("n.age"), std::nullopt);
  EXPECT_EQ(count("r.since"), std::nullopt);
  EXPECT_EQ(count("1"), std::nullopt);

  const parser::Expr name = parse_expr("n.name");
  const parser::Expr unknown = parse_expr("u");
  const std::vector<const parser::Expr*> known{&name, &unknown};
  const std::vector<const parser::Expr*> unknowns{&unknown};
  EXPECT_EQ(distinct_groups(0, unknowns, s, b), 0.0);
  // With no key known, the estimate is rows to the power 0.7, about 631 groups here.
  EXPECT_NEAR(distinct_groups(10000, unknowns, s, b), std::pow(10000, 0.7), 1e-9);
  // One known key is enough to leave the power rule: `name` gives 50 and the unknown key does not
  // raise it. With 20 rows the row count is the limit.
  EXPECT_EQ(distinct_groups(10000, known, s, b), 50.0);
  EXPECT_EQ(distinct_groups(20, known, s, b), 20.0);
  // No keys means a single group, even for less than one row.
  EXPECT_EQ(distinct_groups(0.5, {}, s, b), 1.0);
}

}  // namespace
}  // namespace zelkra::query::optimize::cost
