// The planner's test of whether conjuncts on one property can hold (unsatisfiable_filter.h)
// against the evaluator: whenever some value of a wide pool makes every conjunct true under the
// evaluator, the test must call the conjuncts satisfiable. Values and literals cover integers
// and floats that compare equal or sit past 2^52, strings that differ by a zero byte, booleans,
// lists, maps, NaN, infinity and a missing property.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/optimize/rewrite/normalize.h"
#include "zelkra/query/optimize/unsatisfiable_filter.h"
#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize {
namespace {

using exec::RuntimeValue;

std::vector<std::optional<RuntimeValue>> value_pool() {
  std::vector<std::optional<RuntimeValue>> out{std::nullopt};  // the property is missing
  for (int64_t i : std::initializer_list<int64_t>{-1, 0, 1, 2, 3, 4, 4503599627370496,
                                                  9007199254740992, 9007199254740993}) {
    out.push_back(RuntimeValue::integer(i));
  }
  for (double f :
       {2.5, 3.0, 3.4, 3.5, -0.0, 9007199254740992.0, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity()}) {
    out.push_back(RuntimeValue::floating(f));
  }
  for (const char* s : {"", "a", "ab", "b", "ba"}) out.push_back(RuntimeValue::string(s));
  out.push_back(RuntimeValue::string(std::string("a\0", 2)));
  out.push_back(RuntimeValue::boolean(true));
  out.push_back(RuntimeValue::boolean(false));
  out.push_back(RuntimeValue::list({RuntimeValue::integer(1)}));
  out.push_back(RuntimeValue::map({}));
  return out;
}

bool holds_for(const std::vector<parser::Expr>& conjuncts, const std::optional<RuntimeValue>& v) {
  RuntimeValue::Map props;
  if (v) props.emplace("x", *v);
  const exec::Row row{{"c", RuntimeValue::map(std::move(props))}};
  for (const parser::Expr& e : conjuncts) {
    const RuntimeValue result = exec::evaluate(e, row, {});
    const bool* b = result.get_if<bool>();
    if (b == nullptr || !*b) return false;
  }
  return true;
}

std::vector<parser::Expr> conjuncts_of(const std::string& text) {
  std::vector<parser::Expr> out;
  split_conjuncts(testing::parse_expr(text), out);
  return out;
}

TEST(PropertySatisfiability, NamedConjunctions) {
  const struct {
    const char* text;
    bool satisfiable;
  } cases[] = {
      {"c.x >= 51.1 AND c.x < 62.7 AND c.x = 3.4", false},
      {"c.x <= 585 AND c.x IS NULL", false},
      {"c.x = 1 AND c.x = 2", false},
      {"c.x = null", false},
      {"c.x IN [] AND c.y = 1", false},
      {"c.x IN [null]", false},
      {"c.x > 'b' AND c.x < 'a'", false},
      {"c.x = 'a' AND c.x = 1", false},
      {"c.x = true AND c.x = false", false},
      {"c.x >= 3 AND c.x <= 3", true},
      {"c.x = 3 AND c.x = 3.0", true},
      {"c.x > 'a' AND c.x < 'ab'", true},
      {"c.x IS NULL AND c.y = 1 AND c.y = 2", true},  // another property: left to its own test
      {"c.x = 9007199254740993 AND c.x = 9007199254740992", true},  // past 2^52: left out
      {"c.x <> 1 AND c.x = 1", true},                               // `<>` is not read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(property_conjuncts_satisfiable(conjuncts_of(c.text), "c", "x"), c.satisfiable)
        << c.text;
  }
}

TEST(PropertySatisfiability, NeverCallsASatisfiedConjunctionUnsatisfiable) {
  const std::vector<std::string> literals{"1",
                                          "2",
                                          "3",
                                          "3.0",
                                          "2.5",
                                          "3.4",
                                          "-1",
                                          "9007199254740993",
                                          "9007199254740992.0",
                                          "4503599627370496",
                                          "'a'",
                                          "'b'",
                                          "'ab'",
                                          "''",
                                          "true",
                                          "false",
                                          "null"};
  const std::vector<std::string> ops{"=", "<>", "<", "<=", ">", ">="};
  const std::vector<std::optional<RuntimeValue>> pool = value_pool();
  std::mt19937 rng(7);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  int unsatisfiable = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int terms = 1 + static_cast<int>(rng() % 4);
    for (int t = 0; t < terms; ++t) {
      if (t > 0) text += " AND ";
      switch (rng() % 5) {
        case 0:
          text += rng() % 2 ? "c.x IS NULL" : "c.x IS NOT NULL";
          break;
        case 1: {
          text += "c.x IN [";
          for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
            text += pick(literals) + (i > 1 ? ", " : "");
          }
          text += "]";
          break;
        }
        case 2:
          text += pick(literals) + " " + pick(ops) + " c.x";
          break;
        default:
          text += "c.x " + pick(ops) + " " + pick(literals);
      }
    }
    const std::vector<parser::Expr> conjuncts = conjuncts_of(text);
    bool witnessed = false;
    for (const auto& v : pool) witnessed = witnessed || holds_for(conjuncts, v);
    const bool claimed = property_conjuncts_satisfiable(conjuncts, "c", "x");
    if (witnessed) {
      EXPECT_TRUE(claimed) << text;
    }
    if (!claimed) ++unsatisfiable;
  }
  EXPECT_GT(unsatisfiable, 400);
}

}  // namespace
}  // namespace zelkra::query::optimize
