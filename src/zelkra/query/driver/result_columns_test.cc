#include "zelkra/query/driver/result_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/parser/parser.h"

namespace zelkra::query::driver {
namespace {

exec::Row row_of(const std::vector<std::string>& names) {
  exec::Row row;
  for (const std::string& name : names) row.insert_or_assign(name, exec::RuntimeValue::integer(1));
  return row;
}

TEST(ResultColumns, CandidateOrFirstRowNames) {
  struct Case {
    const char* query;
    std::vector<std::vector<std::string>> rows;  // the names each row binds
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"RETURN 1 AS b, 2 AS a", {{"a", "b"}}, {"b", "a"}},
      {"RETURN 1 AS b, 2 AS a", {}, {"b", "a"}},
      // Repeated names: the candidate as written, whatever the rows hold.
      {"RETURN 1 AS x, 2 AS x", {{"x"}}, {"x", "x"}},
      // A first row that disagrees with the candidate gives its own names.
      {"RETURN 1 AS b, 2 AS a", {{"a", "b", "c"}}, {"a", "b", "c"}},
      {"RETURN 1 AS b, 2 AS a", {{"a", "c"}}, {"a", "c"}},
      // Filter, TopN, Distinct and Union pass the projection's columns through.
      {"UNWIND [1] AS y RETURN DISTINCT y AS z, y ORDER BY z LIMIT 1", {{"y", "z"}}, {"z", "y"}},
      {"RETURN 2 AS b, 1 AS a UNION RETURN 4 AS b, 3 AS a", {{"a", "b"}}, {"b", "a"}},
      // A procedure call: its yielded names, or without YIELD the procedure's columns in their
      // order, also without rows.
      {"CALL db.labels() YIELD label AS l", {}, {"l"}},
      {"CALL db.schema.visualization()", {}, {"nodes", "relationships"}},
      {"CALL algo.degree()",
       {{"degree", "in_degree", "node_id", "out_degree"}},
       {"node_id", "in_degree", "out_degree", "degree"}},
      // No projection: the first row's names, none without rows.
      {"CREATE (n:P)", {{"n"}}, {"n"}},
      {"CREATE (n:P)", {}, {}},
  };
  for (const Case& c : cases) {
    const plan::LogicalPlan plan = lower::lower_query(parser::parse_statement(c.query), true);
    std::vector<exec::Row> rows;
    for (const auto& names : c.rows) rows.push_back(row_of(names));
    EXPECT_EQ(result_columns(plan, rows), c.columns) << c.query;
  }
}

}  // namespace
}  // namespace zelkra::query::driver
