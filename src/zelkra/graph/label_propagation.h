// Label propagation over the simple undirected view of the projection. Every node starts with
// its own dense index as label; sweeps visit nodes in dense order and update labels in place:
// a node keeps its label when it is among the most frequent of its neighbours' labels, else
// takes the smallest of the most frequent. Sweeps stop when one changes nothing or after
// max_iterations. Communities are numbered from 0 in node-list order of first occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

// Community by dense index; none when interrupted (polled every 4096 node visits).
std::optional<std::vector<uint64_t>> label_propagation(const GraphProjection& projection,
                                                       uint64_t max_iterations,
                                                       const InterruptCheck& interrupted);

}  // namespace zelkra::graph
