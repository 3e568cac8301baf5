// A seeded fuzzer of whole statements: texts mutated from the case-file queries and generated
// hostile shapes (long operator chains, deep nesting, huge literals, many clauses, values nested
// by reduce(), token soup) run through the statement driver (parse, lower, optimise, execute) on
// a small in-memory namespace. Every statement must end in rows or in one of the system's
// errors; a crash, a sanitizer report or any other exception fails the run.
//
// The run is bounded by time: ZELKRA_QUERY_FUZZ_SECONDS (default 3) and ZELKRA_QUERY_FUZZ_SEED
// (default 1) choose a longer local run or another sequence. A failing statement is printed;
// ZELKRA_QUERY_FUZZ_TRACE=1 prints the start of each statement before it runs, to find the one
// that ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/core/errors/error.h"
#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/query/testing/cypher_case_file.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

// splitmix64: the same statements for a seed on every platform.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

uint64_t fuzz_env(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? fallback : std::strtoull(text, nullptr, 10);
}

std::vector<std::string> corpus_statements() {
  std::vector<std::string> statements;
  const auto root = std::filesystem::path(ZELKRA_SOURCE_DIR) / "tests/cypher";
  for (const auto& file : parser::testing::cypher_case_files(root)) {
    for (const auto& c : parser::testing::read_cypher_case_file(file)) {
      statements.push_back(c.statement);
    }
  }
  return statements;
}

const char* const kTokens[] = {
    "MATCH",    "(n)",      "(m:P)",     "-[r:K]->", "<-[*1..3]-", "WHERE",  "RETURN",   "WITH",
    "AS",       "UNWIND",   "CREATE",    "MERGE",    "SET",        "DELETE", "n.x",      "x",
    "1",        "1.5",      "'s'",       "[",        "]",          "(",      ")",        "{",
    "}",        ",",        ":",         "+",        "-",          "*",      "/",        "%",
    "^",        "=",        "<>",        "<",        "AND",        "OR",     "XOR",      "NOT",
    "IN",       "IS",       "NULL",      "CASE",     "WHEN",       "THEN",   "ELSE",     "END",
    "ORDER BY", "SKIP",     "LIMIT",     "|",        "..",         "$p",     "count(",   "reduce(",
    "exists",   "CALL {",   "FOREACH (", "x IN",     "range(",     "size(",  "DISTINCT", "collect(",
    "UNION",    "OPTIONAL", "DETACH",    "EXPLAIN",  ";",          "`q`",    "-1",       "true",
};

std::string random_token(Random& rng) { return kTokens[rng.below(std::size(kTokens))]; }

// A length drawn mostly near the parser's limits, now and then far beyond them.
size_t hostile_length(Random& rng) {
  switch (rng.below(4)) {
    case 0:
      return 1 + rng.below(200);
    case 1:
      return 1900 + rng.below(200);
    case 2:
      return 1 + rng.below(5000);
    default:
      return 1 + rng.below(120000);
  }
}

std::string repeat(std::string_view part, size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (size_t i = 0; i < n; ++i) out += part;
  return out;
}

std::string long_chain(Random& rng) {
  static const char* const kOps[] = {" + ",   " AND ", " OR ", " * ",           " = ",
                                     " XOR ", " - ",   " IN ", " STARTS WITH ", " < "};
  static const char* const kTerms[] = {"1", "a", "a = 1", "[1]", "'s'", "a.x", "true", "NULL"};
  const std::string op = kOps[rng.below(std::size(kOps))];
  const std::string term = kTerms[rng.below(std::size(kTerms))];
  const size_t n = hostile_length(rng);
  std::string chain = term;
  for (size_t i = 1; i < n; ++i) chain += op + term;
  static const char* const kFrames[] = {
      "RETURN {} AS x",
      "WITH 1 AS a RETURN {} AS x",
      "UNWIND [1, 2] AS a WITH a WHERE {} RETURN a",
      "MATCH (a:P) WHERE {} RETURN a.x ORDER BY a.x",
      "WITH 1 AS a RETURN count(*) AS c, {} AS x ORDER BY x",
      "EXPLAIN MATCH (a:P) WHERE {} RETURN a",
      "MATCH (a:P) RETURN collect({}) AS x ORDER BY x",
      "UNWIND [1] AS a RETURN a ORDER BY {}",
  };
  std::string frame = kFrames[rng.below(std::size(kFrames))];
  return frame.replace(frame.find("{}"), 2, chain);
}

std::string deep_nesting(Random& rng) {
  static const char* const kOpen[] = {"(", "[", "-", "NOT ", "{a: ", "[x IN ", "size(", "2 ^ "};
  static const char* const kClose[] = {")", "]", "", "", "}", " | x]", ")", ""};
  const size_t kind = rng.below(std::size(kOpen));
  const size_t n = rng.below(2) == 0 ? 100 + rng.below(60) : hostile_length(rng);
  std::string inner = kind == 5 ? "[1]" : "1";
  return "RETURN " + repeat(kOpen[kind], n) + inner + repeat(kClose[kind], n) + " AS x";
}

std::string huge_literal(Random& rng) {
  const size_t n = 1 + rng.below(2'000'000);
  switch (rng.below(5)) {
    case 0:
      return "RETURN '" + std::string(n, 'a') + "' AS x";
    case 1:
      return "RETURN " + std::string(n % 5000 + 1, '9') + " AS x";
    case 2:
      return "RETURN " + std::string(n % 100000 + 1, 'v') + " AS x";
    case 3:
      return "RETURN [" + repeat("1,", n % 200000) + "1] AS x";
    default:
      return "RETURN 1." + std::string(n % 5000 + 1, '0') + "1e" + std::to_string(n) + " AS x";
  }
}

std::string many_clauses(Random& rng) {
  static const char* const kClauses[] = {"WITH a ",          "WITH a AS a ",
                                         "UNWIND [a] AS a ", "WITH collect(a) AS a ",
                                         "MATCH (n) ",       "CALL { WITH a RETURN a AS b } "};
  const std::string clause = kClauses[rng.below(std::size(kClauses))];
  return "WITH 1 AS a " + repeat(clause, hostile_length(rng)) + "RETURN a";
}

std::string nested_values(Random& rng) {
  // Each wraps the accumulator once: forms that copy it twice per step grow exponentially in
  // size, a memory bound that this test leaves to the query limits.
  static const char* const kWraps[] = {"[acc]",       "{a: acc}",      "[x IN [1] | acc]",
                                       "[acc][0..1]", "[1, acc, 'a']", "{a: [acc]}"};
  const std::string wrap = kWraps[rng.below(std::size(kWraps))];
  const size_t n = rng.below(2) == 0 ? 400 + rng.below(200) : hostile_length(rng) % 20000;
  std::string q =
      "RETURN reduce(acc = [], x IN range(1, " + std::to_string(n) + ") | " + wrap + ") AS v";
  if (rng.below(3) == 0) q = "WITH " + q.substr(7) + " RETURN v = v AS same, size(v) AS n";
  if (rng.below(4) == 0) q += " ORDER BY v";
  return q;
}

std::string token_soup(Random& rng) {
  std::string out;
  const size_t n = 1 + rng.below(rng.below(8) == 0 ? 3000 : 40);
  for (size_t i = 0; i < n; ++i) out += random_token(rng) + " ";
  return out;
}

std::string mutated(const std::vector<std::string>& corpus, Random& rng) {
  std::string text = corpus[rng.below(corpus.size())];
  const size_t edits = 1 + rng.below(6);
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = rng.below(text.size() + 1);
    switch (rng.below(6)) {
      case 0:  // delete a range
        text.erase(at, rng.below(12));
        break;
      case 1:  // insert a token
        text.insert(at, " " + random_token(rng) + " ");
        break;
      case 2: {  // duplicate a range many times
        const std::string part = text.substr(at, 1 + rng.below(16));
        text.insert(at, repeat(part, rng.below(2) == 0 ? 1 + rng.below(8) : hostile_length(rng)));
        break;
      }
      case 3:  // a random byte
        text.insert(at, 1, static_cast<char>(rng.below(256)));
        break;
      case 4:  // splice another statement in
        text.insert(at, corpus[rng.below(corpus.size())]);
        break;
      default:  // flip a byte
        if (!text.empty()) text[at % text.size()] = static_cast<char>(rng.below(128));
        break;
    }
  }
  return text;
}

std::string next_statement(const std::vector<std::string>& corpus, Random& rng) {
  switch (rng.below(10)) {
    case 0:
      return long_chain(rng);
    case 1:
      return deep_nesting(rng);
    case 2:
      return huge_literal(rng);
    case 3:
      return many_clauses(rng);
    case 4:
      return nested_values(rng);
    case 5:
      return token_soup(rng);
    default:
      return mutated(corpus, rng);
  }
}

std::unique_ptr<storage::WriterSession> fuzz_namespace() {
  auto session = storage::WriterSession::open(
      storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
  const StatementOutcome made = run_statement(
      "CREATE (a:P {x: 1, name: 'a'})-[:K {w: 2}]->(b:P {x: 2, name: 'b'}), (b)-[:K]->(:Q {x: 3})",
      *session);
  EXPECT_TRUE(std::holds_alternative<StatementRows>(made));
  return session;
}

TEST(StatementFuzz, EveryStatementGivesRowsOrAnError) {
  const std::vector<std::string> corpus = corpus_statements();
  ASSERT_FALSE(corpus.empty());
  const auto budget = std::chrono::seconds(fuzz_env("ZELKRA_QUERY_FUZZ_SECONDS", 3));
  Random rng{fuzz_env("ZELKRA_QUERY_FUZZ_SEED", 1)};
  const auto start = std::chrono::steady_clock::now();
  auto session = fuzz_namespace();
  const bool trace = fuzz_env("ZELKRA_QUERY_FUZZ_TRACE", 0) != 0;
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() - start < budget) {
    // A fresh namespace now and then, so that mutated writes cannot grow it without end.
    if (++runs % 200 == 0) session = fuzz_namespace();
    const std::string text = next_statement(corpus, rng);
    if (trace)
      std::fprintf(stderr, "#%llu %.300s\n", static_cast<unsigned long long>(runs), text.c_str());
    storage::QueryLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    limits.row_cap = 100'000;
    StatementContext context;
    context.limits = &limits;
    try {
      (void)run_statement(text, *session, context);
    } catch (const Error&) {
      // One of the system's errors, thrown instead of returned: still an orderly end.
    } catch (const std::exception& e) {
      FAIL() << "statement #" << runs << " threw " << e.what() << ":\n" << text.substr(0, 2000);
    }
  }
}

}  // namespace
}  // namespace zelkra::query::driver
