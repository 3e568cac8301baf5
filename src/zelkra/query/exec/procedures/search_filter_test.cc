/*
 * Checks how a filter map becomes a predicate, a list of property names and native terms, and
 * which conjuncts of a vector search predicate are collected. Filters are written as expression
 * text and evaluated to runtime values before parse_search_filter sees them. The cases then
 * compare the predicate's text form, evaluate it against a row with a built node, or expect the
 * message of the first check that fails. No storage snapshot is involved.
 */
#include "zelkra/query/exec/procedures/search_filter.h"

#include <gtest/gtest.h>

#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec::procedures {
namespace {

using optimize::testing::parse_expr;

// Evaluates against an empty row, so the text can use literals, function calls and the given
// parameters, but no bound variable.
RuntimeValue value_of(const std::string& text, const Params& params = {}) {
  return evaluate(parse_expr(text), Row{}, params);
}

TEST(SearchFilter, BuildsThePredicateInKeyAndOperatorOrder) {
  struct Case {
    const char* filter;
    const char* predicate;  // the text form, fully parenthesised
  };
  const Case cases[] = {
      {"{status: 'open'}", "(node.status = 'open')"},
      {"{status: ['a', 'b']}", "(node.status IN ['a', 'b'])"},
      // Capitals sort before small letters: GTE's term comes first.
      {"{n: {lt: 9, GTE: 3}}", "((node.n >= 3) AND (node.n < 9))"},
      {"{b: {`In`: [[1], 2]}, a: true, c: {ne: 1.5}}",
       "(((node.a = TRUE) AND (node.b IN [[1], 2])) AND (node.c <> 1.5))"},
  };
  for (const Case& c : cases) {
    const RuntimeValue filter = value_of(c.filter);
    const std::optional<SearchFilter> parsed = parse_search_filter(&filter);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(parsed) << c.filter;
    EXPECT_EQ(parsed->predicate.to_text(), c.predicate) << c.filter;
  }
  // A null pointer gives no filter and no error, whereas a pointer to a null value is refused
  // (NamesTheFirstFailingCheck).
  EXPECT_FALSE(parse_search_filter(nullptr));
  // Four properties give only two native terms: the boolean equality on `flag` and the string list
  // on `kind`. The integer equality on `z` and the range on `n` stay in the predicate alone.
  const RuntimeValue filter = value_of("{z: 1, kind: ['a', 'b'], flag: {EQ: true}, n: {gt: 1}}");
  const std::optional<SearchFilter> parsed = parse_search_filter(&filter);
  EXPECT_EQ(parsed->properties, (std::vector<std::string>{"flag", "kind", "n", "z"}));
  ASSERT_EQ(parsed->native_terms.size(), 2u);
  EXPECT_EQ(parsed->native_terms[0].property, "flag");
  EXPECT_EQ(parsed->native_terms[1].property, "kind");
}

TEST(SearchFilter, PredicateDropsNodesThatLackTheProperty) {
  const RuntimeValue filter = value_of("{kind: 'a', n: {GTE: 3, ne: 4}}");
  const SearchFilter parsed = *parse_search_filter(&filter);
  struct Case {
    const char* node_properties;
    bool kept;
  };
  // All conditions must hold at once: with kind 'a', n = 3 passes both GTE 3 and ne 4, n = 4 fails
  // ne, and n = 2 fails GTE.
  const Case cases[] = {
      {"{kind: 'a', n: 3}", true},  {"{kind: 'a', n: 4}", false}, {"{kind: 'a', n: 2}", false},
      {"{kind: 'b', n: 5}", false}, {"{kind: 'a'}", false},       {"{kind: 'a', n: '5'}", false},
  };
  for (const Case& c : cases) {
    NodeValue node;
    // The map is copied out within this statement, while the temporary value it belongs to still
    // exists.
    node.properties = *value_of(c.node_properties).get_if<RuntimeValue::Map>();
    const Row row{{"node", RuntimeValue::node(std::move(node))}};
    const RuntimeValue verdict = evaluate(parsed.predicate, row, {});
    // Only a boolean true counts as kept; a verdict that is no boolean, such as null, drops the
    // node just as false does.
    EXPECT_EQ(verdict.get_if<bool>() != nullptr && *verdict.get_if<bool>(), c.kept)
        << c.node_properties;
  }
}

TEST(SearchFilter, NamesTheFirstFailingCheck) {
  struct Case {
    const char* filter;
    const char* message;
  };
  // Operators are reported in lower case (`IN` as `n.in`, `Like` as `like`), and a null is found
  // inside a nested list too.
  const Case cases[] = {
      {"null", "`filter` must be a map of property → value or { op: value }"},
      {"'x'", "`filter` must be a map of property → value or { op: value }"},
      {"{}", "`filter` must not be empty"},
      {"{n: {}}",
       "`filter` `n`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)"},
      {"{n: {`IN`: 'a'}}", "`filter` `n.in` must be a list"},
      {"{n: {Like: 1}}", "`filter` `n`: unknown operator `like` (eq|ne|gt|gte|lt|lte|in)"},
      {"{n: null}",
       "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
      {"{n: [1, [null]]}",
       "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
      {"{n: [{a: 1}]}", "`filter` values must be scalars (string/number/bool) or lists of them"},
      {"{n: {eq: date('2020-01-01')}}",
       "`filter` values must be scalars (string/number/bool) or lists of them"},
      // The first property in key order fails first.
      {"{b: null, a: {x: 1}}", "`filter` `a`: unknown operator `x` (eq|ne|gt|gte|lt|lte|in)"},
  };
  for (const Case& c : cases) {
    const RuntimeValue filter = value_of(c.filter);
    EXPECT_THROW_MESSAGE(parse_search_filter(&filter), plan::ExecError, c.message) << c.filter;
  }
  // The empty operator, which no map literal can write.
  const RuntimeValue empty_operator =
      RuntimeValue::map({{"n", RuntimeValue::map({{"", RuntimeValue::integer(1)}})}});
  EXPECT_THROW_MESSAGE(parse_search_filter(&empty_operator), plan::ExecError,
                       "`filter` `n`: unknown operator `` (eq|ne|gt|gte|lt|lte|in)");
}

TEST(SearchFilter, CollectsThePushableConjunctsOfAVectorSearchPredicate) {
  // `missing` has no entry here, so `$missing` cannot be resolved in the cases below.
  const Params params{{"kinds", value_of("['x', 'y']")}, {"flag", RuntimeValue::boolean(true)}};
  struct Case {
    const char* predicate;
    std::vector<std::pair<std::string, size_t>> terms;  // property, number of values
  };
  // The first case skips the range on `n` and takes `'b' = v.tag` with its operands swapped.
  // Integers give no term, not even inside the mixed list ['a', 1], and a condition on `w` is
  // passed over. An OR gives none, since neither of its sides has to hold by itself.
  const Case cases[] = {
      {"v.kind = 'a' AND v.n > 3 AND 'b' = v.tag", {{"kind", 1}, {"tag", 1}}},
      {"v.n = 3", {}},
      {"v.kind IN $kinds", {{"kind", 2}}},
      {"v.lit = $flag AND w.kind = 'a' AND v.kind IN ['a', 1]", {{"lit", 1}}},
      {"v.kind = $missing OR v.kind = 'a'", {}},
      {"v.kind IN ['a', $flag]", {{"kind", 2}}},
  };
  for (const Case& c : cases) {
    std::vector<NativeFilterTerm> out;
    collect_vector_filter_terms(parse_expr(c.predicate), "v", params, out);
    ASSERT_EQ(out.size(), c.terms.size()) << c.predicate;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].property, c.terms[i].first) << c.predicate;
      EXPECT_EQ(out[i].values.size(), c.terms[i].second) << c.predicate;
    }
  }
  // An unbound parameter and a function call give no constant, even though toUpper('a') reads
  // nothing from a row; a list of literals and bound parameters does.
  EXPECT_FALSE(eval_constant_filter_value(parse_expr("$missing"), params));
  EXPECT_FALSE(eval_constant_filter_value(parse_expr("toUpper('a')"), params));
  EXPECT_TRUE(eval_constant_filter_value(parse_expr("[1, $flag]"), params));
}

}  // namespace
}  // namespace zelkra::query::exec::procedures
