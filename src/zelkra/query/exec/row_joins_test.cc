/*
 * Checks the joins by comparing the text of whole result rows, so order, bindings and name
 * conflicts are tested together. Key and residual expressions are parsed from query text, and
 * small hand-made rows cover Null, NaN, mixed number types and empty inputs.
 */
#include "zelkra/query/exec/row_joins.h"

#include <gtest/gtest.h>

#include <limits>

#include "zelkra/query/testing/test_rows.h"

namespace zelkra::query::exec {
namespace {

using testing::parse_expression;
using testing::row_texts;
using RV = RuntimeValue;
using Texts = std::vector<std::string>;

// Makes a single key pair; the first text is evaluated on left rows and the second on right rows,
// so swapping them would look up names the rows lack.
std::vector<plan::JoinKey> keys_on(std::string_view left, std::string_view right) {
  return {plan::JoinKey{parse_expression(left), parse_expression(right)}};
}

// Only the first left and first right row share a name, b, so b=3 in the first result shows the
// right value replacing 2.
TEST(CrossProduct, LeftMajorAndRightWins) {
  const std::vector<Row> left{Row{{"a", RV::integer(1)}, {"b", RV::integer(2)}},
                              Row{{"a", RV::integer(5)}}};
  const std::vector<Row> right{Row{{"b", RV::integer(3)}, {"c", RV::integer(4)}},
                               Row{{"c", RV::integer(6)}}};
  EXPECT_EQ(row_texts(cross_product(left, right)),
            (Texts{"a=1 b=3 c=4", "a=1 b=2 c=6", "a=5 b=3 c=4", "a=5 c=6"}));
  EXPECT_TRUE(cross_product(left, {}).empty());
  // A list holding one empty row leaves the left rows as they are, unlike the empty list above,
  // which yields nothing.
  EXPECT_EQ(row_texts(cross_product(left, {Row{}})), (Texts{"a=1 b=2", "a=5"}));
}

TEST(HashJoin, OrderNullsAndCypherEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `l` and `r` number the rows so results can be traced. Rows 1 and 2 hold the same key as
  // Integer and Float, and only row 1 has an `x` to clash with the right side.
  const std::vector<Row> left{
      Row{{"l", RV::integer(1)}, {"k", RV::integer(1)}, {"x", RV::string("left")}},
      Row{{"l", RV::integer(2)}, {"k", RV::floating(1.0)}},
      Row{{"l", RV::integer(3)}, {"k", RV()}},
      Row{{"l", RV::integer(4)}, {"k", RV::floating(nan)}},
      Row{{"l", RV::integer(5)}, {"k", RV::integer(2)}},
  };
  // The key 2 comes before the key 1, the reverse of the left list, so the expected order can only
  // come from the right rows.
  const std::vector<Row> right{
      Row{{"r", RV::integer(1)}, {"j", RV::integer(2)}},
      Row{{"r", RV::integer(2)}, {"j", RV()}},
      Row{{"r", RV::integer(3)}, {"j", RV::floating(nan)}},
      Row{{"r", RV::integer(4)}, {"j", RV::integer(1)}, {"x", RV::string("right")}},
  };
  // Right rows in order, their left matches in left order; 1 meets 1.0; Null and NaN never
  // match; the right binding of x wins.
  EXPECT_EQ(row_texts(hash_join(left, right, keys_on("k", "j"), std::nullopt, {})),
            (Texts{"j=2 k=2 l=5 r=1", "j=1 k=1 l=1 r=4 x='right'", "j=1 k=1.0 l=2 r=4 x='right'"}));
  // A residual that is Null or false drops the candidate.
  EXPECT_EQ(row_texts(hash_join(left, right, keys_on("k", "j"),
                                parse_expression("CASE WHEN l = 1 THEN null ELSE true END"), {})),
            (Texts{"j=2 k=2 l=5 r=1", "j=1 k=1.0 l=2 r=4 x='right'"}));
  // No keys: every right row meets every left row.
  EXPECT_EQ(hash_join({Row{}, Row{}}, {Row{}, Row{}, Row{}}, {}, std::nullopt, {}).size(), 6u);
}

TEST(HashSemiJoin, KeepsOrDropsLeftRowsUnchanged) {
  const std::vector<Row> left{Row{{"k", RV::integer(1)}, {"n", RV::string("a")}},
                              Row{{"k", RV()}, {"n", RV::string("b")}},
                              Row{{"k", RV::integer(3)}, {"n", RV::string("c")}}};
  // Two right rows equal the left key 1, yet the plain semi join must return that left row once.
  // With the residual m = 7 the first candidate (m=0) fails and the second passes, so the search
  // has to continue past a rejected candidate.
  const std::vector<Row> right{Row{{"j", RV::floating(1.0)}, {"m", RV::integer(0)}},
                               Row{{"j", RV::integer(1)}, {"m", RV::integer(7)}},
                               Row{{"j", RV()}, {"m", RV::integer(9)}}};
  struct Case {
    const char* name;
    bool anti;
    std::optional<parser::Expr> residual;
    Texts expected;
  };
  // The last case rejects every candidate through the residual, so the anti join returns all three
  // left rows, even the one whose key has equals on the right.
  const Case cases[] = {
      {"semi", false, std::nullopt, {"k=1 n='a'"}},
      {"anti keeps a Null key", true, std::nullopt, {"k=Null n='b'", "k=3 n='c'"}},
      {"residual sees both rows", false, parse_expression("m = 7 AND n = 'a'"), {"k=1 n='a'"}},
      {"residual never true", false, parse_expression("m = 8"), {}},
      {"anti with residual",
       true,
       parse_expression("m = 8"),
       {"k=1 n='a'", "k=Null n='b'", "k=3 n='c'"}},
  };
  for (const Case& c : cases) {
    Texts expected = c.expected;
    for (std::string& t : expected) {
      // The table spells the value Null while the rendered rows are expected to show null. Just
      // the first occurrence in each text is replaced, which is enough for these cases.
      if (const size_t at = t.find("Null"); at != std::string::npos) t.replace(at, 4, "null");
    }
    EXPECT_EQ(row_texts(hash_semi_join(left, right, keys_on("k", "j"), c.residual, c.anti, {})),
              expected)
        << c.name;
  }
}

}  // namespace
}  // namespace zelkra::query::exec
