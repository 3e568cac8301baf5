/*
 * Checks the text that expression and pattern trees write for themselves. The trees are put
 * together with builder helpers, no query text is parsed, and to_text() must return the expected
 * string exactly. Two table-driven tests cover expressions and graph patterns. Some trees are also
 * changed in place and written again, so that the altered fields alone account for the new text.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zelkra/query/parser/expr.h"
#include "zelkra/query/testing/test_expr_builders.h"

namespace zelkra::query::parser {
namespace {

using namespace testing;  // NOLINT
using B = BinaryOp;

// The list part is fixed as x IN l, so callers vary just the two optional parts. An empty box
// leaves out its part together with its marker: both empty gives [x IN l], and a projection alone
// gives [x IN l | x].
ExprBox list_comprehension(ExprBox predicate, ExprBox projection) {
  return box(
      Expr::ListComprehension{id("x"), var("l"), std::move(predicate), std::move(projection)}, {});
}

// An empty operand gives the form CASE WHEN a THEN 1, a filled one CASE x WHEN 1 THEN 'one'. An
// empty else_expr leaves out ELSE altogether instead of writing ELSE NULL.
ExprBox case_expr(ExprBox operand, std::vector<std::pair<ExprBox, ExprBox>> branches,
                  ExprBox else_expr) {
  Expr::Case c{std::move(operand), {}, std::move(else_expr)};
  for (auto& [w, t] : branches) c.branches.push_back(CaseBranch{std::move(w), std::move(t), {}});
  return box(std::move(c), {});
}

// Binary operators bring their own parentheses, so the tree's shape shows without precedence
// rules: (1 + (2 * 3)) and ((1 + 2) * 3) differ in which node is on top. Unary operators wrap the
// operand instead, which keeps a negated literal, -(0.0), apart from a negative one, -2.0. Calls,
// indexes, slices and lists get no outer pair.
TEST(ExprText, WritesEveryVariantFullyParenthesised) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ExprBox expr;
    std::string text;
  };
  // Finite floats keep a decimal point, so 1.0 stays distinct from the integer 1, and use no
  // exponent, so 1e-7 becomes 0.0000001. Enough digits are written to tell 0.1 + 0.2 from 0.3,
  // while negative zero loses its sign. In strings the single quote, backslash, newline, tab and
  // carriage return are escaped; double quotes and the byte 0x01 pass through unchanged.
  const Case cases[] = {
      {binary(B::Add, prop(var("a"), "b"), int_lit(1)), "(a.b + 1)"},
      {binary(B::Add, int_lit(1), binary(B::Mul, int_lit(2), int_lit(3))), "(1 + (2 * 3))"},
      {binary(B::Mul, binary(B::Add, int_lit(1), int_lit(2)), int_lit(3)), "((1 + 2) * 3)"},
      {unary(UnaryOp::Not, var("x")), "NOT (x)"},
      {unary(UnaryOp::Neg, var("x")), "-(x)"},
      {unary(UnaryOp::Neg, float_lit(0.0)), "-(0.0)"},
      {box(Expr::StringMatch{StringMatchOp::StartsWith, prop(var("n"), "name"), str_lit("A")}, {}),
       "(n.name STARTS WITH 'A')"},
      {box(Expr::StringMatch{StringMatchOp::EndsWith, var("s"), str_lit("z")}, {}),
       "(s ENDS WITH 'z')"},
      {box(Expr::StringMatch{StringMatchOp::Contains, var("s"), str_lit("z")}, {}),
       "(s CONTAINS 'z')"},
      {binary(B::RegexMatch, var("x"), str_lit("a.*")), "(x =~ 'a.*')"},
      {binary(B::Xor, binary(B::And, var("a"), var("b")), binary(B::Or, var("c"), var("d"))),
       "((a AND b) XOR (c OR d))"},
      {binary(B::Ne, binary(B::Pow, var("a"), int_lit(2)), binary(B::Mod, var("b"), int_lit(3))),
       "((a ^ 2) <> (b % 3))"},
      {binary(B::Le, binary(B::Div, var("a"), var("b")), binary(B::Sub, var("c"), var("d"))),
       "((a / b) <= (c - d))"},
      {binary(B::Eq, binary(B::Lt, var("a"), var("b")), binary(B::Ge, var("c"), var("d"))),
       "((a < b) = (c >= d))"},
      {binary(B::Gt, var("a"), var("b")), "(a > b)"},
      {box(Expr::IsNull{var("x"), true}, {}), "(x IS NOT NULL)"},
      {box(Expr::IsNull{var("x"), false}, {}), "(x IS NULL)"},
      {box(Expr::In{var("x"), list({int_lit(1), int_lit(2)})}, {}), "(x IN [1, 2])"},
      {call({"count"}, {prop(var("n"), "city")}, true), "count(DISTINCT n.city)"},
      {call({"count"}, {box(Expr::CountStar{}, {})}), "count(*)"},
      {call({"db", "labels"}, {}), "db.labels()"},
      {call({"f"}, {int_lit(1), var("y")}), "f(1, y)"},
      {box(Expr::CountStar{}, {}), "*"},
      // Literals.
      {int_lit(7), "7"},
      {int_lit(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {float_lit(1.0), "1.0"},
      {float_lit(2.50), "2.5"},
      {float_lit(-2.0), "-2.0"},
      {float_lit(1e20), "100000000000000000000.0"},
      {float_lit(-0.0), "0.0"},
      {float_lit(0.0001), "0.0001"},
      {float_lit(1e-7), "0.0000001"},
      {float_lit(-123.456), "-123.456"},
      {float_lit(0.1 + 0.2), "0.30000000000000004"},
      {float_lit(inf), "inf"},
      {float_lit(-inf), "-inf"},
      {float_lit(std::nan("")), "NaN"},
      {str_lit("it's\n\\ \"q\"\t\r\x01"), "'it\\'s\\n\\\\ \"q\"\\t\\r\x01'"},
      {box(Literal::boolean(true), {}), "TRUE"},
      {box(Literal::boolean(false), {}), "FALSE"},
      {box(Literal::null(), {}), "NULL"},
      // Names: backquoted ones keep their backquotes, doubled inside; others never get them.
      {var(quoted_id("my var")), "`my var`"},
      {var(quoted_id("a`b")), "`a``b`"},
      {var(quoted_id("plain")), "`plain`"},
      {var("n"), "n"},
      {prop(var("n"), quoted_id("my key")), "n.`my key`"},
      {param("p"), "$p"},
      {param("1"), "$1"},
      // Collections.
      {box(Expr::Map{{entry(id("a"), int_lit(1)), entry(quoted_id("b c"), str_lit("x"))}}, {}),
       "{a: 1, `b c`: 'x'}"},
      {list({}), "[]"},
      {box(Expr::Map{}, {}), "{}"},
      {box(Expr::Index{var("l"), int_lit(0)}, {}), "l[0]"},
      {box(Expr::Index{var("m"), str_lit("k")}, {}), "m['k']"},
      {box(Expr::Slice{var("l"), int_lit(1), {}}, {}), "l[1..]"},
      {box(Expr::Slice{var("l"), {}, int_lit(2)}, {}), "l[..2]"},
      {box(Expr::Slice{var("l"), int_lit(1), int_lit(3)}, {}), "l[1..3]"},
      {box(Expr::Slice{var("l"), {}, {}}, {}), "l[..]"},
      // Conditionals and comprehensions.
      {case_expr({}, [] {
         // The pairs are emplaced one by one because the elements of a braced initializer list are
         // const and could only be copied into the vector, not moved.
         std::vector<std::pair<ExprBox, ExprBox>> b;
         b.emplace_back(var("a"), int_lit(1));
         return b;
       }(), int_lit(2)),
       "CASE WHEN a THEN 1 ELSE 2 END"},
      {case_expr(var("x"), [] {
         std::vector<std::pair<ExprBox, ExprBox>> b;
         b.emplace_back(int_lit(1), str_lit("one"));
         b.emplace_back(int_lit(2), str_lit("two"));
         return b;
       }(), {}),
       "CASE x WHEN 1 THEN 'one' WHEN 2 THEN 'two' END"},
      {list_comprehension(binary(B::Gt, var("x"), int_lit(1)),
                          binary(B::Mul, var("x"), int_lit(2))),
       "[x IN l WHERE (x > 1) | (x * 2)]"},
      {list_comprehension({}, {}), "[x IN l]"},
      {list_comprehension({}, var("x")), "[x IN l | x]"},
      {box(Expr::Quantifier{QuantifierKind::Any, id("x"), var("l"),
                            binary(B::Gt, var("x"), int_lit(0))},
           {}),
       "any(x IN l WHERE (x > 0))"},
      {box(Expr::Quantifier{QuantifierKind::Single, id("x"), var("l"), var("x")}, {}),
       "single(x IN l WHERE x)"},
      {box(Expr::Reduce{id("s"), int_lit(0), id("x"), var("l"),
                        binary(B::Add, var("s"), var("x"))},
           {}),
       "reduce(s = 0, x IN l | (s + x))"},
      // Patterns inside expressions.
      {box(Expr::PatternPredicate{element(
               node("a"), {{rel(Direction::Right, {}, {"KNOWS"}), node("b")}})},
           {}),
       "exists((a)-[:KNOWS]->(b))"},
      {box(Expr::PatternComprehension{element(node("a"), {{rel(Direction::Right), node("b")}}),
                                      {},
                                      binary(B::Gt, prop(var("b"), "x"), int_lit(1)),
                                      prop(var("b"), "name")},
           {}),
       "[(a)-->(b) WHERE (b.x > 1) | b.name]"},
      {box(Expr::ExistsSubquery{MatchClause{
               {PathPattern{element(node("a"), {{rel(Direction::Right), node("b")}}), {}, {}, {}}},
               binary(B::Eq, prop(var("b"), "x"), int_lit(1)),
               false,
               {}}},
           {}),
       "EXISTS { MATCH (a)-->(b) WHERE (b.x = 1) }"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the expected text in the failure
  // message tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(c.expr->to_text(), c.text);
}

LengthRange range(RangeBound min, RangeBound max) {
  return LengthRange{std::move(min), std::move(max)};
}

// A relationship with no variable, type, length or properties drops its brackets, so the three
// directions shrink to -->, <-- and --.
TEST(ExprText, WritesPatterns) {
  using D = Direction;
  // As an upper bound this means no limit, and nothing is written after the dots: hops(2) with
  // kNoMax gives *2.. in the text.
  const uint32_t kNoMax = RangeBound::kUnbounded;
  const auto hops = RangeBound::hops;
  const auto p = RangeBound::parameter;
  struct Case {
    PatternElement element;
    std::string text;
  };
  // Equal literal bounds collapse to one number, 3 and 3 to *3, but equal parameters are still
  // written twice, as *$p..$p. A lower bound of 1 is dropped when there is no upper limit, giving
  // *.., yet stays before a real one, as in *1..5. In the node rows the third argument picks the
  // label separator: false gives :A:B, true gives :A|B.
  const Case cases[] = {
      {element(node("n", {"A", "B"}, false, props_map({entry(id("x"), int_lit(1))}))),
       "(n:A:B {x: 1})"},
      {element(node("n", {"A", "B"}, true)), "(n:A|B)"},
      {element(node({}, {"A"})), "(:A)"},
      {element(node({})), "()"},
      {element(node("n", {}, false, PatternProperties{PatternProperties::Parameter{"props", {}}})),
       "(n $props)"},
      {element(node("a"), {{rel(D::Right, "r", {"KNOWS", "LIKES"}), node("b")}}),
       "(a)-[r:KNOWS|LIKES]->(b)"},
      {element(node("a"),
               {{rel(D::Left, {}, {"T"}, {}, props_map({entry(id("w"), int_lit(2))})), node("b")}}),
       "(a)<-[:T {w: 2}]-(b)"},
      {element(node("a"), {{rel(D::Right, {}, {"KNOWS"}), node("b")},
                           {rel(D::Left), node("c")},
                           {rel(D::Undirected), node("d")}}),
       "(a)-[:KNOWS]->(b)<--(c)--(d)"},
      // Lengths: -[*]->, -[*3]->, -[*..5]->, -[*2..]->, -[*2..4]->, -[*$a..$b]->, -[*$p]->.
      {element(node("a"), {{rel(D::Right, {}, {}, range(hops(1), hops(kNoMax))), node("b")}}),
       "(a)-[*..]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(hops(3), hops(3))), node("b")}}),
       "(a)-[*3]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(hops(1), hops(5))), node("b")}}),
       "(a)-[*1..5]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(hops(2), hops(kNoMax))), node("b")}}),
       "(a)-[*2..]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(hops(2), hops(4))), node("b")}}),
       "(a)-[*2..4]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(p("a"), p("b"))), node("b")}}),
       "(a)-[*$a..$b]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(p("p"), p("p"))), node("b")}}),
       "(a)-[*$p..$p]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(p("a"), hops(kNoMax))), node("b")}}),
       "(a)-[*$a..]->(b)"},
      {element(node("a"), {{rel(D::Right, {}, {}, range(hops(2), p("b"))), node("b")}}),
       "(a)-[*2..$b]->(b)"},
      {element(node("a"), {{rel(D::Undirected, "r", {}, range(hops(1), hops(1))), node("b")}}),
       "(a)-[r*1]-(b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.element.to_text(), c.text);

  PathPattern path{
      element(node("a"), {{rel(D::Right), node("b")}}), id("p"), ShortestPathKind::Shortest, {}};
  EXPECT_EQ(path.to_text(), "p = (a)-->(b)");  // the shortest-path marker is not written
  // Only the variable changes, so the pattern after the equals sign must stay the same while the
  // new name keeps its backquotes.
  path.variable = quoted_id("my path");
  EXPECT_EQ(path.to_text(), "`my path` = (a)-->(b)");
  EXPECT_EQ(rel(D::Left, "r", {"T"}).to_text(), "<-[r:T]-");
  EXPECT_EQ(node("n").to_text(), "(n)");
  NodePattern quoted = node("n", {"A"});
  // The quoted label is appended to the finished node, next to one given as a plain string.
  // Quoting is decided label by label, so A stays bare beside `My Label`.
  quoted.labels.push_back(quoted_id("My Label"));
  EXPECT_EQ(quoted.to_text(), "(n:A:`My Label`)");
  EXPECT_EQ(props_map({entry(id("k"), param("v"))}).to_text(), "{k: $v}");
}

TEST(ExprText, OptionalMatchBodyIsWrittenAsOptional) {
  MatchClause body{{PathPattern{element(node("a")), {}, {}, {}}}, {}, true, {}};
  EXPECT_EQ(box(Expr::ExistsSubquery{body}, {})->to_text(), "EXISTS { OPTIONAL MATCH (a) }");
  // The body was passed above without std::move, so it still holds its pattern and can be reused.
  // Clearing the flag must remove just the word OPTIONAL, and the second path must follow after a
  // comma with its own variable.
  body.optional = false;
  body.patterns.push_back(PathPattern{element(node("b")), id("q"), {}, {}});
  EXPECT_EQ(box(Expr::ExistsSubquery{body}, {})->to_text(), "EXISTS { MATCH (a), q = (b) }");
}

}  // namespace
}  // namespace zelkra::query::parser
