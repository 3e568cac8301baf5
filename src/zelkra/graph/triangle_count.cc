#include "zelkra/graph/triangle_count.h"

#include <algorithm>
#include <numeric>

namespace zelkra::graph {

std::optional<TriangleCounts> triangle_count(const GraphProjection& projection,
                                             const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  std::vector<std::vector<uint64_t>> sets = undirected_neighbour_sets(projection);
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    if (sets[a].size() != sets[b].size()) return sets[a].size() < sets[b].size();
    return a < b;
  });
  std::vector<uint64_t> rank(n);
  for (uint64_t j = 0; j < n; ++j) rank[order[j]] = j;

  // Forward lists hold ranks (not indices) of the higher-ranked neighbours, ascending.
  std::vector<std::vector<uint64_t>> forward(n);
  for (uint64_t u = 0; u < n; ++u) {
    for (const uint64_t v : sets[u]) {
      if (rank[u] < rank[v]) forward[u].push_back(rank[v]);
    }
    std::sort(forward[u].begin(), forward[u].end());
  }

  std::vector<uint64_t> triangles(n, 0);
  InterruptPoll poll(interrupted);
  for (uint64_t u = 0; u < n; ++u) {
    const std::vector<uint64_t>& mine = forward[u];
    for (const uint64_t v_rank : mine) {
      if (poll.step()) return std::nullopt;
      const uint64_t v = order[v_rank];
      const std::vector<uint64_t>& theirs = forward[v];
      size_t i = 0;
      size_t j = 0;
      while (i < mine.size() && j < theirs.size()) {
        if (poll.step()) return std::nullopt;
        if (mine[i] == theirs[j]) {
          ++triangles[u];
          ++triangles[v];
          ++triangles[order[mine[i]]];
          ++i;
          ++j;
        } else if (mine[i] < theirs[j]) {
          ++i;
        } else {
          ++j;
        }
      }
    }
  }

  TriangleCounts result{std::move(triangles), std::vector<double>(n, 0.0)};
  for (uint64_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(sets[i].size());
    if (sets[i].size() < 2) continue;
    const double t = static_cast<double>(result.triangles[i]);
    result.coefficient[i] = (t + t) / ((d - 1.0) * d);
  }
  return result;
}

}  // namespace zelkra::graph
