// Louvain community detection over the projection taken as undirected and weighted (weights
// as they are, negative ones included): levels of local moving, each node in index order
// joining the neighbouring community of best modularity gain, followed by aggregation of every
// community into one node. A candidate replaces the best one found so far only when it gains
// more than 2^-52 more; candidates are tried own community first, then by ascending number,
// so the choice never depends on hash order. A level's moves stay in the result even when its
// modularity gain falls below the tolerance, which then ends the run.
//
// Communities are numbered from 0 in the order of their first member in the node list. An
// empty projection, one without edges or one whose weights sum to 0 or less puts every node
// in a community of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

struct LouvainParameters {
  uint64_t max_levels = 10;      // 0 acts as 1
  uint64_t max_iterations = 10;  // sweeps per level; 0 acts as 1
  double tolerance = 0.0001;     // least modularity gain of a level to go on
};

// Community by dense index; none when interrupted (polled every 4096 list entries of the
// local moving, counted over the whole run).
std::optional<std::vector<uint64_t>> louvain(const GraphProjection& projection,
                                             const LouvainParameters& parameters,
                                             const InterruptCheck& interrupted);

}  // namespace zelkra::graph
