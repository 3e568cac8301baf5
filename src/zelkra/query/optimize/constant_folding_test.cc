/*
 * Checks constant folding in two ways, each by comparing printed text. The first test parses an
 * expression, folds it in place and prints it. The second builds a Filter plan, runs the whole
 * pass on it and prints the predicate left, once more with the pass switched off through the
 * environment.
 */
#include "zelkra/query/optimize/constant_folding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zelkra/query/testing/test_rows.h"
#include "zelkra/query/testing/test_runtime_values.h"

namespace zelkra::query::optimize {
namespace {

using exec::testing::parse_expression;

// Expected values must use the printer's spelling, with its parentheses and upper-case keywords,
// not that of the input.
std::string folded_text(const std::string& text) {
  parser::Expr e = parse_expression(text);
  fold_constant_parts(e);
  return e.to_text();
}

TEST(ConstantFolding, ConstantPartsBecomeLiteralsAndTheRestStaysAsWritten) {
  struct Case {
    std::string text;
    std::string folded;  // empty: the text form of the expression as parsed
  };
  // A hundred additions nest deeper than the 64 levels the walk accepts. The part below the limit
  // counts as not constant, and so does each addition above it, so the chain stays whole.
  const std::string deep = "a.x < " + [] {
    std::string chain = "1";
    for (int i = 0; i < 100; ++i) chain += " + 1";
    return chain;
  }();
  const Case cases[] = {
      {"a.x < -1", "(a.x < -1)"},
      {"-(2) > a.x", "(-2 > a.x)"},
      {"a.x IN [-1, 1 + 1, 'a' + 'b', null]", "(a.x IN [-1, 2, 'ab', NULL])"},
      {"a.x >= 2 * 1.5 AND a.x < 7 / 2", "((a.x >= 3.0) AND (a.x < 3))"},
      {"a.x = toInteger('3') + a.y", "(a.x = (3 + a.y))"},
      {"a.s STARTS WITH toLower('AB') OR NOT a.x = abs(-3)",
       "((a.s STARTS WITH 'ab') OR NOT ((a.x = 3)))"},
      {"a.x < CASE WHEN 1 > 0 THEN -1 END", "(a.x < -1)"},
      {"a.x = null + 1", "(a.x = NULL)"},
      {"a.x IN split('a,b', ',')", "(a.x IN ['a', 'b'])"},
      // The evaluator's wrapped value, as the rows get it.
      {"a.x > 9223372036854775807 + 1", "(a.x > -9223372036854775808)"},
      // Errors, non-finite floats, values of other kinds, large or unknown lists, functions that
      // are not deterministic, scopes of their own and parts too deep: as written.
      {"a.x < 1 / 0", ""},
      {"a.x < 'a' - 1", ""},
      {"a.x < 2 ^ 1024", ""},
      {"a.x < sqrt(-1)", ""},
      {"a.d < date('2020-01-01')", ""},
      {"a.x = {k: 1}.k", ""},
      {"a.x IN range(1, 3)", ""},
      {"a.x < rand()", ""},
      {"a.x < timestamp()", ""},
      {"a.x IN [y IN [1, 2] | y * -1]", ""},
      {"a.x = $p + -1", "(a.x = ($p + -1))"},
      {deep, ""},
  };
  for (const Case& c : cases) {
    // Printing the unfolded parse gives the "as written" form without spelling it out by hand.
    const std::string expected = c.folded.empty() ? parse_expression(c.text).to_text() : c.folded;
    EXPECT_EQ(folded_text(c.text), expected) << c.text;
  }
}

TEST(ConstantFolding, TrueConjunctsLeaveTheFilterAndTheSwitchKeepsItAsWritten) {
  using exec::testing::filter_plan;
  const auto fold = [](const char* predicate) {
    // The result is read as a Filter again, so the pass must keep the node even when its predicate
    // becomes TRUE.
    plan::LogicalPlan plan = *filter_plan(plan::box(plan::LogicalPlan::Empty{}), predicate);
    plan = fold_constant_filters(std::move(plan));
    return plan.as<plan::LogicalPlan::Filter>()->predicate.to_text();
  };
  EXPECT_EQ(fold("1 = 1 AND a.x < -1 AND NOT false"), "(a.x < -1)");
  EXPECT_EQ(fold("1 = 1 AND 2 > 1"), "TRUE");
  // A false conjunct stays, and its neighbour with it.
  EXPECT_EQ(fold("1 = 2 AND a.x < 1"), "(FALSE AND (a.x < 1))");
  ::setenv("ZELKRA_CONSTANT_FOLD", "0", 1);
  EXPECT_EQ(fold("1 = 1 AND a.x < -1"), parse_expression("1 = 1 AND a.x < -1").to_text());
  ::unsetenv("ZELKRA_CONSTANT_FOLD");
}

}  // namespace
}  // namespace zelkra::query::optimize
