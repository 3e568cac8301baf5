// What the case files (tests/cypher/parser/*.test) cannot show: spans, the parser's state after
// a parse, and the limits that end hostile input (huge texts built here).
#include "zelkra/query/parser/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/query/parser/lexer.h"
#include "zelkra/query/parser/query_dump.h"

namespace zelkra::query::parser {
namespace {

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  // Some texts below repeat a piece up to a million times, so the full size is reserved once
  // instead of growing the string step by step.
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The diagnostic of a statement that must fail.
ParseDiagnostic failure(std::string_view text, const ParserLimits& limits = {}) {
  // Only ParseError is caught; an exception of another type leaves this helper and fails the
  // calling test.
  try {
    parse_statement(text, limits);
  } catch (const ParseError& e) {
    return e.diagnostic();
  }
  // Reached only when the text parsed. The text is cut to 200 characters because some inputs run
  // to megabytes, and the empty diagnostic returned next makes the caller's message comparison
  // fail as well.
  ADD_FAILURE() << "parsed: " << text.substr(0, 200);
  return {};
}

TEST(Parser, SpansOfStatementsAndClauses) {
  const std::string text =
      "MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m UNION MATCH (k) RETURN k";
  const Query q = parse_statement(text);
  // Spans are byte offsets with an exclusive end: `MATCH (n) RETURN n` is 18 characters long,
  // hence {0, 18}. The query's span goes on over its unions, while clauses_span stops before the
  // first UNION.
  EXPECT_EQ(q.clauses_span, (Span{0, 18}));
  EXPECT_EQ(q.span, (Span{0, text.size()}));
  ASSERT_EQ(q.unions.size(), 2u);
  EXPECT_TRUE(q.unions[0].all);
  EXPECT_FALSE(q.unions[1].all);
  // A branch's span begins at its UNION keyword, at 19; its clauses_span begins after `UNION ALL
  // `, ten characters later, at 29.
  EXPECT_EQ(q.unions[0].span, (Span{19, 47}));
  EXPECT_EQ(q.unions[0].clauses_span, (Span{29, 47}));

  const Query opt = parse_statement("OPTIONAL MATCH (n) WHERE n.x > 1 RETURN n");
  // OPTIONAL and the WHERE part both belong to the MATCH clause, so it runs from 0 to the end of
  // `n.x > 1` at 32.
  EXPECT_EQ(opt.clauses[0].span(), (Span{0, 32}));

  // Clauses end where their last expression or item ends: parentheses around it are not in it.
  const Query parens =
      parse_statement("MATCH (a) WHERE (a.x) WITH a SKIP (1) SET a.y = (2) RETURN (3)");
  // The `(` after WHERE is at 16 and `a.x` fills 17 to 20, so the clause ends at 20 although the
  // `)` is still to come. The same holds for the whole query, which ends at 61 in a text of 62
  // characters.
  EXPECT_EQ(parens.clauses[0].span(), (Span{0, 20}));
  EXPECT_EQ(parens.clauses[1].span(), (Span{22, 36}));
  EXPECT_EQ(parens.clauses[2].span(), (Span{38, 50}));
  EXPECT_EQ(parens.clauses[3].span(), (Span{52, 61}));
  EXPECT_EQ(parens.span, (Span{0, 61}));

  const Query explain = parse_statement("EXPLAIN VERBOSE RETURN 1;");
  EXPECT_TRUE(explain.explain && explain.explain_verbose && !explain.explain_raw);
  // EXPLAIN VERBOSE is part of the query's span, but the closing `;` at 24 is not.
  EXPECT_EQ(explain.span, (Span{0, 24}));

  // The inner query of CALL { ... } runs from the first token after `{` to the start of `}`.
  const Query call = parse_statement("CALL { RETURN 1 } RETURN 2");
  const auto* sub = call.clauses[0].as<Clause::CallSubquery>();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->span, (Span{0, 17}));
  // The `1` ends at 15 and `}` stands at 16, so the inner query's span takes in the blank between
  // them and its clauses_span does not. The CALL clause itself includes the `}` and ends at 17.
  EXPECT_EQ(sub->query->span, (Span{7, 16}));
  EXPECT_EQ(sub->query->clauses_span, (Span{7, 15}));
}

TEST(Parser, SpansOfPatternsAndItems) {
  //                       0         1         2         3         4
  //                       0123456789012345678901234567890123456789012345
  const Query q = parse_statement("MATCH p = shortestPath((a)<-[r*2]-(b)) SET a.x = 1, a:L");
  const auto& match = *q.clauses[0].as<Clause::Match>();
  const PathPattern& path = match.patterns[0];
  EXPECT_EQ(path.span, (Span{6, 37}));  // the `)` that closes the marker is not included
  EXPECT_EQ(path.shortest, ShortestPathKind::Shortest);
  // The path starts at its variable `p`, but the element starts inside the marker, at the `(` of
  // `(a)`.
  EXPECT_EQ(path.element.span, (Span{23, 37}));
  const RelationshipPattern& rel = path.element.segments[0].relationship;
  // The relationship's span includes its arrow, from `<` at 26 through the last `-` at 33.
  EXPECT_EQ(rel.span, (Span{26, 34}));
  EXPECT_EQ(rel.direction, Direction::Left);
  // A single number after `*` is an exact length, so both bounds are 2.
  EXPECT_EQ(rel.length, (LengthRange{RangeBound::hops(2), RangeBound::hops(2)}));
  const auto& set = *q.clauses[1].as<Clause::Set>();
  const auto& prop = std::get<SetClauseItem::Property>(set.items[0].item);
  EXPECT_EQ(prop.span, (Span{43, 50}));
  EXPECT_EQ(prop.target.span, (Span{43, 46}));
  EXPECT_EQ(prop.target.base->span, (Span{43, 44}));
  EXPECT_EQ(std::get<SetClauseItem::Labels>(set.items[1].item).span, (Span{52, 55}));

  // Parameter bounds are kept by name, without the `$`, as their values are not known while
  // parsing.
  const Query params = parse_statement("MATCH (a)-[*$lo..$hi]->(b) RETURN a");
  EXPECT_EQ(
      params.clauses[0].as<Clause::Match>()->patterns[0].element.segments[0].relationship.length,
      (LengthRange{RangeBound::parameter("lo"), RangeBound::parameter("hi")}));
}

TEST(Parser, LabelTestCopiesTheBaseIntoEveryCall) {
  const Query q = parse_statement("RETURN f(x).k:A:B");
  const Expr& e = *q.clauses[0].as<Clause::Return>()->items[0].expr;
  const auto* both = e.as<Expr::Binary>();
  ASSERT_NE(both, nullptr);
  // `:A:B` turns into two label calls joined by And, each with its own first argument `f(x).k`.
  // That growth is what the wide-base case in HostileInputEndsInADiagnostic relies on.
  EXPECT_EQ(both->op, BinaryOp::And);
  const auto* first = both->lhs->as<Expr::FunctionCall>();
  const auto* second = both->rhs->as<Expr::FunctionCall>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->args[0], second->args[0]);
  EXPECT_EQ(first->args[0]->to_text(), "f(x).k");
  // No function name is written in the text, so the call's name takes the span of the label `A`,
  // at 14. The first call ends there at 15; the And reaches on to the end of `B` at 17.
  EXPECT_EQ(first->name[0].span, (Span{14, 15}));
  EXPECT_EQ(both->lhs->span, (Span{7, 15}));
  EXPECT_EQ(e.span, (Span{7, 17}));
}

TEST(Parser, DepthIsBackToZeroAndEveryTokenConsumed) {
  const std::string text = "MATCH (a) WHERE ((a.x)) > -(1) RETURN [x IN l | -x] AS y";
  // Built by hand instead of through parse_statement, since depth() and pos() have to be read from
  // the parser after it has run.
  Parser parser(tokenize(text), text);
  parser.parse_query();
  EXPECT_EQ(parser.depth(), 0u);
  EXPECT_EQ(parser.pos(), parser.token_count());

  // A failed nested parse gives its levels back too.
  const std::string bad = "RETURN ((((1 +))))";
  Parser failing(tokenize(bad), bad);
  EXPECT_THROW(failing.enter_nesting(), ParseError);
  EXPECT_EQ(failing.depth(), 0u);
}

TEST(Parser, EnterNestingTakesOneLevel) {
  // enter_nesting takes one level itself, so 127 parentheses make 128 levels and just fit, while
  // 128 make 129 and fail.
  for (const size_t n : {127u, 128u}) {
    const std::string text = repeat("(", n) + "1" + repeat(")", n);
    Parser parser(tokenize(text), text);
    if (n == 127) {
      EXPECT_EQ(parser.enter_nesting()->to_text(), "1");
    } else {
      // A plain try block rather than EXPECT_THROW, because the kind and message of the diagnostic
      // are checked too.
      try {
        parser.enter_nesting();
        ADD_FAILURE() << "128 parentheses parsed";
      } catch (const ParseError& e) {
        EXPECT_EQ(e.diagnostic().kind, ParseErrorKind::RecursionLimit);
        EXPECT_EQ(e.diagnostic().message, "expression nesting exceeds the limit of 128");
      }
    }
  }
}

// Hostile sizes end in a diagnostic: none of these may exhaust the stack or run out of memory.
TEST(Parser, HostileInputEndsInADiagnostic) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Text size and tree size are different things: the last case is only about 12 KB, but 1,000
  // labels each repeat a list of 5,001 items, about five million nodes. The long `+1` chain has no
  // nested parentheses, so it is the node budget that stops it.
  const Case cases[] = {
      {"a 10^6-term chain", "RETURN 1" + repeat("+1", 999'999),
       "statement is too large: its syntax tree exceeds 1000000 nodes"},
      {"10^5 nested FOREACH",
       repeat("FOREACH (x IN l | ", 100'000) + "SET x.a = 1" + repeat(")", 100'000),
       "clause nesting exceeds the limit of 64"},
      {"10^5 nested CALL subqueries",
       repeat("CALL { ", 100'000) + "RETURN 1" + repeat(" }", 100'000),
       "clause nesting exceeds the limit of 64"},
      {"10^4 UNION branches", "RETURN 1" + repeat(" UNION RETURN 1", 10'000),
       "statement has more than 1024 UNION branches"},
      {"10^5 nested parentheses", "RETURN " + repeat("(", 100'000) + "1" + repeat(")", 100'000),
       "expression nesting exceeds the limit of 128"},
      {"label tests over a wide base",
       "RETURN [" + repeat("1,", 5'000) + "1]" + repeat(":L", 1'000),
       "statement is too large: its syntax tree exceeds 1000000 nodes"},
  };
  for (const Case& c : cases) {
    const ParseDiagnostic d = failure(c.text);
    // Size, nesting and UNION limits all share the kind RecursionLimit, so only the message tells
    // which limit was hit. The case name is printed because the texts are far too long to show.
    EXPECT_EQ(d.kind, ParseErrorKind::RecursionLimit) << c.name;
    EXPECT_EQ(d.message, c.message) << c.name;
  }
}

TEST(Parser, LimitsAreExactBoundaries) {
  // All three limits apply to every parse below, so the FOREACH and UNION texts must stay small
  // enough not to run into the ten-node budget before the limit they are meant for.
  ParserLimits limits;
  limits.max_clause_nesting = 3;
  limits.max_union_branches = 2;
  limits.max_tree_nodes = 10;
  const std::string foreach3 = repeat("FOREACH (x IN l | ", 3) + "SET x.a = 1" + repeat(")", 3);
  // Three levels are still allowed, and they count as one clause here because the inner FOREACHs
  // belong to the body of the outer one. One more wrapper makes the fourth level, which fails.
  EXPECT_EQ(parse_statement(foreach3, limits).clauses.size(), 1u);
  EXPECT_EQ(failure("FOREACH (y IN l | " + foreach3 + ")", limits).message,
            "clause nesting exceeds the limit of 3");
  // The limit counts the UNIONs and not the first query, so three RETURNs joined by two UNIONs fit
  // a limit of 2.
  EXPECT_EQ(parse_statement("RETURN 1 UNION RETURN 2 UNION RETURN 3", limits).unions.size(), 2u);
  EXPECT_EQ(failure("RETURN 1 UNION RETURN 2 UNION RETURN 3 UNION RETURN 4", limits).message,
            "statement has more than 2 UNION branches");
  // Each UNION of a subquery counts against the same statement-wide budget.
  EXPECT_EQ(
      failure("CALL { RETURN 1 UNION RETURN 2 } RETURN 3 UNION RETURN 4 UNION RETURN 5", limits)
          .message,
      "statement has more than 2 UNION branches");
  // RETURN 1+1+1+1: one clause and seven expression nodes; three more terms pass the budget.
  EXPECT_NO_THROW(parse_statement("RETURN 1+1+1+1+1", limits));
  // Five terms and four operators plus the clause make exactly 10 nodes and pass above. A sixth
  // term brings an operator with it, giving 12.
  EXPECT_EQ(failure("RETURN 1+1+1+1+1+1", limits).message,
            "statement is too large: its syntax tree exceeds 10 nodes");
}

TEST(Parser, LargeButReasonableStatementsParse) {
  // A 10k-item IN list and a 20-way pattern stay far inside the limits.
  std::string in_list = "MATCH (n) WHERE n.id IN [0";
  // The list already starts with 0, so adding 1 to 9,999 makes the 10,000 items expected below.
  for (int i = 1; i < 10'000; ++i) in_list += ", " + std::to_string(i);
  in_list += "] RETURN n";
  const Query q = parse_statement(in_list);
  const auto* in = q.clauses[0].as<Clause::Match>()->where_clause->as<Expr::In>();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->list->as<Expr::List>()->items.size(), 10'000u);

  std::string pattern = "MATCH (n0)";
  for (int i = 1; i <= 20; ++i)
    pattern += "-[:R" + std::to_string(i) + "]->(n" + std::to_string(i) + ")";
  pattern += " RETURN n20";
  // Each segment pairs a relationship with the node after it, so n0 is not counted and 21 nodes
  // give 20 segments.
  EXPECT_EQ(
      parse_statement(pattern).clauses[0].as<Clause::Match>()->patterns[0].element.segments.size(),
      20u);
}

TEST(Parser, CopiesOfParsedTreesAreEqualAndIndependent) {
  // The statement mixes patterns, maps, comprehensions, FOREACH, CASE and reduce, so that the copy
  // has to reproduce many kinds of node and not just a flat clause list.
  const Query q = parse_statement(
      "MATCH (a:A {x: [1, 2.5]})-[:R*..3]->(b) WHERE exists((a)-->()) "
      "WITH a, [x IN b.l WHERE x > 0 | x * 2] AS l FOREACH (i IN l | SET a.v = i) "
      "RETURN CASE WHEN a:B THEN reduce(s = 0, y IN l | s + y) END AS r");
  Query copy = q;
  EXPECT_EQ(copy, q);
  EXPECT_EQ(dump_query(copy), dump_query(q));
  // Changes a node deep inside the copy. If the two trees shared it, q would change along with it
  // and they would still compare equal. The check below also shows that equality takes spans into
  // account.
  copy.clauses[0].as<Clause::Match>()->where_clause->span.start += 1;
  EXPECT_FALSE(copy == q);
}

}  // namespace
}  // namespace zelkra::query::parser
