/*
 * Checks the evaluator mostly from expression text: `outcome` parses it, evaluates it against a
 * standard row and parameters, and turns the value or the error into a string that `run_cases`
 * compares with a table. Tests that need more than this string, such as an error's kind or span,
 * trees built by hand or a row compared before and after, call `evaluate` directly. Expected
 * strings are exact, so a change to an error message or to the way values print shows up here as
 * well.
 */
#include "zelkra/query/expr/evaluate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_expr_builders.h"
#include "zelkra/query/testing/test_runtime_values.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;
using plan::EvalErrorKind;
using testing::describe;
using testing::parse_expression;

// Fixed ids make the text of `_id` predictable: the first alone for the node, and both joined by a
// colon for the relationship.
constexpr const char* kNodeId = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
constexpr const char* kOtherId = "00000000-0000-0000-0000-000000000001";

Row standard_row() {
  NodeValue n{core::NodeId::parse_str(kNodeId), {"Person"}, {}};
  n.properties["name"] = RuntimeValue::string("Ann");
  n.properties["age"] = RuntimeValue::integer(30);
  // Reads `n.id`, so it has to come before `n` is moved into the row.
  RelValue r{"KNOWS", n.id, core::NodeId::parse_str(kOtherId), {}};
  r.properties["since"] = RuntimeValue::integer(2020);
  Row row;
  row["n"] = RuntimeValue::node(std::move(n));
  row["r"] = RuntimeValue::rel(std::move(r));
  // `x` is bound to Null, which is different from the unbound `nope` of the error cases: `x < 1`
  // gives Null, `true OR nope` fails.
  row["x"] = RuntimeValue::null();
  row["i"] = RuntimeValue::integer(5);
  row["l"] = RuntimeValue::list(
      {RuntimeValue::integer(1), RuntimeValue::integer(2), RuntimeValue::integer(3)});
  row["m"] = RuntimeValue::map({{"a", RuntimeValue::integer(1)}});
  return row;
}

// The integer extremes and NaN come in as parameters, so they reach the operators without passing
// through the parser as literals.
Params standard_params() {
  Params p;
  p["p"] = RuntimeValue::integer(10);
  p["s"] = RuntimeValue::string("str");
  p["min"] = RuntimeValue::integer(std::numeric_limits<int64_t>::min());
  p["max"] = RuntimeValue::integer(std::numeric_limits<int64_t>::max());
  p["nan"] = RuntimeValue::floating(std::nan(""));
  return p;
}

// The value's compact text, or "error: " and the EvalError's message.
std::string outcome(std::string_view text) {
  // Stands outside the `try`, and only `EvalError` is caught, so a text that does not parse fails
  // the test and is not reported as an evaluation error.
  const parser::Expr expr = parse_expression(text);
  try {
    return describe(evaluate(expr, standard_row(), standard_params()));
  } catch (const EvalError& e) {
    return "error: " + e.message();
  }
}

struct Case {
  const char* expr;
  const char* expected;  // compact value text, or "error: " + exact message
};

void run_cases(std::initializer_list<Case> cases) {
  // `EXPECT_EQ` lets the rest of the table run after a mismatch, and the streamed text names the
  // failing expression.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.expr), c.expected) << c.expr;
}

// Integer `+`, `-`, `*` and negation wrap around in 64 bits: 3037000500 squared is
// 9223372037000250000, and taking 2^64 from it leaves -9223372036709301616. Dividing the minimum
// by -1, or taking that remainder, is an error instead of wrapping.
TEST(EvaluateOperators, Arithmetic) {
  // An integer remainder is not negative, whatever the signs: -7 % 3 truncates to remainder -1,
  // and adding 3 gives 2. A Float remainder keeps the sign of the left side, as -7.5 % 2 = -1.5
  // shows. `/` by an Integer zero fails even for a Float or a string on the left, yet Null on the
  // left gives Null; `%` with a Float on the left and zero on the right gives NaN.
  run_cases({
      {"$max + 1", "-9223372036854775808"},
      {"$min - 1", "9223372036854775807"},
      {"-$min", "-9223372036854775808"},
      {"3037000500 * 3037000500", "-9223372036709301616"},
      {"$min / -1", "error: integer overflow: -9223372036854775808 / -1"},
      {"$min % -1", "error: integer overflow: -9223372036854775808 % -1"},
      {"$min / 1", "-9223372036854775808"},
      {"$min % 3", "1"},
      {"7 / 2", "3"},
      {"-7 / 2", "-3"},
      {"7 / 2.0", "3.5"},
      {"1 / 0", "error: integer division by zero"},
      {"1.5 / 0", "error: integer division by zero"},
      {"'a' / 0", "error: integer division by zero"},
      {"1 / 0.0", "inf"},
      {"-1 / 0.0", "-inf"},
      {"0 / 0.0", "NaN"},
      {"null / 0", "null"},
      {"-7 % 3", "2"},
      {"7 % -3", "1"},
      {"-7 % -3", "2"},
      {"7 % 3", "1"},
      {"-7.5 % 2", "-1.5"},
      {"-7.0 % 3", "-1.0"},
      {"5 % 0", "error: integer division by zero"},
      {"5 % 0.0", "NaN"},
      {"5.0 % 0", "NaN"},
      {"2 ^ 3", "8.0"},
      {"2 ^ -1", "0.5"},
      {"'a' ^ 2", "error: cannot apply `^` between STRING and INTEGER"},
      {"'a' - 1", "error: cannot apply `-` between STRING and INTEGER"},
      {"[1] * 2", "error: cannot apply `*` between LIST and INTEGER"},
      {"n % 2", "error: cannot apply `%` between NODE and INTEGER"},
      {"'a' / r", "error: cannot apply `/` between STRING and RELATIONSHIP"},
      {"1 - 2.5", "-1.5"},
      {"-(0.0)", "-0.0"},
      {"-'a'", "null"},
      {"-x", "null"},
  });
}

// A list on either side makes the result a list, even next to a string: `'a' + [1]` is ['a', 1].
// Two lists are joined one level deep, so `[1] + [[2]]` keeps the inner list.
TEST(EvaluateOperators, Concatenation) {
  // Numbers joined to a string have a text form of their own: 2.0 loses its fraction, and 1e21 is
  // written out without an exponent, whereas a Float result is printed with one decimal, as in
  // 8.0. Null on one side makes the whole result Null.
  run_cases({
      {"[1] + [2, 3]", "[1, 2, 3]"},
      {"[1] + [[2]]", "[1, [2]]"},
      {"[1] + 2", "[1, 2]"},
      {"0 + [1]", "[0, 1]"},
      {"[1] + null", "null"},
      {"'a' + [1]", "['a', 1]"},
      {"[1] + 'a'", "[1, 'a']"},
      {"'x' + 1.5", "'x1.5'"},
      {"'x' + true", "'xtrue'"},
      {"1 + '2'", "'12'"},
      {"'n=' + 2.0", "'n=2'"},
      {"'v' + (0.1 + 0.2)", "'v0.30000000000000004'"},
      {"'v' + 1e-7", "'v0.0000001'"},
      {"'v' + 1e21", "'v1000000000000000000000'"},
      {"'v' + -(0.0)", "'v-0'"},
      {"'v' + $nan", "'vNaN'"},
      {"$s + $s", "'strstr'"},
      {"true + 1", "error: cannot apply `+` between BOOLEAN and INTEGER"},
      {"'x' + {a: 1}", "error: cannot apply `+` between STRING and MAP"},
      {"'x' + n", "error: cannot apply `+` between STRING and NODE"},
  });
}

// Logic has three values, and operands that are not Bool count as unknown: `1 AND false` is false
// because false decides alone, while `'x' OR false` stays Null.
TEST(EvaluateOperators, LogicAndComparison) {
  // Equality inside lists is stricter than at the top: `1 = 1.0` is true but `[1] = [1.0]` is
  // false, and a Null inside a list equals another one although `null = null` is Null. Ordering
  // across kinds, or with NaN, gives Null, not an error. Strings compare by code, so 'B' (66)
  // comes before 'a' (97).
  run_cases({
      {"null AND false", "false"},
      {"null AND true", "null"},
      {"null OR true", "true"},
      {"null OR false", "null"},
      {"'x' OR false", "null"},
      {"1 AND false", "false"},
      {"true AND true", "true"},
      {"true XOR null", "null"},
      {"true XOR false", "true"},
      {"true XOR true", "false"},
      {"NOT 1", "null"},
      {"NOT false", "true"},
      {"NOT null", "null"},
      {"null = null", "null"},
      {"1 = 1.0", "true"},
      {"1 <> 2", "true"},
      {"[1, null] = [1, null]", "true"},
      {"[1] = [1.0]", "false"},
      {"{a: 1} = {a: 1}", "true"},
      {"n = n", "true"},
      {"$nan = $nan", "false"},
      {"1 < 'a'", "null"},
      {"[1] < [2]", "null"},
      {"$nan < 1", "null"},
      {"'B' < 'a'", "true"},
      {"'ab' < 'abc'", "true"},
      {"2 >= 2.0", "true"},
      {"2 <= 1", "false"},
      {"false < true", "true"},
      {"x < 1", "null"},
  });
}

// The pattern has to match the whole text, so `'abc' =~ 'b'` is false, and an alternation is
// anchored as one unit. A Null operand gives Null before the pattern is compiled, which is why the
// broken pattern `(` raises no error there.
TEST(EvaluateOperators, RegexMatchIsAnchoredAndLinear) {
  run_cases({
      {"'abc' =~ '.*b.*'", "true"},
      {"'abc' =~ 'ABC'", "false"},
      {"'b' =~ 'a|b'", "true"},
      {"'abc' =~ 'b'", "false"},
      {"'abc' =~ '(?i)ABC'", "true"},
      {"'\u00e9' =~ '.'", "true"},
      // The pattern is compiled on its own: it cannot close the group around it.
      {"'xb' =~ 'a)|(b'", "error: invalid regular expression `a)|(b`: unexpected ): a)|(b"},
      {"'x' =~ '('", "error: invalid regular expression `(`: missing ): ("},
      {"null =~ '('", "null"},
      {"'(' =~ null", "null"},
      {"1 =~ '1'", "null"},
      // Catastrophic for a backtracking engine; linear here.
      {"'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!' =~ '(a+)+'", "false"},
  });
}

TEST(Evaluate, ExpressionForms) {
  // The table keeps only the `c_str()` pointers, so both strings have to live until `run_cases`
  // returns.
  const std::string node_id = std::string("'") + kNodeId + "'";
  const std::string rel_id = std::string("'") + kNodeId + ":" + kOtherId + "'";
  // Index and slice differ outside the list: `[1, 2, 3][-4]` is Null, while `[1, 2, 3][..-5]` cuts
  // the bound to 0 and gives []. `1 IN [1.0]` is true because items are compared as single values.
  // The last two cases show that AND and OR evaluate the right side even when the left one
  // decides, whereas CASE does not touch branches after the match.
  run_cases({
      {"x.name", "null"},
      {"i.name", "null"},
      {"l.name", "null"},
      {"n.name", "'Ann'"},
      {"n.missing", "null"},
      {"n._id", node_id.c_str()},
      {"r._id", rel_id.c_str()},
      {"r.since", "2020"},
      {"m.a", "1"},
      {"m.b", "null"},
      {"{b: 2}.b", "2"},
      {"[1, 2, 3][-1]", "3"},
      {"[1, 2, 3][3]", "null"},
      {"[1, 2, 3][-4]", "null"},
      {"l[$min]", "null"},
      {"l[1.0]", "null"},
      {"l['a']", "null"},
      {"{a: 1}['a']", "1"},
      {"m[1]", "null"},
      {"n['name']", "'Ann'"},
      {"n['nope']", "null"},
      {"n[1]", "null"},
      {"r['since']", "2020"},
      {"[k IN ['age', 'name'] | n[k]]", "[30, 'Ann']"},
      {"x[0]", "null"},
      {"[1, 2, 3, 4][1..3]", "[2, 3]"},
      {"[1, 2, 3][-2..]", "[2, 3]"},
      {"[1, 2, 3][2..1]", "[]"},
      {"[1, 2, 3][null..2]", "[1, 2]"},
      {"[1, 2, 3][..-5]", "[]"},
      {"l[$min..$max]", "[1, 2, 3]"},
      {"'abc'[0..1]", "null"},
      {"2 IN [1, null]", "null"},
      {"1 IN [1, null]", "true"},
      {"null IN []", "false"},
      {"1 IN []", "false"},
      {"null IN [1]", "null"},
      {"null IN null", "null"},
      {"1 IN 1", "null"},
      {"1 IN [1.0]", "true"},
      {"3 IN [1, 2]", "false"},
      {"[1] IN [[1], 2]", "true"},
      {"'abc' STARTS WITH ''", "true"},
      {"'abc' ENDS WITH ''", "true"},
      {"'abc' CONTAINS ''", "true"},
      {"'abc' CONTAINS 'B'", "false"},
      {"'abc' CONTAINS 'b'", "true"},
      {"'abc' ENDS WITH 'bc'", "true"},
      {"1 STARTS WITH '1'", "null"},
      {"'a' STARTS WITH x", "null"},
      {"null IS NULL", "true"},
      {"null IS NOT NULL", "false"},
      {"1 IS NULL", "false"},
      {"CASE null WHEN null THEN 1 ELSE 2 END", "2"},
      {"CASE WHEN 1 THEN 'x' END", "null"},
      {"CASE 2 WHEN 1 THEN 'a' WHEN 2.0 THEN 'b' END", "'b'"},
      {"CASE WHEN false THEN 1 WHEN true THEN 2 END", "2"},
      {"CASE WHEN true THEN 1 WHEN nope THEN 2 END", "1"},
      {"{a: 1, a: 2}", "{a: 2}"},
      {"{b: 1, a: x}", "{a: null, b: 1}"},
      {"$p + 1", "11"},
      {"$missing", "error: parameter `$missing` not provided"},
      {"false AND nope", "error: binding `nope` not bound"},
      {"true OR nope", "error: binding `nope` not bound"},
  });
}

// The standard row binds `x` to Null and `i` to 5. Cases that loop over `x` or `i` thus also check
// that the loop variable hides the outer one, and `[y IN [1] | i]` checks that outer names stay
// visible.
TEST(Evaluate, ComprehensionsQuantifiersReduce) {
  // For `single`, one true plus an unknown is Null, since the unknown could be a second match. Two
  // trues are false whatever else the list holds, as `single(x IN [1, 1, null] WHERE x = 1)`
  // shows.
  run_cases({
      {"[x IN [1, 2, 3] WHERE x > 1 | x * 10]", "[20, 30]"},
      {"[x IN [1, 2, 3] WHERE x <> 2]", "[1, 3]"},
      {"[x IN null | x]", "null"},
      {"[x IN 5 | x]", "error: list comprehension requires a list, got INTEGER"},
      {"[i IN [7] | i + 1]", "[8]"},
      {"[y IN [1] | i]", "[5]"},
      {"all(x IN [] WHERE x > 0)", "true"},
      {"any(x IN [] WHERE x > 0)", "false"},
      {"none(x IN [] WHERE x > 0)", "true"},
      {"single(x IN [] WHERE x > 0)", "false"},
      {"any(x IN [null] WHERE x > 0)", "null"},
      {"all(x IN [1, null] WHERE x > 5)", "false"},
      {"all(x IN [6, null] WHERE x > 5)", "null"},
      {"single(x IN [1, null] WHERE x = 1)", "null"},
      {"single(x IN [2, null] WHERE x = 1)", "null"},
      {"single(x IN [1, 1, null] WHERE x = 1)", "false"},
      {"single(x IN [1, 2] WHERE x = 1)", "true"},
      {"single(x IN [1, 1] WHERE x = 1)", "false"},
      {"none(x IN [1, null] WHERE x = 2)", "null"},
      {"none(x IN [1, 2] WHERE x = 2)", "false"},
      {"any(x IN 3 WHERE true)", "error: list quantifier requires a list, got INTEGER"},
      {"any(x IN null WHERE true)", "null"},
      {"reduce(s = 0, x IN [1, 2, 3] | s + x)", "6"},
      {"reduce(s = 0, x IN null | s + x)", "null"},
      {"reduce(s = nope, x IN null | s)", "null"},
      {"reduce(s = 0, s IN [1, 2] | s)", "2"},
      {"reduce(s = 0, x IN [] | s)", "0"},
      {"reduce(s = 0, x IN 'a' | s)", "error: reduce() requires a list, got STRING"},
  });
}

// Ranges include their end when a step lands on it: `range(0, 10, 3)` stops at 9 because 12 is
// past 10. A wrong type is reported even next to a Null argument, so `range(null, 'a')` fails
// while `range(null, 1)` is Null.
TEST(Evaluate, FunctionsAndRange) {
  // With start 9223372036854775806 and step 5, the next value would not fit in 64 bits; the range
  // has to end after one item and not wrap around.
  run_cases({
      {"coalesce()", "null"},
      {"coalesce(null, 2, 3)", "2"},
      {"COALESCE(x, 'y')", "'y'"},
      {"toUpper('a')", "'A'"},
      {"foo.Bar(1)", "error: function `foo.bar` is not supported in v0"},
      {"FOO(nope)", "error: binding `nope` not bound"},
      {"count(*)", "error: `*` is only valid inside `count(*)`"},
      {"range(0, 10, 3)", "[0, 3, 6, 9]"},
      {"range(10, 0, -3)", "[10, 7, 4, 1]"},
      {"range(5, 1)", "[]"},
      {"range(1, 1)", "[1]"},
      {"range(0, 0, 0)", "error: range(): step must be non-zero"},
      {"range('a', 1)", "error: range() expects an integer, got STRING"},
      {"range(null, 'a')", "error: range() expects an integer, got STRING"},
      {"range(null, 1)", "null"},
      {"range(1, 3, null)", "null"},
      {"range(1, 3, 1.0)", "error: range() expects an integer, got FLOAT"},
      {"range(1)", "error: range(start, end[, step]) expects two or three integers"},
      {"range(9223372036854775806, 9223372036854775807, 5)", "[9223372036854775806]"},
      {"range($max - 1, $max)", "[9223372036854775806, 9223372036854775807]"},
      {"range($min, $min + 2, 2)", "[-9223372036854775808, -9223372036854775806]"},
  });
  // `outcome` keeps only the message, so the kind is checked apart. The lambda turns the caught
  // exception into a value, and its last return supplies one when nothing was thrown.
  const EvalError e = [] {
    try {
      evaluate(parse_expression("nope(1)"), {}, {});
    } catch (const EvalError& caught) {
      return caught;
    }
    return EvalError("nothing thrown", {});
  }();
  EXPECT_EQ(e.kind(), EvalErrorKind::Unsupported);
}

// Spans are half-open and start at 7, the length of "RETURN ". In `1 + nope` the name begins at
// offset 4, so it covers 11 to 15.
TEST(Evaluate, ErrorsCarryTheSpanOfTheirExpression) {
  struct SpanCase {
    const char* expr;
    const char* text;  // spans count from the start of "RETURN "
  };
  // The error carries the smallest expression at fault: the comprehension points at the `5`, not
  // at the whole brackets, and `2 * (1 / 0)` points at the division without its parentheses.
  const SpanCase cases[] = {
      {"1 + nope", "EvalError: binding `nope` not bound at [11..15)"},
      {"$q", "EvalError: parameter `$q` not provided at [7..9)"},
      {"2 * (1 / 0)", "EvalError: integer division by zero at [12..17)"},
      {"[x IN 5 | x]", "EvalError: list comprehension requires a list, got INTEGER at [13..14)"},
      {"'x' =~ '('", "EvalError: invalid regular expression `(`: missing ): ( at [7..17)"},
      {"foo(1)", "EvalError: function `foo` is not supported in v0 at [7..13)"},
  };
  for (const SpanCase& c : cases) {
    const parser::Expr expr = parse_expression(c.expr);
    try {
      evaluate(expr, {}, {});
      // Records the failure and goes on with the next case.
      ADD_FAILURE() << "nothing thrown: " << c.expr;
    } catch (const EvalError& e) {
      EXPECT_EQ(e.text(), c.text) << c.expr;
    }
  }
}

// `a` and `b` are not bound in the standard row, yet the storage error is the one raised: these
// nodes throw before their parts are looked at.
TEST(Evaluate, GraphFormsThatNeedStorageAreRefused) {
  run_cases({
      {"[(a)-->(b) | b]",
       "error: pattern comprehension evaluation requires storage access \u2014 must be hoisted to "
       "a PatternList operator before evaluate()"},
      {"EXISTS { MATCH (a)-->(b) }",
       "error: EXISTS pattern predicates require storage access \u2014 must be hoisted to a "
       "SemiApply operator before evaluate()"},
  });
}

TEST(Evaluate, LongChainsAndDeepNesting) {
  using namespace parser::testing;
  // A left-leaning chain as the parser builds `1 + 1 + ... + 1`: evaluated without recursion.
  parser::ExprBox chain = int_lit(1);
  for (int i = 0; i < 200000; ++i) {
    chain = binary(parser::BinaryOp::Add, std::move(chain), int_lit(1));
  }
  EXPECT_EQ(describe(evaluate(*chain, {}, {})), "200001");

  // Any other nesting is bounded instead of exhausting the stack.
  parser::ExprBox nested = int_lit(1, {0, 1});
  // Negations are not flattened: 522 of them around a literal would need 523 nested `eval` calls,
  // and the 513th is refused.
  for (uint32_t i = 0; i < kMaxEvaluationDepth + 10; ++i) {
    nested = unary(parser::UnaryOp::Neg, std::move(nested), {0, 1});
  }
  try {
    evaluate(*nested, {}, {});
    ADD_FAILURE() << "nothing thrown";
  } catch (const EvalError& e) {
    EXPECT_EQ(e.message(), "expression nested too deeply to evaluate (more than 512 levels)");
  }
}

TEST(Evaluate, LeavesRowAndParamsUnchanged) {
  const Row row = standard_row();
  const Params params = standard_params();
  // The evaluator works on `copy`, and `row` stays aside as the reference for the comparison.
  Row copy = row;
  // Uses `l` twice, as the source of a comprehension and of `reduce()`, both of which move
  // elements out of their list. Were they to move them out of the binding itself, the second read
  // would see emptied values. With `i` = 5 the parts are [6, 7, 8], [1, 2, 3] and 'Ann', joined
  // into one list.
  const parser::Expr expr =
      parse_expression("[y IN l | y + i] + reduce(acc = [], z IN l | acc + z) + n.name");
  EXPECT_EQ(describe(evaluate(expr, copy, params)), "[6, 7, 8, 1, 2, 3, 'Ann']");
  // Equal sizes, together with each name being found below, mean that no binding was added or
  // lost.
  ASSERT_EQ(copy.size(), row.size());
  for (const auto& [name, value] : row) {
    // `structural_eq` is needed because `x` is bound to Null, which `RuntimeValue::equals` does
    // not treat as equal to itself.
    EXPECT_TRUE(RuntimeValue::structural_eq(copy.at(name), value)) << name;
  }
}

}  // namespace
}  // namespace zelkra::query::exec
