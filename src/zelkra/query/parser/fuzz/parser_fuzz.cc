// Fuzz driver for the Cypher parser: a deterministic, seeded mutation loop over a corpus of
// statements (every clause, expression and pattern form, the schema commands, deep nesting).
// Every input must either parse or fail with one diagnostic, and then:
//   - a diagnostic's span lies within the text, its message is UTF-8 and not empty;
//   - a parsed statement's dump is deterministic, and a copy of its tree equals it;
//   - every clause's span lies within the text;
//   - hostile sizes (deep nesting, long chains) end in a diagnostic, never a crash.
// A violation prints the input (hex) and exits with status 1.
//
// Usage: zelkra_parser_fuzz [--iterations N] [--seed S]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/text/utf8_text.h"
#include "zelkra/query/parser/fuzz/fuzz_driver.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/parser/query_dump.h"

namespace zelkra::query::parser {
namespace {

// Each entry must parse as it stands, because run tries them all before it mutates anything.
// Adjacent literals with no comma between them join into one statement, as the list comprehension
// does with its reduce part, so a dropped comma would merge two entries without a compile error.
const char* const kCorpus[] = {
    "MATCH (n:Person {name: 'Ann'})-[r:KNOWS*1..3]->(m) WHERE m.age >= 18 RETURN n, count(*)",
    "OPTIONAL MATCH (a)<-[:T|:U]-(b:A|B) WITH a, b ORDER BY a.x DESC SKIP 1 LIMIT 2 RETURN *",
    "UNWIND [1, 2.5, 'x', null, true] AS x RETURN x ^ 2 ^ 3 % 3, -x, NOT x IS NULL",
    "MERGE (n:A {id: $id}) ON CREATE SET n += $props ON MATCH SET n.seen = true, n:A:B",
    "RETURN [x IN range(0, 10) WHERE x % 2 = 0 | x * x], any(y IN l WHERE y > 1), "
    "reduce(s = 0, x IN l | s + x), [(a)-->(b) WHERE b.x | b.y]",
    "CALL db.index.vector.queryNodes('i', 3, $v) YIELD node AS n, score RETURN n",
    "MATCH p = shortestPath((a)-[*..5]-(b)), q = allShortestPaths((a)--(b)) RETURN p",
    "FOREACH (x IN [1,2] | CREATE ({v: x}) FOREACH (y IN [x] | SET y.a = 1)) DETACH DELETE n",
    "REMOVE n.age, n:Temp:Old",
    "RETURN CASE x WHEN 1 THEN 'one' ELSE 'other' END, CASE WHEN a THEN b END, l[1..], l[..2]",
    "RETURN a XOR b AND NOT c OR d IS NOT NULL, e IN [f], g STARTS WITH 'x', h =~ 'r.*'",
    "MATCH (a) WHERE (a)-[:R]->(:B) AND exists((a)-->()) AND EXISTS { MATCH (a)-->(c) "
    "WHERE c.x > 1 } RETURN a:Person:Admin",
    "CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m } RETURN 1 UNION RETURN 2",
    "EXPLAIN RAW VERBOSE MATCH (n) RETURN n;;",
    "SHOW INDEXES",
    "SHOW CONSTRAINTS",
    "DROP INDEX idx IF EXISTS",
    "DROP VECTOR INDEX v",
    "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(embedding) METRIC cosine DIMENSION 384 "
    "WITH {r: 16, l_build: 100, alpha: 1.2, quantization: int8}",
    "CREATE VECTOR INDEX v FOR (n:Doc) ON (n.e) OPTIONS {indexConfig: {`vector.dimensions`: "
    "1536, `vector.similarity_function`: 'cosine'}}",
    "CREATE FULLTEXT INDEX t FOR (n:Note) ON EACH [n.title, n.body]",
    "CREATE FULLTEXT INDEX t ON :Note(title, body)",
    "CREATE CONSTRAINT c IF NOT EXISTS FOR (p:Person) REQUIRE (p.a, p.b) IS UNIQUE",
    "CREATE CONSTRAINT ON (p:Person) ASSERT p.a IS UNIQUE",
    "CREATE INDEX i ON :L(a, b)",
    "CREATE INDEX FOR (n:L) ON (n.a)",
    "RETURN ((((((((((1)))))))))) + [[[[[[[[1]]]]]]]] + {a: {b: {c: {d: 1}}}}",
    "RETURN - - - - - - - - 1, NOT NOT NOT NOT a, 2^2^2^2^2^2^2^2",
    "RETURN f(DISTINCT *), count(*), {}, [], $p.x, n.`end`, m['k'][0][1..2]",
};

// Pieces that mutate inserts whole, so keywords and operators turn up far more often than single
// random bytes would form them. Several open a bracket or a construct without closing it, which
// leads the parser into its error paths and into nesting.
const char* const kFragments[] = {
    "(",
    ")",
    "[",
    "]",
    "{",
    "}",
    ",",
    ":",
    "|",
    ".",
    "..",
    "*",
    "-",
    "->",
    "<-",
    "=",
    "+=",
    "$p",
    "1",
    "4294967296",
    "'s'",
    "n",
    "`q`",
    "MATCH ",
    " RETURN ",
    " WHERE ",
    " UNION ",
    " ALL ",
    "CALL {",
    "FOREACH (x IN l | ",
    " AS ",
    " NOT ",
    " IS NULL",
    "CASE ",
    " WHEN ",
    " THEN ",
    " END",
    "exists",
    "shortestPath(",
    " ON ",
    " SET ",
    "DELETE ",
    ";",
    " OPTIONS ",
    " WITH ",
    "DIMENSION 0",
    "METRIC ",
    "IF ",
    "EXISTS",
    "INDEX ",
    "VECTOR ",
    "reduce(",
    "all(",
    "((((((((((((((((",
    "[[[[[[[[[[[[[[[[",
    "^2^2^2^2^2^2^2^2",
    "- - - - - - - -",
};

using fuzz::Random;

// Limit in bytes on what mutate returns. The text may grow past it between rounds and is cut only
// at the end.
constexpr size_t kMaxInput = 4096;

// Applies one to three random edits, each to the result of the one before. The outcome depends
// only on the text and on the sequence of draws from rng, so adding, removing or reordering a draw
// changes every later input of a given seed.
std::string mutate(std::string text, Random& rng) {
  const size_t rounds = 1 + rng.below(3);
  for (size_t r = 0; r < rounds; ++r) {
    // The position may equal the size, which makes an insertion an append and an erase or substr a
    // valid call on an empty tail.
    const size_t at = rng.below(text.size() + 1);
    switch (rng.below(6)) {
      case 0: {
        const char* f = kFragments[rng.below(std::size(kFragments))];
        text.insert(at, f);
        break;
      }
      case 1:
        // Any byte value can appear here, including NUL and bytes that are not UTF-8, so the
        // lexer's malformed input paths are reached too.
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at),
                    static_cast<char>(rng.below(256)));
        break;
      case 2:
        text.erase(at, rng.below(12) + 1);
        break;
      case 3: {  // repeat a range many times: deep nesting and long chains
        const size_t len = rng.below(8) + 1;
        const std::string piece = text.substr(at, len);
        // A piece has at most 8 bytes and is repeated at most 200 times, so one round adds up to
        // 1600 bytes. At the end of the text the piece is empty and nothing is inserted.
        const size_t times = 1 + rng.below(200);
        std::string repeated;
        for (size_t i = 0; i < times && repeated.size() < kMaxInput; ++i) repeated += piece;
        text.insert(at, repeated);
        break;
      }
      case 4: {
        const size_t len = rng.below(24) + 1;
        text.insert(at, text.substr(at, len));
        break;
      }
      default: {
        const std::string other = kCorpus[rng.below(std::size(kCorpus))];
        const size_t from = rng.below(other.size());
        text.insert(at, other.substr(from, rng.below(60) + 1));
        break;
      }
    }
  }
  // The cut is made at a byte, so it can split a multi-byte character or leave a string or bracket
  // open; the result is still a valid test input.
  if (text.size() > kMaxInput) text.resize(kMaxInput);
  return text;
}

// Must not return: the checks in run_one and check_clauses carry on as if their condition held
// once they are past this call.
[[noreturn]] void violation(std::string_view text, const std::string& what) {
  fuzz::report_violation("parser fuzz", text, what);
}

// Checks only the clauses of the list it is given and does not descend into subqueries, so run_one
// calls it once for the main query and once for each UNION part.
void check_clauses(std::string_view text, const ClauseList& clauses) {
  for (const Clause& c : clauses) {
    const Span s = c.span();
    if (s.start > s.end || s.end > text.size()) violation(text, "clause span out of text");
  }
}

struct Totals {
  uint64_t inputs = 0;
  uint64_t parsed = 0;
  uint64_t errors = 0;
};

// Feeds one input through the parser and checks whichever outcome it gets. Only ParseError counts
// as a proper rejection; another exception type passes through here and through run.
void run_one(std::string_view text, Totals& totals) {
  ++totals.inputs;
  try {
    const Query query = parse_statement(text);
    ++totals.parsed;
    if (query.span.end > text.size()) violation(text, "query span out of text");
    check_clauses(text, query.clauses);
    for (const UnionPart& part : query.unions) check_clauses(text, part.clauses);
    const Query copy = query;
    // The lexer makes no NaN literal, so a copy always equals its source.
    if (!(copy == query)) violation(text, "a copy differs from its source");
    // The two trees are equal but live at different addresses, so a dump that printed pointers or
    // depended on their order would differ here.
    if (dump_query(query) != dump_query(copy)) violation(text, "the dump is not deterministic");
  } catch (const ParseError& e) {
    ++totals.errors;
    const ParseDiagnostic& d = e.diagnostic();
    if (d.span.start > d.span.end || d.span.end > text.size()) violation(text, "error span");
    // A message may quote part of the input, which can hold malformed bytes, so its encoding is
    // checked separately from the input's.
    if (d.message.empty() || !core::is_valid_utf8(d.message)) violation(text, "error message");
  }
}

int run(uint64_t iterations, uint64_t seed) {
  Random rng{seed};
  Totals totals;
  for (const char* c : kCorpus) {
    run_one(c, totals);
    // The count is cumulative, but the first error ends the run, so a nonzero value here means
    // that this very statement failed.
    if (totals.errors != 0) violation(c, "a corpus statement does not parse");
  }
  for (uint64_t i = 0; i < iterations; ++i) {
    // Each iteration starts again from a corpus entry and not from the last mutant, so edits do
    // not pile up and inputs stay near valid syntax.
    std::string text = kCorpus[rng.below(std::size(kCorpus))];
    text = mutate(std::move(text), rng);
    run_one(text, totals);
  }
  std::printf("parser fuzz: %llu inputs, %llu parsed, %llu diagnostics, seed %llu\n",
              static_cast<unsigned long long>(totals.inputs),
              static_cast<unsigned long long>(totals.parsed),
              static_cast<unsigned long long>(totals.errors),
              static_cast<unsigned long long>(seed));
  return 0;
}

}  // namespace
}  // namespace zelkra::query::parser

int main(int argc, char** argv) {
  return zelkra::query::parser::fuzz::fuzz_main(argc, argv, 20000, zelkra::query::parser::run);
}
