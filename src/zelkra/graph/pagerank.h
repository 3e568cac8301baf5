// Weighted PageRank by power iteration. Every node starts at 1/N; each iteration gives every
// node (1 - d)/N + d * D/N, D the summed score of the dangling nodes, plus, over each entry
// u -> v of weight w > 0, w * score(u) * d / W(u), W(u) the sum of u's positive weights. A node
// with W not above 0 is dangling. Entries weighing 0, less, or NaN carry nothing and count
// nowhere. Iteration stops when the L1 change drops strictly below the tolerance or after
// max_iterations.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

struct PageRankParameters {
  double damping = 0.85;
  uint64_t max_iterations = 100;
  double tolerance = 1e-6;
};

// Scores by dense index; none when interrupted (polled before every iteration).
std::optional<std::vector<double>> pagerank(const GraphProjection& projection,
                                            const PageRankParameters& parameters,
                                            const InterruptCheck& interrupted);

}  // namespace zelkra::graph
