// Planner statistics cost per planned query: building them from manifests of 10, 100 and 1,000
// node tables with 50 property statistics each (sketches of precision 10), against the lookup
// of the per-version cache, plus estimating and rendering the EXPLAIN VERBOSE text of a typical
// plan. Prints the median of many runs in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/cost/explain_verbose.h"
#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/optimize/stats/planner_stats_cache.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/storage/sst/nodes/sketch/hll_sketch.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace q = zelkra::query;
namespace catalog = zelkra::catalog;

// Writing each result to a volatile object is an observable effect, so the compiler cannot discard
// the timed call that produced it.
volatile std::size_t sink;

// Times each run on its own and returns the element at index size / 2 after sorting: for 20 runs
// that is the 11th smallest, not a mean of the middle two. A few slow runs therefore hardly move
// the figure. `runs` must be at least 1, since the index needs an element.
template <typename F>
double median_micros(int runs, F body) {
  std::vector<double> micros;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

catalog::Manifest manifest_of(size_t tables, size_t properties) {
  catalog::Manifest m;
  m.version = 1;
  zelkra::storage::sst::nodes::HllSketch sketch(zelkra::storage::sst::nodes::kNodeSstHllPrecision);
  // Multiplying by an odd constant is one-to-one modulo 2^64, so the 1,000 inputs give 1,000
  // distinct hashes.
  for (uint64_t h = 1; h <= 1000; ++h) sketch.add_hash(h * 0x9E3779B97F4A7C15ull);
  const std::vector<uint8_t> bytes = sketch.to_bytes();
  for (size_t t = 0; t < tables; ++t) {
    catalog::SstDescriptor d;
    d.kind = catalog::SstKind::Nodes;
    // The label count stops at ten, so larger manifests mean more tables per label: 10 tables give
    // one each, 1,000 give 100 each.
    d.scope = "Label" + std::to_string(t % 10);
    d.row_count = 1000;
    d.kind_specific.variant = catalog::KindSpecificStats::Nodes{10};
    for (size_t p = 0; p < properties; ++p) {
      catalog::PropertyColumnStats s;
      s.name = "prop_p" + std::to_string(p);
      s.null_count = 3;
      s.min = catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t(p));
      s.max = catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t(p + 100));
      s.ndv_estimate = bytes;
      d.property_stats.push_back(std::move(s));
    }
    m.ssts.push_back(std::move(d));
  }
  return m;
}

}  // namespace

int main() {
  const q::parser::Query query = q::parser::parse_statement(
      "MATCH (p:Label1)-[:KNOWS]->(f:Label2) WHERE p.p1 = 3 AND f.p2 >= 18 "
      "RETURN f.p3 AS name ORDER BY name LIMIT 10");
  // Parsed and lowered once, outside the timings; the render figure below excludes both.
  const q::plan::LogicalPlan plan = q::lower::lower_query(query, true);
  for (size_t tables : {10, 100, 1000}) {
    const catalog::Manifest m = manifest_of(tables, 50);
    const int runs = tables >= 1000 ? 20 : 200;
    const double build =
        median_micros(runs, [&] { sink = q::optimize::build_planner_stats(m).labels.size(); });
    // A fresh cache for each size: every manifest here has version 1, so a per-version cache kept
    // across sizes could answer with the statistics of an earlier one. The untimed first get fills
    // it, leaving only lookups to be measured.
    q::optimize::PlannerStatsCache cache;
    cache.get(m);
    const double cached = median_micros(1000, [&] { sink = cache.get(m)->labels.size(); });
    const auto stats = q::optimize::build_planner_stats(m);
    const double verbose =
        median_micros(1000, [&] { sink = q::optimize::explain::render(plan, stats).size(); });
    std::printf(
        "%5zu tables x 50 properties: build %10.1f us  cached %6.2f us  estimate+EXPLAIN "
        "VERBOSE %7.1f us\n",
        tables, build, cached, verbose);
  }
}
