// Betweenness centrality counted in hops (weights ignored), by Brandes' accumulation over one
// breadth-first search per source, sources in node-list order. The score of v sums, over every
// source s other than v, the share of shortest s-t paths through v for every t that s reaches.
// Parallel entries are distinct paths; self-loops lie on no shortest path. No normalisation:
// the caller halves the scores of an undirected projection, whose edges are listed both ways.
#pragma once

#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

// Scores by dense index; none when interrupted (polled every 4096 out-list entries examined
// and after every source).
std::optional<std::vector<double>> betweenness(const GraphProjection& projection,
                                               const InterruptCheck& interrupted);

}  // namespace zelkra::graph
