// Cypher parse time (lexing included) for three shapes: a typical read query, a WHERE with a
// 10k-item IN list, and a 20-way path pattern. Prints the median and the fastest of many runs
// in microseconds, and the lexer's share of the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zelkra/query/parser/lexer.h"
#include "zelkra/query/parser/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace cypher = zelkra::query::parser;

volatile std::size_t sink;

template <typename F>
std::vector<double> time_runs(int runs, F body) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

void report(const char* name, const std::string& text, int runs) {
  const auto parse = time_runs(runs, [&] { sink = cypher::parse_statement(text).clauses.size(); });
  const auto lex = time_runs(runs, [&] { sink = cypher::tokenize(text).size(); });
  std::printf("%-22s %8zu bytes  median %10.1f us  fastest %10.1f us  (lexing %5.1f us)\n", name,
              text.size(), parse[parse.size() / 2], parse.front(), lex[lex.size() / 2]);
}

}  // namespace

int main() {
  const std::string typical =
      "MATCH (p:Person {name: $name})-[:KNOWS*1..2]->(f:Person) "
      "WHERE f.age >= 18 AND NOT f.email ENDS WITH '@example.com' "
      "WITH f, count(*) AS mutual ORDER BY mutual DESC LIMIT 10 "
      "RETURN f.name AS name, mutual, [x IN f.tags WHERE x STARTS WITH 'a' | toUpper(x)] AS tags";

  std::string in_list = "MATCH (n:Item) WHERE n.id IN [0";
  for (int i = 1; i < 10'000; ++i) in_list += ", " + std::to_string(i);
  in_list += "] RETURN n";

  std::string pattern = "MATCH (n0:Start)";
  for (int i = 1; i <= 20; ++i) {
    pattern += "-[r" + std::to_string(i) + ":LINK {w: " + std::to_string(i) + "}]->(n" +
               std::to_string(i) + ")";
  }
  pattern += " RETURN n0, n20";

  report("typical query", typical, 20'000);
  report("10k-item IN list", in_list, 200);
  report("20-way pattern", pattern, 5'000);
  return 0;
}
