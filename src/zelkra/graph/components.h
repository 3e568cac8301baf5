// Connected components, numbered from 0 without gaps, one number per dense index.
//
// wcc: edges without direction, by a disjoint-set forest (path halving, the smaller root kept);
// components are numbered in the order their first member stands in the node list.
// scc: Tarjan's algorithm with an explicit stack on the heap (no recursion, so long chains are
// safe), roots tried in node-list order and out-lists in list order; components are numbered
// in completion order, a component before every component that reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

// None when interrupted (polled every 4096 units of work).
std::optional<std::vector<uint64_t>> wcc(const GraphProjection& projection,
                                         const InterruptCheck& interrupted);
// Also throws std::logic_error "scc stack non-empty at root" should the component stack ever
// lack the root it unwinds to (an invariant break, never a process abort).
std::optional<std::vector<uint64_t>> scc(const GraphProjection& projection,
                                         const InterruptCheck& interrupted);

}  // namespace zelkra::graph
