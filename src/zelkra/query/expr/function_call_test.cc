/*
 * Checks the built-in functions mostly end to end: an expression is parsed, evaluated against one
 * fixed row and turned into text, which is compared with the expected text. Evaluation errors
 * become text too, so results and error messages sit in the same tables of cases. Where text is
 * not enough, as for an error's kind or a score that needs a floating-point comparison, a test
 * evaluates by hand or calls the vector and bm25 helpers directly. The Bm25 test replaces the
 * shared text tokenizer and has to put the full-text one back before it ends.
 */
#include "zelkra/query/expr/function_call.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zelkra/query/expr/bm25_function.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/vector_functions.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;
using plan::EvalErrorKind;
using testing::describe;
using testing::parse_expression;

// The ids are kept as text so that expected results can be put together from the same constants as
// the row.
constexpr const char* kSrc = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
constexpr const char* kDst = "00000000-0000-0000-0000-000000000001";

// Builds the variables that the expressions refer to by name. Each evaluation gets a row of its
// own, so no case can affect another.
Row function_row() {
  // Labels and properties are entered out of alphabetical order on purpose for the cases:
  // labels(n) expects Admin before Person, and keys(n) expects age before name.
  NodeValue n{core::NodeId::parse_str(kSrc), {"Person", "Admin"}, {}};
  n.properties["name"] = RuntimeValue::string("Ann");
  n.properties["age"] = RuntimeValue::integer(30);
  RelValue r{"KNOWS", n.id, core::NodeId::parse_str(kDst), {}};
  r.properties["since"] = RuntimeValue::integer(2020);
  NodeValue m{core::NodeId::parse_str(kDst), {}, {}};
  Row row;
  // The path copies n, r and m, so it has to be built before n and r are moved into the row below;
  // afterwards it would hold moved-from values.
  row["p"] =
      RuntimeValue::path({RuntimeValue::node(n), RuntimeValue::rel(r), RuntimeValue::node(m)});
  row["empty_path"] = RuntimeValue::path({});
  row["n"] = RuntimeValue::node(std::move(n));
  row["r"] = RuntimeValue::rel(std::move(r));
  row["v"] = RuntimeValue::vector({3.0F, 4.0F});
  // The second argument scales the stored integers: {1, -2} at 0.5 stands for 0.5 and -1. That is
  // why dot_product(v, q) expects 3 * 0.5 + 4 * -1 = -2.5.
  row["q"] = RuntimeValue::vector8({1, -2}, 0.5F);
  row["b"] = RuntimeValue::bytes({104, 105});
  // The smallest 64-bit integer has no positive counterpart, and abs(min) is expected to return it
  // unchanged.
  row["min"] = RuntimeValue::integer(std::numeric_limits<int64_t>::min());
  row["nan"] = RuntimeValue::floating(std::nan(""));
  row["inf"] = RuntimeValue::floating(std::numeric_limits<double>::infinity());
  return row;
}

// The value's compact text, or "error: " and the EvalError's message.
std::string function_outcome(std::string_view text) {
  // Parsing stays outside the try block, so only an EvalError thrown during evaluation is turned
  // into an expected-style text. Exceptions of other types escape and fail the test.
  const parser::Expr expr = parse_expression(text);
  try {
    return describe(evaluate(expr, function_row(), {}));
  } catch (const EvalError& e) {
    return "error: " + e.message();
  }
}

struct FunctionCase {
  const char* expr;
  // A std::string and not a literal pointer, because some cases build the text from kSrc and kDst.
  std::string expected;  // compact value text, or "error: " + exact message
};

void run_function_cases(std::initializer_list<FunctionCase> cases) {
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed expression shows
  // which case failed.
  for (const FunctionCase& c : cases) EXPECT_EQ(function_outcome(c.expr), c.expected) << c.expr;
}

// Names are accepted in any case, and messages show them lower-cased: toUpper with two arguments
// complains about `toupper`. The cases also separate a Null label argument, which is an error,
// from a Null node, which gives Null.
TEST(FunctionCall, DispatchAndNames) {
  run_function_cases({
      {"toUpper('a')", "'A'"},
      {"TOUPPER('a')", "'A'"},
      {"FOO(1)", "error: function `foo` is not supported in v0"},
      {"db.Foo(1)", "error: function `db.foo` is not supported in v0"},
      {"toUpper('a', 'b')", "error: `toupper` expects exactly 1 argument"},
      {"size()", "error: `size` expects exactly 1 argument"},
      {"vector()", "error: `vector` expects exactly 1 argument"},
      {"coalesce()", "null"},
      {"coalesce(null, 2, 3)", "2"},
      {"__path(1, 'a')", "Path[1, 'a']"},
      {"__path()", "Path[]"},
      {"__label_eq(n, 'Person')", "true"},
      {"__label_eq(n, 'person')", "false"},
      {"__label_eq(null, 'Person')", "null"},
      {"__label_eq(1, 'Person')", "false"},
      {"__label_eq(n, null)", "error: __label_eq expects (node, string)"},
      {"__label_eq(n)", "error: __label_eq expects (node, string)"},
  });
  // function_outcome keeps only the message of an error, so its kind is checked here by hand.
  // ADD_FAILURE covers the case in which nothing is thrown, which would otherwise pass unnoticed.
  const parser::Expr unknown = parse_expression("nope(1)");
  try {
    // An empty row is enough, as the expression reads no variable.
    evaluate(unknown, {}, {});
    ADD_FAILURE() << "nothing thrown";
  } catch (const EvalError& e) {
    EXPECT_EQ(e.kind(), EvalErrorKind::Unsupported);
  }
}

TEST(FunctionCall, GraphListAndMapFunctions) {
  // Holds the opening quote and the id without a closing quote, so a case can end it after the
  // node id or go on with ":" and the second id for a relationship.
  const std::string src = std::string("'") + kSrc;
  // A value of the wrong kind gives Null here, not an error. Text is measured in characters:
  // 'héllo' takes six bytes in UTF-8 and has size 5. The length of a path counts relationships, so
  // p, with two nodes and one relationship, gives 1, while the empty path gives Null.
  run_function_cases({
      {"id(n)", src + "'"},
      {"id(r)", src + ":" + kDst + "'"},
      {"elementid(n)", src + "'"},
      {"elementId(r)", std::string("'KNOWS-") + kSrc + "->" + kDst + "'"},
      {"id(1)", "null"},
      {"type(r)", "'KNOWS'"},
      {"type(n)", "null"},
      {"labels(n)", "['Admin', 'Person']"},
      {"labels(r)", "null"},
      {"keys({b: 1, a: 2})", "['a', 'b']"},
      {"keys(n)", "['age', 'name']"},
      {"keys(r)", "['since']"},
      {"keys('x')", "null"},
      {"properties(n)", "{age: 30, name: 'Ann'}"},
      {"properties({a: 1})", "{a: 1}"},
      {"properties(1)", "null"},
      {"size('héllo')", "5"},
      {"size([])", "0"},
      {"size({a: 1, b: 2})", "2"},
      {"size(null)", "null"},
      {"size(v)", "2"},
      {"size(q)", "2"},
      {"size(b)", "null"},
      {"size(n)", "null"},
      {"length(p)", "1"},
      {"length('héllo')", "5"},
      {"keys(null)", "null"},
      {"length(empty_path)", "null"},
      {"head([])", "null"},
      {"last([])", "null"},
      {"head([1, 2])", "1"},
      {"last([1, 2])", "2"},
      {"tail([])", "[]"},
      {"tail([1])", "[]"},
      {"tail([1, 2, 3])", "[2, 3]"},
      {"head('ab')", "null"},
      {"nodes(p)", std::string("[Node(") + kSrc + "), Node(" + kDst + ")]"},
      {"relationships(p)", std::string("[Rel(KNOWS ") + kSrc + "->" + kDst + ")]"},
      {"nodes(n)", "null"},
      {"reverse('abc')", "'cba'"},
      {"reverse('héllo')", "'olléh'"},
      {"reverse([1, 2, 3])", "[3, 2, 1]"},
      {"reverse(1)", "null"},
  });
}

TEST(FunctionCall, NumberFunctions) {
  // Halves round away from zero, so 2.5 gives 3.0 and -2.5 gives -3.0. The rounding functions
  // return a Float even for an Integer, as in ceil(1), whereas sign returns an Integer, and 0 for
  // NaN. The square root of a negative number is NaN, not an error.
  run_function_cases({
      {"abs(-3)", "3"},        {"abs(min)", "-9223372036854775808"},
      {"abs(-2.5)", "2.5"},    {"abs(-0.0)", "0.0"},
      {"abs('x')", "null"},    {"sign(-7)", "-1"},
      {"sign(0)", "0"},        {"sign(2.5)", "1"},
      {"sign(-0.0)", "0"},     {"sign(nan)", "0"},
      {"sqrt(16)", "4.0"},     {"sqrt(-1)", "NaN"},
      {"ceil(1)", "1.0"},      {"ceil(1.2)", "2.0"},
      {"floor(-1.2)", "-2.0"}, {"round(2.5)", "3.0"},
      {"round(-2.5)", "-3.0"}, {"round(2.4)", "2.0"},
      {"round(7)", "7.0"},     {"round('1')", "null"},
  });
}

// In several functions a Null argument wins over the type check: left(null, 'x') is Null although
// 'x' is no length, and replace(1, null, 'x') is Null too. Without a Null, wrong types are errors.
// A missing argument is an error as well, except that substring(null) already gives Null.
TEST(FunctionCall, StringFunctions) {
  // Offsets count characters and are cut to the text's end. substring('abc', 1,
  // 9223372036854775807) guards against adding start and length, a sum that does not fit in 64
  // bits. An empty search string matches before each character and at the end, so 'ab' becomes
  // '-a-b-'; an empty delimiter splits into characters. Matches do not overlap: 'aaa' with 'aa'
  // replaced by 'b' gives 'ba'. Upper-casing can lengthen text, as 'ß' becomes 'SS'.
  run_function_cases({
      {"left('héllo', 2)", "'hé'"},
      {"right('hello', 10)", "'hello'"},
      {"right('héllo', 4)", "'éllo'"},
      {"left('abc', -1)", "error: left(string, length): length must be non-negative"},
      {"left(null, 'x')", "null"},
      {"left('abc', null)", "null"},
      {"left('abc', 1.5)", "error: left(string, length) expects an integer, got FLOAT"},
      {"left(1, 1)", "error: left(string, length) expects a string and an integer"},
      {"right('abc')", "error: right(string, length) expects a string and an integer"},
      {"substring('hello', 1, 3)", "'ell'"},
      {"substring('hello', 1)", "'ello'"},
      {"substring('hello', 10)", "''"},
      {"substring('hello', 3, 10)", "'lo'"},
      {"substring('héllo', 1, 2)", "'él'"},
      {"substring(null)", "null"},
      {"substring()",
       "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring('a')",
       "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring(1, 1)",
       "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring('a', -1)",
       "error: substring(string, start[, length]): start must be non-negative"},
      {"substring('a', 0, -1)",
       "error: substring(string, start[, length]): length must be non-negative"},
      {"substring('a', 'x')",
       "error: substring(string, start[, length]) expects an integer, got STRING"},
      {"substring('abc', null)", "null"},
      {"substring('abc', 0, null)", "null"},
      {"substring('abc', 1, 9223372036854775807)", "'bc'"},
      {"replace('aaa', 'aa', 'b')", "'ba'"},
      {"replace('ab', '', '-')", "'-a-b-'"},
      {"replace('', '', '-')", "'-'"},
      {"replace('abc', null, 'x')", "null"},
      {"replace(1, null, 'x')", "null"},
      {"replace('abc', 'b')", "error: replace(string, search, replacement) expects three strings"},
      {"replace('abc', 1, 'x')",
       "error: replace(string, search, replacement) expects three strings"},
      {"split('a,,b', ',')", "['a', '', 'b']"},
      {"split(',a,', ',')", "['', 'a', '']"},
      {"split('', ',')", "['']"},
      {"split('abc', '')", "['a', 'b', 'c']"},
      {"split('', '')", "[]"},
      {"split('a::b', '::')", "['a', 'b']"},
      {"split(null, 1)", "null"},
      {"split('a', null)", "null"},
      {"split('a', 1)", "error: split(string, delimiter) expects two strings"},
      {"split('a')", "error: split(string, delimiter) expects two strings"},
      {"trim('  a b \\t')", "'a b'"},
      {"ltrim('  a ')", "'a '"},
      {"rtrim('  a ')", "'  a'"},
      {"trim('\u3000a\u00a0')", "'a'"},
      {"trim(1)", "null"},
      {"toupper('ß')", "'SS'"},
      {"toUpper('straße ǆ')", "'STRASSE Ǆ'"},
      {"toLower('ÀB')", "'àb'"},
      {"toupper(1)", "null"},
  });
}

TEST(FunctionCall, Conversions) {
  // Text that cannot be converted gives Null, while toString fails on a list or a node. Float text
  // beyond the range goes to infinity or zero, but integer text beyond 64 bits gives Null.
  // Fractions are cut toward zero, so -1.9 gives -1. The value 9223372036854774784.0 is the
  // largest double below 2^63 and still converts; the next double, 2^63 itself, does not.
  // toString(1.0) gives '1', unlike the test's own text for a Float, which keeps the ".0".
  run_function_cases({
      {"toboolean(' TRUE ')", "true"},
      {"toBoolean('false')", "false"},
      {"toboolean('yes')", "null"},
      {"toboolean(true)", "true"},
      {"toboolean(0)", "false"},
      {"toboolean(1)", "true"},
      {"toboolean(2)", "null"},
      {"toboolean(1.0)", "null"},
      {"tofloat(' 1e3 ')", "1000.0"},
      {"tofloat('-2.5E-3')", "-0.0025"},
      {"tofloat('.5')", "0.5"},
      {"tofloat('5.')", "5.0"},
      {"tofloat('Infinity')", "inf"},
      {"tofloat('-inf')", "-inf"},
      {"tofloat('NaN')", "NaN"},
      {"tofloat('1e400')", "inf"},
      {"tofloat('-1e400')", "-inf"},
      {"tofloat('1e-400')", "0.0"},
      {"tofloat('abc')", "null"},
      {"tofloat('1e')", "null"},
      {"tofloat('.')", "null"},
      {"tofloat('0x10')", "null"},
      {"tofloat(true)", "null"},
      {"tofloat(3)", "3.0"},
      {"tointeger('+7')", "7"},
      {"tointeger(' -7 ')", "-7"},
      {"tointeger('1.5')", "null"},
      {"tointeger('')", "null"},
      {"tointeger('-')", "null"},
      {"tointeger('9223372036854775807')", "9223372036854775807"},
      {"tointeger('-9223372036854775808')", "-9223372036854775808"},
      {"tointeger('9223372036854775808')", "null"},
      {"tointeger(-1.9)", "-1"},
      {"tointeger(1.9)", "1"},
      {"tointeger(true)", "1"},
      {"tointeger(false)", "0"},
      {"tointeger(-9223372036854775808.0)", "-9223372036854775808"},
      {"tointeger(9223372036854774784.0)", "9223372036854774784"},
      // NaN and Floats outside the 64-bit range do not convert, as out-of-range Strings.
      {"tointeger(9223372036854775808.0)", "null"},
      {"tointeger(1e300)", "null"},
      {"tointeger(-1e300)", "null"},
      {"tointeger(nan)", "null"},
      {"tointeger(inf)", "null"},
      {"tointeger([1])", "null"},
      {"tostring(1.0)", "'1'"},
      {"tostring(0.1 + 0.2)", "'0.30000000000000004'"},
      {"tostring(-0.0)", "'-0'"},
      {"tostring(true)", "'true'"},
      {"tostring(-12)", "'-12'"},
      {"tostring('x')", "'x'"},
      {"tostring(date('2024-02-29'))", "'2024-02-29'"},
      {"tostring(null)", "null"},
      {"tostring([1])", "error: toString() expects a scalar value, got LIST"},
      {"tostring(n)", "error: toString() expects a scalar value, got NODE"},
  });
}

TEST(FunctionCall, VectorFunctions) {
  // Integer and Float lists, vectors and scaled vectors can be mixed: [1, 2] and [3, 4] give 3 + 8
  // = 11. A zero or empty vector has no direction, so its cosine is Null. A Null argument gives
  // Null even beside a wrong type, but a Null inside a list is an error that names its index. The
  // dot product of two empty lists is expected as -0.0, sign included.
  run_function_cases({
      {"vector([1, 2.5])", "Vector[1, 2.5]"},
      {"vector(v)", "Vector[3, 4]"},
      {"vector(null)", "null"},
      {"vector([1, 'a'])", "error: vector() requires numeric elements; got STRING at index 1"},
      {"vector('x')", "error: vector() requires a list of numbers; got STRING"},
      {"vector(q)", "error: vector() requires a list of numbers; got VECTOR"},
      {"dot_product([1, 2], [3, 4])", "11.0"},
      {"dot_product(v, q)", "-2.5"},
      {"euclidean_distance([0, 0], [3, 4])", "5.0"},
      {"euclidean_distance([0, 0], v)", "5.0"},
      {"cosine_similarity([1, 0], [0, 0])", "null"},
      {"cosine_similarity([1, 0], [2, 0])", "1.0"},
      {"cosine_similarity([], [])", "null"},
      {"dot_product([], [])", "-0.0"},
      {"dot_product([1], [1, 2])",
       "error: dot_product: vectors must have the same dimension (1 vs 2)"},
      {"dot_product(null, 'x')", "null"},
      {"dot_product([1], null)", "null"},
      {"dot_product([1], 'x')", "error: dot_product requires vectors; got STRING"},
      {"dot_product([null], [1])",
       "error: dot_product: vector elements must be numeric; got NULL at index 0"},
      {"dot_product([1])", "error: `dot_product` expects exactly 2 vectors"},
  });
  const parser::Span span{};
  // Calls the helper beneath the query functions, which returns an optional double: the square
  // root of 9 + 16 is 5, and nullopt takes the place of Null.
  EXPECT_EQ(vector_similarity(VectorMetric::Euclidean, RuntimeValue::vector({0, 0}),
                              RuntimeValue::vector({3, 4}), span),
            5.0);
  EXPECT_EQ(vector_similarity(VectorMetric::Cosine, RuntimeValue::vector({}),
                              RuntimeValue::vector({}), span),
            std::nullopt);
  EXPECT_EQ(
      vector_similarity(VectorMetric::Dot, RuntimeValue::null(), RuntimeValue::vector({1}), span),
      std::nullopt);
  try {
    // The helper words a dimension mismatch differently from dot_product and does not name a
    // function, so its message is checked separately.
    vector_similarity(VectorMetric::Dot, RuntimeValue::vector({1}), RuntimeValue::vector({1, 2}),
                      span);
    ADD_FAILURE() << "nothing thrown";
  } catch (const EvalError& e) {
    EXPECT_EQ(e.message(), "vector dimension mismatch (1 vs 2)");
  }
}

// Tokens split at spaces: a stand-in for the full-text tokenizer.
class SpaceTokenizer : public TextTokenizer {
 public:
  std::vector<std::string> tokenize(std::string_view text) const override {
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < text.size()) {
      // find returns npos when no space is left, and min turns that into the end of the text.
      const size_t end = std::min(text.find(' ', pos), text.size());
      // Leading or repeated spaces leave an empty range, which is not a token.
      if (end > pos) tokens.emplace_back(text.substr(pos, end - pos));
      // Steps over the space. After the last token this goes one past the size, which ends the
      // loop: for "t1 t2" pos runs 0, 3, 6.
      pos = end + 1;
    }
    return tokens;
  }
};

TEST(FunctionCall, Bm25) {
  // With no tokenizer set, bm25 has to fail with a message of its own instead of returning a
  // score.
  set_text_tokenizer(nullptr);
  EXPECT_EQ(function_outcome("bm25('a b', 'b')"),
            "error: bm25() needs the full-text tokenizer, which is not available");
  SpaceTokenizer tokenizer;
  // The pointer refers to a local object, so the tokenizer has to be replaced again before this
  // test returns.
  set_text_tokenizer(&tokenizer);
  // The expected score for one match in a document of two tokens: 2.5 / (1 + 1.5 * 0.2625) = 2.5 /
  // 1.39375, about 1.794. The query repeats t2, yet the term is expected to count once.
  const double once = 2.5 / (1 + 1.5 * (0.25 + 0.75 * 2 / 120.0));
  const RuntimeValue score = evaluate(parse_expression("bm25('t1 t2', 't2 t2')"), {}, {});
  // ASSERT_NE stops the test here if the result is not a Float, since the next line dereferences
  // the pointer.
  ASSERT_NE(score.get_if<double>(), nullptr);
  EXPECT_DOUBLE_EQ(*score.get_if<double>(), once);
  run_function_cases({
      {"bm25('', 'x')", "0.0"},
      {"bm25('x', '')", "0.0"},
      {"bm25('a', 'b')", "0.0"},
      {"bm25(null, 1)", "null"},
      {"bm25('x', null)", "null"},
      {"bm25(1, 'x')", "error: bm25(document, query) expects two strings"},
      {"bm25('x')", "error: bm25(document, query) expects two strings"},
  });
  // Scores ready-made tokens without a tokenizer. The term occurs twice among three tokens, which
  // gives 5 / (2 + 1.5 * 0.26875) = 5 / 2.403125, about 2.081.
  EXPECT_DOUBLE_EQ(bm25_score({"a", "a", "b"}, {"a"}),
                   2 * 2.5 / (2 + 1.5 * (0.25 + 0.75 * 3 / 120.0)));
  // Puts the full-text tokenizer back, because the setting outlives this test and the next one
  // relies on it.
  set_text_tokenizer(&full_text_tokenizer());
}

// The full-text tokenizer is installed from the start: words are cut at punctuation and
// lower-cased, as the search indexes cut them.
TEST(FunctionCall, Bm25UsesTheFullTextTokenizer) {
  // The document is cut into école, école and x, so the term matches twice among three tokens.
  // Without lower-casing, or without the cut at the hyphen, the count or the length would differ
  // and so would the score.
  const double twice = 2 * 2.5 / (2 + 1.5 * (0.25 + 0.75 * 3 / 120.0));
  const RuntimeValue score = evaluate(parse_expression("bm25('ÉCOLE, école-x', 'École')"), {}, {});
  ASSERT_NE(score.get_if<double>(), nullptr);
  EXPECT_DOUBLE_EQ(*score.get_if<double>(), twice);
}

}  // namespace
}  // namespace zelkra::query::exec
