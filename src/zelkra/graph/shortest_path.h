// Single-source shortest paths over the projection's out-lists: breadth-first in hops when
// unweighted (weights, repeats and self-loops change nothing), Dijkstra over the entry weights
// when weighted. Relaxation is strict, so a node keeps the hop count of the first shortest
// path found; among heap entries of equal distance the smaller node id is settled first. A
// weighted run skips entries weighing below 0.0 (the caller refuses such projections); a NaN
// or +infinity weight never shortens a distance.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

struct PathEntry {
  uint64_t node;  // dense index
  double distance;
  uint64_t hops;
};

// One entry per reached node, the source first with (0.0, 0); empty when the source is not
// projected. None when interrupted (polled every 4096 out-list entries examined).
std::optional<std::vector<PathEntry>> shortest_path(const GraphProjection& projection,
                                                    const core::NodeId& source, bool weighted,
                                                    const InterruptCheck& interrupted);

}  // namespace zelkra::graph
