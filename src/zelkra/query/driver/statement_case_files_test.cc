// Runs the case files of tests/cypher/driver through the statement driver, each file on a fresh
// in-memory namespace whose blocks run in file order: a "statement ok" must succeed, a "query"
// block's rows and an "error" block's text must be the driver's, with the block's parameters.
// Cells are the value's text: strings as written, NULL for null, other values in their debug
// form ([...] for lists).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/json/json_value.h"
#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/query/testing/cypher_case_file.h"
#include "zelkra/query/testing/test_runtime_values.h"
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

exec::RuntimeValue json_to_runtime(const core::JsonValue& json) {
  using exec::RuntimeValue;
  return std::visit(
      [](const auto& v) -> RuntimeValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, core::JsonValue::Null>) {
          return RuntimeValue::null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return RuntimeValue::boolean(v);
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          return RuntimeValue::integer(static_cast<int64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return RuntimeValue::floating(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return RuntimeValue::string(v);
        } else if constexpr (std::is_same_v<T, core::JsonValue::Array>) {
          RuntimeValue::List items;
          for (const core::JsonValue& item : v) items.push_back(json_to_runtime(item));
          return RuntimeValue::list(std::move(items));
        } else {
          RuntimeValue::Map map;
          for (const auto& [key, item] : v) map.insert_or_assign(key, json_to_runtime(item));
          return RuntimeValue::map(std::move(map));
        }
      },
      json.data);
}

// The block's "params" objects, merged in order.
exec::Params case_params(const CypherCase& c) {
  exec::Params params;
  for (const std::string& text : c.params) {
    core::JsonReader reader(text);
    exec::RuntimeValue object = json_to_runtime(reader.read_buffered());
    for (auto& [name, value] : *object.get_if<exec::RuntimeValue::Map>()) {
      params.insert_or_assign(name, std::move(value));
    }
  }
  return params;
}

std::string failure_text(const StatementOutcome& outcome) {
  const auto* failure = std::get_if<StatementFailure>(&outcome);
  return failure ? failure->message : "(succeeded)";
}

void run_block(const CypherCase& c, storage::WriterSession& session) {
  const StatementOutcome outcome = run_statement(c.statement, session, {case_params(c)});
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

// Every file runs under each executor setting: the row executor, the factorised executor, and
// the factorised executor with multiway joins; every block must hold under all three.
TEST(StatementCaseFiles, EveryBlockHolds) {
  const auto root = std::filesystem::path(ZELKRA_SOURCE_DIR) / "tests/cypher/driver";
  const auto files = parser::testing::cypher_case_files(root);
  ASSERT_FALSE(files.empty()) << "no case files under " << root;
  struct Setting {
    const char* name;
    bool factorize;
    bool multiway;
  };
  for (const Setting& setting :
       {Setting{"row executor", false, false}, Setting{"factorised", true, false},
        Setting{"factorised + multiway", true, true}}) {
    SCOPED_TRACE(setting.name);
    if (setting.factorize) {
      ::setenv("ZELKRA_FACTORIZE", "1", 1);
    } else {
      ::unsetenv("ZELKRA_FACTORIZE");
    }
    if (setting.multiway) {
      ::setenv("ZELKRA_WCOJ", "1", 1);
    } else {
      ::unsetenv("ZELKRA_WCOJ");
    }
    for (const auto& file : files) {
      auto session = storage::WriterSession::open(
          storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
      for (const CypherCase& c : parser::testing::read_cypher_case_file(file)) {
        run_block(c, *session);
      }
    }
  }
  ::unsetenv("ZELKRA_FACTORIZE");
  ::unsetenv("ZELKRA_WCOJ");
}

}  // namespace
}  // namespace zelkra::query::driver
