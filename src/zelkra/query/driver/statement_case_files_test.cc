// Runs the case files of tests/cypher/driver through the statement driver, each file on a fresh
// in-memory namespace whose blocks run in file order: a "statement ok" must succeed, a "query"
// block's rows and an "error" block's text must be the driver's. Cells are the value's text:
// strings as written, NULL for null, other values in their debug form ([...] for lists).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/query/exec/test_runtime_values.h"
#include "zelkra/query/parser/cypher_case_file.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using parser::testing::CypherCase;

std::string cell_text(const exec::RuntimeValue& value) {
  if (value.is_null()) return "NULL";
  if (const auto* text = value.get_if<std::string>()) return *text;
  std::string out;
  exec::testing::describe_into(out, value);
  return out;
}

// The rows as case-file lines, cells in the order of the result's columns.
std::vector<std::string> row_lines(const StatementRows& result, bool rowsort) {
  std::vector<std::string> lines;
  for (const exec::Row& row : result.rows) {
    std::string line;
    for (const std::string& column : result.columns) {
      if (!line.empty()) line += " | ";
      const auto cell = row.find(column);
      line += cell == row.end() ? "NULL" : cell_text(cell->second);
    }
    lines.push_back(std::move(line));
  }
  if (rowsort) std::sort(lines.begin(), lines.end());
  return lines;
}

std::string failure_text(const StatementOutcome& outcome) {
  const auto* failure = std::get_if<StatementFailure>(&outcome);
  return failure ? failure->message : "(succeeded)";
}

void run_block(const CypherCase& c, storage::WriterSession& session) {
  const StatementOutcome outcome = run_statement(c.statement, session);
  const auto* rows = std::get_if<StatementRows>(&outcome);
  switch (c.kind) {
    case CypherCase::Kind::Statement:
      EXPECT_NE(rows, nullptr) << c.where() << ": " << failure_text(outcome);
      break;
    case CypherCase::Kind::Query: {
      ASSERT_NE(rows, nullptr) << c.where() << ": " << failure_text(outcome);
      std::vector<std::string> expected = c.expected;
      if (c.rowsort) std::sort(expected.begin(), expected.end());
      EXPECT_EQ(row_lines(*rows, c.rowsort), expected) << c.where() << ":\n" << c.statement;
      break;
    }
    case CypherCase::Kind::Error:
      EXPECT_EQ(std::vector<std::string>{failure_text(outcome)}, c.expected) << c.where() << ":\n"
                                                                             << c.statement;
      break;
    case CypherCase::Kind::Parse:
    case CypherCase::Kind::Stats:
      ADD_FAILURE() << c.where() << ": the statement driver's case files hold no such block";
      break;
  }
}

TEST(StatementCaseFiles, EveryBlockHolds) {
  const auto root = std::filesystem::path(ZELKRA_SOURCE_DIR) / "tests/cypher/driver";
  const auto files = parser::testing::cypher_case_files(root);
  ASSERT_FALSE(files.empty()) << "no case files under " << root;
  for (const auto& file : files) {
    auto session = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    for (const CypherCase& c : parser::testing::read_cypher_case_file(file)) run_block(c, *session);
  }
}

}  // namespace
}  // namespace zelkra::query::driver
