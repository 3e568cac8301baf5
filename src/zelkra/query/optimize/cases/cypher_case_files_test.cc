// The driver of the Cypher case files: runs every block of tests/cypher/**/*.test but those of
// tests/cypher/driver, which run through the statement driver (query/driver). Until the
// statements can run, it checks what the parser, the lowering and the optimiser decide: a
// "parse" block's dump, an "error" block whose text is a parse or lowering error, the rows of an
// EXPLAIN "query" block in every mode (RAW, VERBOSE, route lines), planned against the block's
// manifest fixture or else the statistics of the file's last "stats" block (or empty ones), and
// that every other statement (setup, query, an error expected at run time) parses. Other expected
// rows and run-time errors wait for execution.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "zelkra/catalog/manifest.h"
#include "zelkra/query/explain/explain.h"
#include "zelkra/query/explain/route_tables.h"
#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/cases/case_planner_stats.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/parser/query_dump.h"
#include "zelkra/query/testing/cypher_case_file.h"

namespace zelkra::query::parser {
namespace {

using testing::CypherCase;

std::filesystem::path case_root() {
  return std::filesystem::path(ZELKRA_SOURCE_DIR) / "tests/cypher";
}

// The dump of a statement that parses, or its error text and, on a second line, its hint.
std::string parse_outcome(const std::string& text) {
  try {
    return dump_query(parse_statement(text));
  } catch (const ParseError& e) {
    std::string out = e.what();
    if (e.diagnostic().hint) out += "\nhint: " + *e.diagnostic().hint;
    return out + "\n";
  }
}

// What the driver reports for a statement that parses: the lowering error, or nothing.
std::string lower_outcome(const std::string& text) {
  try {
    lower::lower_query(parse_statement(text), true);
    return "";
  } catch (const plan::LowerError& e) {
    return std::string("Cypher lower error: ") + e.what() + "\n";
  }
}

std::string lines_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The planner statistics and tables an EXPLAIN is planned against: those of the block's manifest
// fixture, else the statistics of the file's last "stats" block (with its environment switches)
// over a namespace with nothing flushed.
struct ExplainFixture {
  catalog::Manifest manifest;
  optimize::PlannerStats stats;
  std::vector<std::pair<std::string, std::string>> env;
};

ExplainFixture explain_fixture(const std::optional<std::filesystem::path>& path,
                               const std::string& stats_text) {
  ExplainFixture fixture;
  if (!path) {
    optimize::testing::CasePlannerSetup setup =
        optimize::testing::read_case_planner_stats(stats_text);
    fixture.stats = std::move(setup.stats);
    fixture.env = std::move(setup.env);
    return fixture;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path->string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  fixture.manifest = catalog::read_manifest(bytes.str());
  fixture.stats = optimize::build_planner_stats(fixture.manifest);
  return fixture;
}

// The rows of an EXPLAIN [RAW] [VERBOSE] query, planned as the driver plans every query, or the
// one line "explain error: ..." when lowering fails.
std::string explain_rows(const Query& query, const ExplainFixture& fixture) {
  const optimize::testing::ScopedCaseEnv env(fixture.env);
  std::optional<plan::LogicalPlan> optimized;
  try {
    optimized = optimize::optimize_plan(lower::lower_query(query, true), fixture.stats);
  } catch (const plan::LowerError& e) {
    return std::string("explain error: ") + e.what() + "\n";
  }
  return lines_text(query::explain::explain(
      query, *optimized, query::explain::route_tables(fixture.manifest), fixture.stats));
}

void expect_parses(const std::string& statement, const std::string& where) {
  const std::string outcome = parse_outcome(statement);
  EXPECT_NE(outcome.rfind("Cypher parse error", 0), 0u) << where << ": statement does not parse:\n"
                                                        << statement << "\n"
                                                        << outcome;
}

void run_case(const CypherCase& c) {
  for (const std::string& param : c.params) {
    EXPECT_TRUE(param.size() >= 2 && param.front() == '{' && param.back() == '}')
        << c.where() << ": params must be one JSON object";
  }
  switch (c.kind) {
    case CypherCase::Kind::Statement:
      expect_parses(c.statement, c.where());
      break;
    case CypherCase::Kind::Stats:
      EXPECT_NO_THROW(optimize::testing::read_case_planner_stats(c.statement)) << c.where();
      break;
    case CypherCase::Kind::Query: {
      expect_parses(c.statement, c.where());
      if (c.rowsort || parse_outcome(c.statement).rfind("Cypher parse error", 0) == 0) break;
      const Query query = parse_statement(c.statement);
      if (query.explain) {
        EXPECT_EQ(explain_rows(query, explain_fixture(c.manifest, c.stats)), lines_text(c.expected))
            << c.where() << ":\n"
            << c.statement;
      }
      break;
    }
    case CypherCase::Kind::Parse:
      EXPECT_EQ(parse_outcome(c.statement), lines_text(c.expected)) << c.where() << ":\n"
                                                                    << c.statement;
      break;
    case CypherCase::Kind::Error:
      if (c.expected.front().rfind("Cypher parse error", 0) == 0) {
        EXPECT_EQ(parse_outcome(c.statement), lines_text(c.expected)) << c.where() << ":\n"
                                                                      << c.statement;
      } else if (c.expected.front().rfind("Cypher lower error", 0) == 0) {
        expect_parses(c.statement, c.where());
        EXPECT_EQ(lower_outcome(c.statement), lines_text(c.expected)) << c.where() << ":\n"
                                                                      << c.statement;
      } else {
        expect_parses(c.statement, c.where());  // an error of a later stage
      }
      break;
  }
}

TEST(CypherCaseFiles, EveryBlockHolds) {
  const auto files = testing::cypher_case_files(case_root());
  ASSERT_FALSE(files.empty()) << "no case files under " << case_root();
  size_t blocks = 0;
  for (const auto& file : files) {
    // The statement driver's own files (query/driver) run statements as a call does.
    if (file.parent_path().filename() == "driver") continue;
    for (const CypherCase& c : testing::read_cypher_case_file(file)) {
      run_case(c);
      ++blocks;
    }
  }
  EXPECT_GT(blocks, 0u);
}

TEST(CypherCaseFiles, ReaderRefusesMalformedBlocks) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zelkra_case_reader";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"querry\nRETURN 1\n", "unknown directive \"querry\""},
      {"parse\nRETURN 1\n", "block needs \"----\" and an expected section"},
      {"statement ok\nRETURN 1\n----\n1\n", "\"statement ok\" takes no expected section"},
      {"error\n----\nx\n", "block has no statement"},
      {"query\nmanifest a.json\nmanifest b.json\nRETURN 1\n",
       "a block takes one \"manifest\" line"},
  };
  for (const Case& c : cases) {
    const auto path = dir / "bad.test";
    std::ofstream(path) << c.text;
    try {
      testing::read_cypher_case_file(path);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + ":1: " + c.message);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(CypherCaseFiles, SetupStatementsAndParamsReachLaterBlocks) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zelkra_case_setup";
  std::filesystem::create_directories(dir);
  const auto path = dir / "setup.test";
  std::ofstream(path)
      << "# comment\nstatement ok\nCREATE (:P)\n\nquery rowsort\nparams {\"x\": 1}\n"
         "manifest fixtures/m.json\nMATCH (p:P)\nRETURN $x\n----\n1 | a\n";
  const auto cases = testing::read_cypher_case_file(path);
  ASSERT_EQ(cases.size(), 2u);
  EXPECT_EQ(cases[1].setup, std::vector<std::string>{"CREATE (:P)"});
  EXPECT_EQ(cases[1].params, std::vector<std::string>{"{\"x\": 1}"});
  EXPECT_EQ(cases[1].manifest, dir / "fixtures/m.json");
  EXPECT_EQ(cases[1].statement, "MATCH (p:P)\nRETURN $x");
  EXPECT_EQ(cases[1].expected, std::vector<std::string>{"1 | a"});
  EXPECT_TRUE(cases[1].rowsort);
  EXPECT_EQ(cases[1].line, 5);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelkra::query::parser
