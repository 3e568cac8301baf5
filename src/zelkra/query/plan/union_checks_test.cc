/*
 * Runs both checks over small clause lists put together by the helpers below, without a parser.
 * The clauses carry only what the checks read, so a MATCH or CREATE can stay empty. Each table row
 * names its case, and that name is printed when the row fails.
 */
#include "zelkra/query/plan/union_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/testing/test_expr_builders.h"

namespace zelkra::query::plan {
namespace {

using namespace parser::testing;  // NOLINT
using parser::Clause;
using parser::ClauseList;
using parser::Query;

Clause match() { return {Clause::Match{}}; }
Clause create() { return {Clause::Create{}}; }
// An item without an alias leaves the field unset, so its column name has to come from the
// expression's text. Passing {} builds a RETURN with no items, which still counts as exposing
// rows. The items are taken by value because their expressions are moved out.
Clause ret(std::vector<std::pair<parser::ExprBox, std::optional<std::string>>> items) {
  Clause::Return r;
  for (auto& [e, alias] : items) {
    parser::ProjectionItem item{std::move(e), {}, {}};
    if (alias) item.alias = id(*alias);
    r.items.push_back(std::move(item));
  }
  return {std::move(r)};
}
// The procedure is the same in each case; the checks depend only on the clause kind and on the
// yield items.
Clause procedure(std::vector<std::pair<std::string, std::optional<std::string>>> yields) {
  Clause::CallProcedure c{"db", "labels"};
  for (auto& [name, alias] : yields) {
    parser::YieldItem y{id(name), {}, {}};
    if (alias) y.alias = id(*alias);
    c.yield_items.push_back(std::move(y));
  }
  return {std::move(c)};
}
// first becomes the subquery's own clause list and branches its UNION parts. The false set on each
// part plays no role in these checks, which read only its clauses.
Clause subquery(ClauseList first, std::vector<ClauseList> branches = {}) {
  Query q;
  q.clauses = std::move(first);
  for (ClauseList& b : branches) q.unions.push_back({false, std::move(b)});
  return {Clause::CallSubquery{parser::TreeBox<Query>(std::move(q))}};
}
ClauseList list_of(std::vector<Clause> clauses) { return clauses; }

TEST(UnionChecks, ExposesRows) {
  struct Case {
    const char* name;
    ClauseList clauses;
    bool exposes;
  };
  // Position decides: a RETURN followed by CREATE exposes nothing. For subqueries a single branch
  // ending in CREATE is enough to turn the answer to false, even when the first list and another
  // branch return rows. The nested cases put the deciding clause two subqueries down, so the walk
  // has to go past the first level.
  const Case cases[] = {
      {"empty", {}, false},
      {"MATCH CREATE", list_of({match(), create()}), false},
      {"MATCH RETURN", list_of({match(), ret({})}), true},
      {"procedure CALL without YIELD", list_of({procedure({})}), true},
      {"RETURN before CREATE", list_of({ret({}), create()}), false},
      {"subquery ending in RETURN", list_of({match(), subquery(list_of({match(), ret({})}))}),
       true},
      {"subquery ending in CREATE", list_of({match(), subquery(list_of({create()}))}), false},
      {"subquery branches all return",
       list_of({subquery(list_of({ret({})}), {list_of({procedure({})}), list_of({ret({})})})}),
       true},
      {"subquery with a write-only branch",
       list_of({subquery(list_of({ret({})}), {list_of({ret({})}), list_of({create()})})}), false},
      {"nested subqueries", list_of({subquery(list_of({subquery(list_of({match(), ret({})}))}))}),
       true},
      {"nested write-only", list_of({subquery(list_of({subquery(list_of({create()}))}))}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(exposes_rows(c.clauses), c.exposes) << c.name;
}

TEST(UnionChecks, ReturnedColumns) {
  using Columns = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    ClauseList clauses;
    Columns columns;
  };
  // An alias wins over the text, so count(*) AS c gives c, while n.name without one gives its own
  // text. In the YIELD case label is renamed to l and count keeps its name.
  const Case cases[] = {
      {"aliases and expression texts",
       list_of({match(), ret({{prop(var("n"), "name"), {}},
                              {call({"count"}, {box(parser::Expr::CountStar{}, {})}), "c"}})}),
       std::vector<std::string>{"n.name", "c"}},
      {"RETURN without items", list_of({ret({})}), std::vector<std::string>{}},
      {"YIELD names and aliases", list_of({procedure({{"label", "l"}, {"count", {}}})}),
       std::vector<std::string>{"l", "count"}},
      {"CALL without YIELD", list_of({procedure({})}), std::nullopt},
      {"write-only", list_of({match(), create()}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  // Comparing optionals keeps no list apart from an empty one, which is the difference between
  // CALL without YIELD and RETURN without items.
  for (const Case& c : cases) EXPECT_EQ(returned_columns(c.clauses), c.columns) << c.name;
}

}  // namespace
}  // namespace zelkra::query::plan
