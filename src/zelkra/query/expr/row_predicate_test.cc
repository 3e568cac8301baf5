/*
 * Checks that RowPredicate::holds agrees with a direct call to evaluate over a grid of predicates
 * and rows. predicate_rows supplies the rows, and test_outcome turns each answer or EvalError into
 * text, so that one string comparison covers both values and messages. The expected side is
 * computed by evaluate on the spot, so the test pins agreement between the two paths rather than
 * fixed answers.
 */
#include "zelkra/query/expr/row_predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;
using testing::parse_expression;

// The score is half the age, 15.0 for 30 and 19.5 for 39, and the flag is true for even ages. A
// Null city leaves the key out, so such a node tests a missing property, not a stored Null.
NodeValue person_node(int64_t age, RuntimeValue city) {
  NodeValue n{core::NodeId::parse_str("6fa459ea-ee8a-3ca4-894e-db77e160355e"), {"P"}, {}};
  n.properties["age"] = RuntimeValue::integer(age);
  n.properties["score"] = RuntimeValue::floating(age / 2.0);
  n.properties["flag"] = RuntimeValue::boolean(age % 2 == 0);
  if (!city.is_null()) n.properties["city"] = std::move(city);
  return n;
}

// `n` bound to nodes, a map, a relationship, Null and an Integer, and left unbound.
std::vector<Row> predicate_rows() {
  std::vector<Row> out;
  // The ages sit at and just below the bounds 30 and 40 that the predicates use; with three cities
  // each they give 12 rows.
  for (int64_t age : {29, 30, 39, 40}) {
    for (RuntimeValue city :
         {RuntimeValue::string("a"), RuntimeValue::integer(1), RuntimeValue::null()}) {
      out.push_back(Row{{"n", RuntimeValue::node(person_node(age, city))}});
    }
  }
  out.push_back(Row{{"n", RuntimeValue::map({{"age", RuntimeValue::integer(35)},
                                             {"flag", RuntimeValue::boolean(true)}})}});
  RelValue r{"KNOWS",
             core::NodeId::parse_str("00000000-0000-0000-0000-000000000001"),
             core::NodeId::parse_str("00000000-0000-0000-0000-000000000002"),
             {}};
  // A Float age makes comparisons with the Integer bounds mix number kinds.
  r.properties["age"] = RuntimeValue::floating(31.5);
  out.push_back(Row{{"n", RuntimeValue::rel(std::move(r))}});
  out.push_back(Row{{"n", RuntimeValue::null()}});
  out.push_back(Row{{"n", RuntimeValue::integer(3)}});
  // Binds only `m`, so holds has to fall back to evaluate for the unbound `n`.
  out.push_back(Row{{"m", RuntimeValue::integer(3)}});
  return out;
}

// "true", "false" or "error: " and the message.
template <typename Test>
std::string test_outcome(Test&& test) {
  // Only EvalError becomes text; an exception of another type escapes and fails the test.
  try {
    return test() ? "true" : "false";
  } catch (const EvalError& e) {
    return "error: " + e.message();
  }
}

// Every predicate gives, row by row, what evaluating it gives, failures included: those read
// in place (comparisons with a literal or a parameter, either side first, bare properties,
// conjunctions of them) and those evaluated (other shapes, `_id`, a missing parameter).
TEST(RowPredicate, HoldsExactlyWhereTheEvaluatedPredicateIsTrue) {
  // `$one` is a Float that meets the Integer city 1. `absent` is not given, so `n.age = $absent`
  // takes the missing parameter path.
  const Params params{{"age", RuntimeValue::integer(30)},
                      {"city", RuntimeValue::string("a")},
                      {"one", RuntimeValue::floating(1.0)},
                      {"none", RuntimeValue::null()}};
  const char* predicates[] = {
      "n.age >= 30 AND n.age < 40 AND n.score >= 15.0",
      "n.age = $age",
      "$age <= n.age",
      "30 > n.age",
      "n.age <> 30",
      "n.city = $city",
      "n.city = $one",
      "n.city <> $city AND n.flag",
      "n.flag",
      "n.age >= 30 AND n.flag AND n.city = 'a'",
      "n.city = $none",
      "n.city = null",
      "n.age > 'x'",
      "n.missing < 3",
      "n.age >= 30 OR n.flag",
      "NOT n.flag",
      "n.age + 1 > 30",
      "n._id = 'x'",
      "n.age = $absent",
      "n.age >= 30 AND n.age / 0 > 1",
      "n.age > 29 AND n.city STARTS WITH 'a'",
  };
  for (const char* text : predicates) {
    const parser::Expr expr = parse_expression(text);
    // RowPredicate keeps references, so expr and params are declared before it and outlive it.
    const RowPredicate predicate(expr, params);
    for (const Row& row : predicate_rows()) {
      const std::string want = test_outcome([&] {
        const RuntimeValue v = evaluate(expr, row, params);
        return v.get_if<bool>() != nullptr && *v.get_if<bool>();
      });
      EXPECT_EQ(test_outcome([&] { return predicate.holds(row); }), want)
          << text << " over " << row.begin()->first;
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
