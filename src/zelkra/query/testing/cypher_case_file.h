// The reader of Cypher case files (tests/cypher/**/*.test), the data form of every Cypher
// behaviour test. tests/cypher/format.test shows the format with comments; in short, a file is a
// list of blocks separated by blank lines, each opened by a directive line:
//
//   statement ok         a setup statement that must succeed; it runs, in file order, before
//                        the blocks after it
//   parse                a statement, "----", then its canonical dump (query_dump.h)
//   query [rowsort]      a statement, "----", then the expected rows, one per line with the
//                        cells separated by " | " (rowsort: compare as sorted lines)
//   error                a statement, "----", then the exact error text; a following line
//                        "hint: ..." is the diagnostic's hint
//   stats                planner statistics for the blocks after it (until the next "stats"),
//                        one fact per line; the driver reads them (case_planner_stats.h)
//
// After the directive, lines "params {json object}" give the statement's parameters and one line
// "manifest {path}" names a manifest fixture (JSON, relative to the case file's folder) whose
// planner statistics and tables an EXPLAIN is planned against. The statement runs until "----" (or
// the end of the block) and may span lines; lines starting with
// "#" are comments everywhere outside the expected section.
//
// Test-only: the case-file drivers include it; no library code does.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkra::query::parser::testing {

struct CypherCase {
  enum class Kind { Statement, Parse, Query, Error, Stats };
  Kind kind = Kind::Statement;
  std::string file;
  int line = 0;                                   // of the directive
  std::vector<std::string> params;                // the JSON objects of "params" lines, as written
  std::optional<std::filesystem::path> manifest;  // the fixture of a "manifest" line
  std::string statement;                          // lines joined with "\n"
  std::vector<std::string> expected;              // the lines after "----"
  bool rowsort = false;
  std::vector<std::string> setup;  // the "statement ok" texts before this block
  std::string stats;               // the lines of the last "stats" block before this one

  std::string where() const { return file + ":" + std::to_string(line); }
};

// Reads one case file; throws std::runtime_error naming the file and line of a malformed block.
inline std::vector<CypherCase> read_cypher_case_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  const std::string file = path.string();
  const auto bad = [&](size_t i, const std::string& what) {
    return std::runtime_error(file + ":" + std::to_string(i + 1) + ": " + what);
  };

  std::vector<CypherCase> cases;
  std::vector<std::string> setup;
  std::string stats;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& head = lines[i];
    if (head.empty() || head[0] == '#') {
      ++i;
      continue;
    }
    CypherCase c;
    c.file = file;
    c.line = static_cast<int>(i + 1);
    c.setup = setup;
    c.stats = stats;
    if (head == "statement ok") {
      c.kind = CypherCase::Kind::Statement;
    } else if (head == "parse") {
      c.kind = CypherCase::Kind::Parse;
    } else if (head == "query" || head == "query rowsort") {
      c.kind = CypherCase::Kind::Query;
      c.rowsort = head == "query rowsort";
    } else if (head == "error") {
      c.kind = CypherCase::Kind::Error;
    } else if (head == "stats") {
      c.kind = CypherCase::Kind::Stats;
    } else {
      throw bad(i, "unknown directive \"" + head + "\"");
    }
    ++i;
    for (; i < lines.size(); ++i) {
      if (lines[i].rfind("params ", 0) == 0) {
        c.params.push_back(lines[i].substr(7));
      } else if (lines[i].rfind("manifest ", 0) == 0) {
        if (c.manifest) {
          throw bad(static_cast<size_t>(c.line - 1), "a block takes one \"manifest\" line");
        }
        c.manifest = path.parent_path() / lines[i].substr(9);
      } else {
        break;
      }
    }
    bool separator = false;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
      if (lines[i] == "----") {
        separator = true;
        ++i;
        break;
      }
      if (lines[i][0] == '#') continue;
      if (!c.statement.empty()) c.statement += "\n";
      c.statement += lines[i];
    }
    if (separator) {
      for (; i < lines.size() && !lines[i].empty(); ++i) c.expected.push_back(lines[i]);
    }
    if (c.statement.empty()) throw bad(static_cast<size_t>(c.line - 1), "block has no statement");
    if (c.kind == CypherCase::Kind::Statement && separator) {
      throw bad(static_cast<size_t>(c.line - 1), "\"statement ok\" takes no expected section");
    }
    if (c.kind == CypherCase::Kind::Stats && separator) {
      throw bad(static_cast<size_t>(c.line - 1), "\"stats\" takes no expected section");
    }
    if (c.kind == CypherCase::Kind::Stats) stats = c.statement;
    if (c.kind != CypherCase::Kind::Statement && c.kind != CypherCase::Kind::Query &&
        c.kind != CypherCase::Kind::Stats && c.expected.empty()) {
      throw bad(static_cast<size_t>(c.line - 1), "block needs \"----\" and an expected section");
    }
    if (c.kind == CypherCase::Kind::Statement) setup.push_back(c.statement);
    cases.push_back(std::move(c));
  }
  return cases;
}

// Every *.test file below `root`, in path order.
inline std::vector<std::filesystem::path> cypher_case_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().extension() == ".test") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace zelkra::query::parser::testing
