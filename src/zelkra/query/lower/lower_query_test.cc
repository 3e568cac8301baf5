// What the EXPLAIN text of a lowered plan does not show: the Expand fields (target labels, path
// variable, shortest-path code, bound target, parameter bounds), the spans of generated
// predicates, DISTINCT of aggregates, and plans as deep as the clause list.
#include "zelkra/query/lower/lower_query.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/query/lower/projection_rewrites.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/plan/plan_tree_text.h"

namespace zelkra::query::lower {
namespace {

using LP = LogicalPlan;

// Lowers as for a top-level query, so a write-only statement gets its DiscardResult. The parsed
// query is gone once this returns, so the plan must not point into it.
LogicalPlan lowered(const std::string& text) {
  return lower_query(parser::parse_statement(text), true);
}

// The first Expand met going down the first input of each operator.
const LP::Expand* first_expand(const LogicalPlan& plan) {
  const LogicalPlan* cur = &plan;
  while (cur != nullptr) {
    // The result points into the caller's plan, so the tests keep that plan in a local variable
    // while they read the Expand.
    if (const auto* e = cur->as<LP::Expand>()) return e;
    const plan::PlanChildren children = cur->children();
    cur = children.size() == 0 ? nullptr : children[children.size() - 1];
  }
  return nullptr;
}

// Joined labels (L:M) are expected in target_labels, while alternatives (L|M) leave it empty. The
// target counts as bound when its name is already known, either from the start of the same
// pattern, as in (a)-[:R]->(a), or from an earlier MATCH.
TEST(LowerMatch, ExpandFieldsNotShownByExplain) {
  struct Case {
    const char* query;
    std::vector<std::string> target_labels;
    std::optional<std::string> path;
    plan::ShortestPathKind shortest;
    bool target_bound;
  };
  const Case cases[] = {
      {"MATCH (a)-->(b:L:M) RETURN b", {"L", "M"}, {}, plan::ShortestPathKind::None, false},
      {"MATCH (a)-->(b:L|M) RETURN b", {}, {}, plan::ShortestPathKind::None, false},
      {"MATCH (a)-[:R]->(a) RETURN a", {}, {}, plan::ShortestPathKind::None, true},
      {"MATCH p = (a)-[*1..3]->(b:L) RETURN p", {"L"}, "p", plan::ShortestPathKind::None, false},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*..15]-(b)) RETURN p",
       {},
       "p",
       plan::ShortestPathKind::Shortest,
       true},
      {"MATCH (a), (b) MATCH p = allShortestPaths((a)-[*..2]-(b)) RETURN p",
       {},
       "p",
       plan::ShortestPathKind::AllShortest,
       true},
  };
  for (const Case& c : cases) {
    const LogicalPlan plan = lowered(c.query);
    const LP::Expand* e = first_expand(plan);
    ASSERT_NE(e, nullptr) << c.query;
    EXPECT_EQ(e->target_labels, c.target_labels) << c.query;
    EXPECT_EQ(e->path_variable, c.path) << c.query;
    EXPECT_EQ(e->shortest_path, c.shortest) << c.query;
    EXPECT_EQ(e->target_bound, c.target_bound) << c.query;
  }
}

TEST(LowerMatch, ParameterBoundsKeepTheirNames) {
  const LogicalPlan plan = lowered("MATCH (a)-[:R*$lo..$hi]->(b) RETURN b");
  const LP::Expand* e = first_expand(plan);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->var_length.has_value());
  // The names are stored without the dollar sign.
  EXPECT_EQ(e->var_length->min_parameter, std::optional<std::string>("lo"));
  EXPECT_EQ(e->var_length->max_parameter, std::optional<std::string>("hi"));
}

TEST(LowerMatch, GeneratedPredicatesCarryTheNodeSpan) {
  // MATCH (n:A:B {k: 1}): the filters carry the span of the node pattern, [6..20).
  const LogicalPlan plan = lowered("MATCH (n:A:B {k: 1}) RETURN n");
  // The expected shape is Project, then the label Filter, then the property Filter. The node
  // pattern follows six characters and is fourteen long, hence [6, 20); the literal 1 is its
  // twelfth character, hence [17, 18).
  const auto* project = plan.as<LP::Project>();
  ASSERT_NE(project, nullptr);
  const auto* labels = project->input->as<LP::Filter>();
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->predicate.span, (parser::Span{6, 20}));
  const auto* props = labels->input->as<LP::Filter>();
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->predicate.span, (parser::Span{6, 20}));
  const auto* eq = props->predicate.as<parser::Expr::Binary>();
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->rhs->span, (parser::Span{17, 18}));  // the value keeps its own span
}

TEST(LowerProjection, AggregateCallsRecordDistinctWhereTheyHaveIt) {
  // Parses the text as the single item of a RETURN and lowers that expression; the result is empty
  // when it is not an aggregate.
  const auto call = [](const std::string& text) {
    const parser::Query q = parser::parse_statement("RETURN " + text);
    return lower_aggregate_call(*q.clauses[0].as<parser::Clause::Return>()->items[0].expr);
  };
  const auto count = call("count(DISTINCT *)");
  ASSERT_TRUE(count.has_value());
  const auto* c = std::get_if<plan::AggregateCall::Count>(&count->call);
  ASSERT_NE(c, nullptr);
  // The star leaves the argument empty, yet DISTINCT must still be recorded.
  EXPECT_FALSE(c->argument.has_value());
  EXPECT_TRUE(c->distinct);
  const auto collect = call("COLLECT(DISTINCT x)");
  ASSERT_TRUE(collect.has_value());
  EXPECT_TRUE(std::get<plan::AggregateCall::Collect>(collect->call).distinct);
  const auto stdevp = call("stdevP(x)");
  ASSERT_TRUE(stdevp.has_value());
  EXPECT_TRUE(std::get<plan::AggregateCall::StDev>(stdevp->call).population);
  // Neither an ordinary function call nor a plain variable may pass for an aggregate.
  EXPECT_FALSE(call("size(x)").has_value());
  EXPECT_FALSE(call("x").has_value());
}

TEST(LowerProjection, ResolveSortExprLooksOnlyWhereItShould) {
  const auto expr = [](const std::string& text) {
    const parser::Query q = parser::parse_statement("RETURN " + text);
    return *q.clauses[0].as<parser::Clause::Return>()->items[0].expr;
  };
  // An alias is replaced by its expression unless it is in keep. In the third case k becomes a.x
  // under the minus, and c becomes b under the property access, which turns c.y into b.y.
  const std::map<std::string, parser::Expr> aliases{{"k", expr("a.x")}, {"c", expr("b")}};
  struct Case {
    const char* in;
    std::set<std::string> keep;
    const char* out;
  };
  const Case cases[] = {
      {"k", {}, "a.x"},
      {"k", {"k"}, "k"},
      {"-k + f(c.y) IS NULL", {}, "((-(a.x) + f(b.y)) IS NULL)"},
      {"k IN [k]", {}, "(a.x IN [k])"},  // list literals are not looked into
      {"CASE WHEN k THEN 1 END", {}, "CASE WHEN k THEN 1 END"},
      {"z", {}, "z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_sort_expr(expr(c.in), aliases, c.keep).to_text(), c.out) << c.in;
  }
}

// Each WITH adds one Project, so the plan is 50000 levels deep. Lowering it and destroying it at
// the end of the test must both manage without a stack frame per level.
TEST(LowerQuery, DeepClauseListsNeitherRecurseNorOverflow) {
  const auto text = [](int clauses) {
    std::string out;
    for (int i = 0; i < clauses; ++i) out += "WITH 1 AS x" + std::to_string(i) + " ";
    return out + "CREATE (:A)";
  };
  const LogicalPlan deep = lowered(text(50000));
  ASSERT_NE(deep.as<LP::DiscardResult>(), nullptr);
  // The tree text grows with the square of the depth: render a shallower one.
  constexpr int kClauses = 3000;
  // At 3000 clauses the indentation comes to about 4.5 million spaces; at 50000 it would be about
  // 1.25 billion.
  std::string rendered;
  plan::explain::render_plain(lowered(text(kClauses)), 0, rendered);
  EXPECT_EQ(rendered.rfind("DiscardResult\n Create [(__anon0:A)]\n  Project [x2999=1]\n", 0), 0u);
  // DiscardResult has indent 0, Create 1 and the Projects 2 to kClauses + 1, which puts Empty at
  // kClauses + 2.
  EXPECT_NE(rendered.find(std::string(kClauses + 2, ' ') + "Empty\n"), std::string::npos);
}

}  // namespace
}  // namespace zelkra::query::lower
