// Triangles per node over the simple undirected view of the projection (direction, weights,
// repeats and self-loops dropped), by the degree-ordered forward algorithm: every edge points
// from the corner of lower (degree, index) rank to the higher one, and each triangle is found
// once, at its lowest corner r, as a forward neighbour t of a forward neighbour s of r that r's
// own forward list holds (marked beforehand). The local clustering coefficient is
// 2T / (d (d - 1)), 0.0 below degree 2.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

struct TriangleCounts {
  std::vector<uint64_t> triangles;  // by dense index
  std::vector<double> coefficient;  // by dense index
};

// None when interrupted (polled every 4096 list entries visited). Throws std::length_error for
// 2^32 - 1 nodes or more.
std::optional<TriangleCounts> triangle_count(const GraphProjection& projection,
                                             const InterruptCheck& interrupted);

}  // namespace zelkra::graph
