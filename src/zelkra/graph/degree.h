// Degree: per node, the entries that end at it (in) and the entries that leave it (out). Every
// entry counts once, parallel edges and self-loops included; weights play no part.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

struct Degrees {
  std::vector<uint64_t> in;   // by dense index
  std::vector<uint64_t> out;  // by dense index
};

// None when interrupted (polled every 4096 entries).
std::optional<Degrees> degree(const GraphProjection& projection, const InterruptCheck& interrupted);

}  // namespace zelkra::graph
