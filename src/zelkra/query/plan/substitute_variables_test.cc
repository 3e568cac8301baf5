/*
 * Compares rewritten expressions with trees built by hand, spans included in both. Most cases
 * share kXToName, which maps x to a.name, and name_at, which builds what should stand in x's
 * place. The remaining tests use their own mappings to cover shadowing, self-reference and depth.
 */
#include "zelkra/query/plan/substitute_variables.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::plan {
namespace {

using namespace testing;  // NOLINT
using B = parser::BinaryOp;
using parser::ExprBox;
using parser::Span;

// The spans 50 to 56 lie outside those of the table's inputs, so a replacement that kept its own
// position is easy to tell from one that took the variable's.
const std::map<std::string, Expr> kXToName = {
    {"x", ex(prop(var("a", {50, 51}), "name", {50, 56}))}};

// a.name with the span of the variable it replaces, on the record and the expression.
ExprBox name_at(Span span) { return prop(var("a", {50, 51}), "name", span); }

TEST(SubstituteVariables, ReplacesInsideTheRebuiltKinds) {
  struct Case {
    const char* name;
    ExprBox input;
    ExprBox expected;
  };
  // The "in" case shows both rules at once: x on the left is replaced, while the right side is a
  // list literal, which is copied whole, so the x inside it stays. In the function case y has no
  // mapping and stays beside the replaced x.
  Case cases[] = {
      {"conjunction",
       binary(B::And, binary(B::Eq, var("x", {0, 1}), str_lit("Bob", {4, 9}), {0, 9}),
              box(Expr::IsNull{var("x", {14, 15}), true}, {14, 27}), {0, 27}),
       binary(B::And, binary(B::Eq, name_at({0, 1}), str_lit("Bob", {4, 9}), {0, 9}),
              box(Expr::IsNull{name_at({14, 15}), true}, {14, 27}), {0, 27})},
      {"property target", prop(var("x", {2, 3}), "k", {2, 5}), prop(name_at({2, 3}), "k", {2, 5})},
      {"unary", unary(parser::UnaryOp::Not, var("x", {4, 5}), {0, 5}),
       unary(parser::UnaryOp::Not, name_at({4, 5}), {0, 5})},
      {"in, both sides", box(Expr::In{var("x", {0, 1}), list({var("x", {6, 7})}, {5, 8})}, {0, 8}),
       box(Expr::In{name_at({0, 1}), list({var("x", {6, 7})}, {5, 8})}, {0, 8})},
      {"function arguments", call({"f"}, {var("x", {2, 3}), var("y", {5, 6})}, true, {0, 7}),
       call({"f"}, {name_at({2, 3}), var("y", {5, 6})}, true, {0, 7})},
      {"string match is copied",
       box(Expr::StringMatch{parser::StringMatchOp::StartsWith, var("x", {0, 1}), str_lit("B")},
           {0, 17}),
       box(Expr::StringMatch{parser::StringMatchOp::StartsWith, var("x", {0, 1}), str_lit("B")},
           {0, 17})},
      {"list is copied", list({var("x", {1, 2})}, {0, 3}), list({var("x", {1, 2})}, {0, 3})},
      {"other variable", var("y", {0, 1}), var("y", {0, 1})},
  };
  for (Case& c : cases) {
    EXPECT_EQ(substitute_variables(*c.input, kXToName, {}), *c.expected) << c.name;
  }
}

TEST(SubstituteVariables, ShadowedNamesStay) {
  const ExprBox e = binary(B::Eq, var("x", {0, 1}), var("y", {4, 5}), {0, 5});
  // Both names are mapped but only x is shadowed, so x = y becomes x = 2, the literal taking y's
  // span of 4 to 5.
  const std::map<std::string, Expr> rename = {{"x", ex(int_lit(1))}, {"y", ex(int_lit(2))}};
  EXPECT_EQ(substitute_variables(*e, rename, {"x"}),
            *binary(B::Eq, var("x", {0, 1}), int_lit(2, {4, 5}), {0, 5}));
}

// The replacement is not walked again: a mapping x -> x + 1 applies once.
TEST(SubstituteVariables, ReplacementsAreNotRewritten) {
  const std::map<std::string, Expr> rename = {
      {"x", ex(binary(B::Add, var("x", {9, 10}), int_lit(1), {9, 14}))}};
  // Only the top node of the replacement takes the span 0 to 1; the x inside it keeps 9 to 10.
  // Walking the result again would meet that x and grow the expression without end.
  EXPECT_EQ(substitute_variables(*var("x", {0, 1}), rename, {}),
            *binary(B::Add, var("x", {9, 10}), int_lit(1), {0, 1}));
}

TEST(SubstituteVariables, DeepChainsStayOffTheCallStack) {
  // Deep enough that one call frame per level would be likely to exhaust a usual thread stack.
  constexpr int kDepth = 200000;
  ExprBox chain = var("x", {0, 1});
  ExprBox expected = name_at({0, 1});
  // Each step wraps the chain as the left operand, so x ends up at the very bottom and the walk
  // must pass all 200000 additions to reach it. Copying, comparing and destroying the trees meet
  // the same depth.
  for (int i = 0; i < kDepth; ++i) {
    chain = binary(B::Add, std::move(chain), int_lit(1));
    expected = binary(B::Add, std::move(expected), int_lit(1));
  }
  EXPECT_EQ(substitute_variables(*chain, kXToName, {}), *expected);
}

}  // namespace
}  // namespace zelkra::query::plan
