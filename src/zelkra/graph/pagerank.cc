/*
 * Each pass builds next from current: the base that every node receives is written first, then
 * nodes with positive out-weight add shares to their targets. The two vectors swap after each
 * pass, so a pass reads only scores finished by the one before.
 */
#include "zelkra/graph/pagerank.h"

#include <cmath>
#include <utility>

namespace zelkra::graph {
namespace {

// A weight carries score only when it is a number above zero (NaN is not).
bool carries(double weight) { return weight > 0.0; }

}  // namespace

std::optional<std::vector<double>> pagerank(const GraphProjection& projection,
                                            const PageRankParameters& parameters,
                                            const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  if (n == 0) return std::vector<double>{};
  const double count = static_cast<double>(n);
  std::vector<double> current(n, 1.0 / count);
  // The loop tests its limit by equality after a full pass, counting from 1, so 0 must leave here.
  if (parameters.max_iterations == 0) return current;
  const double d = parameters.damping;
  const double teleport = (1.0 - d) / count;

  // Out-weights once: they do not change between iterations.
  std::vector<double> out_weight(n, -0.0);
  for (uint64_t u = 0; u < n; ++u) {
    for (const Neighbour& entry : projection.neighbours(u)) {
      if (carries(entry.weight)) out_weight[u] += entry.weight;
    }
  }
  std::vector<double> next(n);
  for (uint64_t iteration = 1;; ++iteration) {
    if (interrupted && interrupted()) return std::nullopt;
    double dangling = -0.0;
    for (uint64_t u = 0; u < n; ++u) {
      if (!(out_weight[u] > 0.0)) dangling += current[u];
    }
    // With 4 nodes, d 0.85 and dangling 0.25, this is 0.053125 + 0.0375 = 0.090625.
    const double base = dangling * d / count + teleport;
    for (uint64_t u = 0; u < n; ++u) next[u] = base;
    for (uint64_t u = 0; u < n; ++u) {
      const double total = out_weight[u];
      if (!(total > 0.0)) continue;
      const double share = current[u] * d / total;
      for (const Neighbour& entry : projection.neighbours(u)) {
        if (carries(entry.weight)) next[entry.node] += entry.weight * share;
      }
    }
    double change = -0.0;
    for (uint64_t u = 0; u < n; ++u) change += std::fabs(next[u] - current[u]);
    std::swap(current, next);
    // The swap comes first, so both exits return the newest scores. A NaN change fails this test
    // and leaves the iteration limit to end the loop.
    if (parameters.tolerance > change) break;
    if (iteration == parameters.max_iterations) break;
  }
  return current;
}

}  // namespace zelkra::graph
