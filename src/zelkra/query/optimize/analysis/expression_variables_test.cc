/*
 * Checks which names count as mentioned, how terms are split by them, and that very long operator
 * chains can be walked. Expressions are parsed from text, so the expected sets depend on the tree
 * the parser builds.
 */
#include "zelkra/query/optimize/analysis/expression_variables.h"

#include <gtest/gtest.h>

#include "zelkra/query/testing/optimize_test_expressions.h"

namespace zelkra::query::optimize {
namespace {

using testing::parse_expr;

// Parameters, map keys, function names and the path variable `p` inside EXISTS must be absent from
// the expected sets, while iteration variables and accumulators must be present.
TEST(ExpressionVariables, NamesEveryMentionedVariable) {
  struct Case {
    const char* expr;
    NameSet names;
  };
  const Case cases[] = {
      {"n.name = $p", {"n"}},
      {"$p = 1", {}},
      {"[x IN n.list WHERE x > 1 | x]", {"n", "x"}},
      {"reduce(acc = 0, x IN n.items | acc + x)", {"acc", "n", "x"}},
      {"(n)-[r]->(m {v: k.p})", {"k", "m", "n", "r"}},
      {"()-->()", {}},
      {"EXISTS { MATCH p = (a)-->(b) }", {"a", "b"}},
      {"EXISTS { MATCH (a)-->() WHERE a.x = c }", {"a", "c"}},
      {"{a: x, b: 1}", {"x"}},
      {"all(y IN l WHERE y > z)", {"l", "y", "z"}},
      {"CASE w WHEN 1 THEN t ELSE e END", {"e", "t", "w"}},
      {"f(a)[i][j..k]", {"a", "i", "j", "k"}},
      {"[(a)-->(b) WHERE b.x > 1 | b.y]", {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expr_variables(parse_expr(c.expr)), c.names) << c.expr;
  }
}

TEST(ExpressionVariables, PartitionKeepsOrderAndLeavesVariableFreeTermsUntouched) {
  std::vector<parser::Expr> terms{parse_expr("n.x = 1"), parse_expr("m.y = 2"), parse_expr("1 = 1"),
                                  parse_expr("n.z = m.z")};
  // The terms are copied into the call, so the originals remain available for the comparisons.
  // Terms 0 and 3 mention `n`; terms 1 and 2 do not.
  auto [untouched, touching] = partition_by_variables(terms, NameSet{"n"});
  EXPECT_EQ(untouched, (std::vector<parser::Expr>{terms[1], terms[2]}));
  EXPECT_EQ(touching, (std::vector<parser::Expr>{terms[0], terms[3]}));
}

// A left-leaning chain as long as the text is walked without recursion.
TEST(ExpressionVariables, LongChainsDoNotRecurse) {
  std::string text = "a";
  for (int i = 0; i < 100000; ++i) text += " + a";
  // Past the parser's height limit, so that the walk itself is what is shown not to recurse.
  parser::ParserLimits limits;
  // The text has 100000 additions, so twice that leaves ample room for the tree's height.
  limits.max_expression_height = 200000;
  EXPECT_EQ(expr_variables(parse_expr(text, limits)), NameSet{"a"});
}

}  // namespace
}  // namespace zelkra::query::optimize
