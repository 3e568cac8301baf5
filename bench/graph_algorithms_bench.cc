// The graph algorithms alone, over projections built in memory: no storage, no projection
// build from a snapshot, no result rows. Shows each algorithm's own time, which the Cypher
// side-by-side bench (algorithms_side_by_side.py) can only give as a call's time minus the
// projection's.
//
//   graph_algorithms_bench [nodes=100000] [seed=1]
//
// Betweenness over random digraphs of 5,000, 10,000 and 20,000 nodes (5 edges a node); then,
// over a planted-partition graph of `nodes` nodes (communities of 100, 8 edges a node inside
// and 2 outside, weights in (0.1, 5]): single-source shortest paths in hops and weighted (mean
// of 3 sources), Louvain, and FastRP at dimension 256 with 3 iterations.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "bench_timing.h"
#include "zelkra/graph/betweenness.h"
#include "zelkra/graph/fast_rp.h"
#include "zelkra/graph/graph_projection.h"
#include "zelkra/graph/louvain.h"
#include "zelkra/graph/shortest_path.h"

namespace zelkra::bench {
namespace {

using graph::GraphProjection;

core::NodeId numbered_id(uint64_t i) {
  core::NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  id.bytes[0] = 0x7E;
  return id;
}

struct WeightedEdge {
  uint64_t from;
  uint64_t to;
  double weight;
};

GraphProjection projection_of(uint64_t n, const std::vector<WeightedEdge>& edges) {
  GraphProjection p;
  for (uint64_t i = 0; i < n; ++i) p.add_node(numbered_id(i));
  for (const WeightedEdge& e : edges) p.add_edge(numbered_id(e.from), numbered_id(e.to), e.weight);
  return p;
}

std::vector<WeightedEdge> distinct_shuffled(std::set<std::pair<uint64_t, uint64_t>> pairs,
                                            std::mt19937_64& rng) {
  std::uniform_real_distribution<double> weight(0.1, 5.0);
  std::vector<WeightedEdge> edges;
  for (const auto& [u, v] : pairs) edges.push_back({u, v, weight(rng)});
  std::shuffle(edges.begin(), edges.end(), rng);
  return edges;
}

std::vector<WeightedEdge> random_digraph(uint64_t n, uint64_t per_node, std::mt19937_64& rng) {
  std::set<std::pair<uint64_t, uint64_t>> pairs;
  while (pairs.size() < n * per_node) {
    const uint64_t u = rng() % n, v = rng() % n;
    if (u != v) pairs.emplace(u, v);
  }
  return distinct_shuffled(std::move(pairs), rng);
}

std::vector<WeightedEdge> planted_partition(uint64_t n, uint64_t size, std::mt19937_64& rng) {
  std::set<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t u = 0; u < n; ++u) {
    const uint64_t base = u - u % size;
    for (int k = 0; k < 8; ++k) {
      const uint64_t v = base + rng() % std::min(size, n - base);
      if (v != u) pairs.emplace(u, v);
    }
    for (int k = 0; k < 2; ++k) {
      const uint64_t v = rng() % n;
      if (v != u) pairs.emplace(u, v);
    }
  }
  return distinct_shuffled(std::move(pairs), rng);
}

const graph::InterruptCheck kUnlimited;

template <class F>
double seconds_of(F&& run) {
  const Clock::time_point start = Clock::now();
  run();
  return seconds_since(start);
}

}  // namespace
}  // namespace zelkra::bench

int main(int argc, char** argv) {
  using namespace zelkra;
  using namespace zelkra::bench;
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);

  for (const uint64_t n : {5000u, 10000u, 20000u}) {
    const GraphProjection p = projection_of(n, random_digraph(n, 5, rng));
    const double t = seconds_of([&] { graph::betweenness(p, kUnlimited); });
    std::printf("betweenness %6llu nodes %7llu entries  %8.3f s\n",
                static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(p.entry_count()), t);
  }

  const std::vector<WeightedEdge> edges = planted_partition(nodes, 100, rng);
  GraphProjection p;
  const double build = seconds_of([&] { p = projection_of(nodes, edges); });
  std::printf("planted partition: %llu nodes, %llu edges; projection built in %.3f s\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges.size()),
              build);
  for (const bool weighted : {false, true}) {
    double total = 0.0;
    for (int s = 0; s < 3; ++s) {
      const core::NodeId source = numbered_id(rng() % nodes);
      total += seconds_of([&] { graph::shortest_path(p, source, weighted, kUnlimited); });
    }
    std::printf("shortest_path %-8s  %8.3f s (mean of 3)\n", weighted ? "weighted" : "hops",
                total / 3);
  }
  std::optional<std::vector<uint64_t>> communities;
  const double louvain = seconds_of([&] { communities = graph::louvain(p, {}, kUnlimited); });
  uint64_t count = 0;
  for (const uint64_t c : *communities) count = std::max(count, c + 1);
  std::printf("louvain                 %8.3f s (%llu communities)\n", louvain,
              static_cast<unsigned long long>(count));
  const double fast_rp = seconds_of([&] { graph::fast_rp(p, {}, kUnlimited); });
  std::printf("fastRP 256 x 3          %8.3f s  peak %.0f MiB\n", fast_rp, peak_rss_mib());
  return 0;
}
