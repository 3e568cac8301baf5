// Cypher planning time: parse, lower and optimise (empty planner statistics), each stage timed
// on its own, for a typical read query, a WHERE of 200 conjuncts over a 10-way path, and a
// 10k-item IN list. Prints the median of many runs in microseconds per stage.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/parser/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace q = zelkra::query;

// Each timed body stores a value taken from its result here; a volatile write has to be performed,
// so the compiler can't drop the result as unused.
volatile std::size_t sink;

// Times each call of `body` separately and returns the sorted element at index runs / 2, so 5,000
// runs give index 2,500, the upper of the two middle values. `runs` must be at least 1, since an
// empty vector has no element to return.
template <typename F>
double median_micros(int runs, F body) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

void report(const char* name, const std::string& text, int runs) {
  const q::optimize::PlannerStats stats;
  // Parsed and lowered once outside the timing, so that the lower and optimise figures leave out
  // the stages before them.
  const q::parser::Query query = q::parser::parse_statement(text);
  const q::plan::LogicalPlan lowered = q::lower::lower_query(query, true);
  size_t iterations = 0;
  // An untimed run, made only to obtain the iteration count printed below.
  q::optimize::optimize_plan(lowered.clone(), stats, &iterations);
  const double parse =
      median_micros(runs, [&] { sink = q::parser::parse_statement(text).clauses.size(); });
  const double lower = median_micros(
      runs, [&] { sink = static_cast<size_t>(q::lower::lower_query(query, true).kind()); });
  // Each run optimises a fresh clone and leaves `lowered` for the next one, so the figure includes
  // the cost of the copy.
  const double optimise = median_micros(runs, [&] {
    sink = static_cast<size_t>(q::optimize::optimize_plan(lowered.clone(), stats).kind());
  });
  // The total is the sum of the three medians, not the median of whole runs.
  std::printf(
      "%-24s parse %9.1f us  lower %9.1f us  optimise %9.1f us (%zu iterations)  total %9.1f "
      "us\n",
      name, parse, lower, optimise, iterations, parse + lower + optimise);
}

}  // namespace

int main() {
  const std::string typical =
      "MATCH (p:Person)-[:KNOWS]->(f:Person) "
      "WHERE p.name = 'ann' AND f.age >= 18 AND f.email IS NOT NULL "
      "WITH f, count(*) AS mutual WHERE mutual > 1 "
      "RETURN f.name AS name, mutual ORDER BY mutual DESC LIMIT 10";

  std::string wide = "MATCH (n0:Start)";
  // Ten hops give eleven nodes, n0 to n10.
  for (int i = 1; i <= 10; ++i) wide += "-[:LINK]->(n" + std::to_string(i) + ")";
  wide += " WHERE n0.k0 = 0";
  // With the equality above, these 199 terms make 200 conjuncts. i % 11 spreads them over all
  // eleven nodes: i = 13 adds "n2.k13 > 13".
  for (int i = 1; i < 200; ++i) {
    wide +=
        " AND n" + std::to_string(i % 11) + ".k" + std::to_string(i) + " > " + std::to_string(i);
  }
  wide += " RETURN n10.name";

  std::string in_list = "MATCH (n:Item) WHERE n.id IN [0";
  // The literal already holds 0, so adding 1 to 9,999 makes 10,000 items.
  for (int i = 1; i < 10'000; ++i) in_list += ", " + std::to_string(i);
  in_list += "] RETURN n.name";

  report("typical query", typical, 5'000);
  report("200 conjuncts, 10 hops", wide, 500);
  report("10k-item IN list", in_list, 100);
  return 0;
}
