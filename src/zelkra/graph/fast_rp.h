// FastRP node embeddings: every node starts from a sparse random vector (elements +sqrt(3),
// -sqrt(3) with odds 1/6 each, else 0, drawn from a SplitMix64 stream keyed by the seed and the
// node's dense index), normalised; each iteration replaces every vector by the normalised sum
// of its neighbours' vectors, neighbour j weighted by max(deg j, 1)^s / max(deg m, 1); the
// embedding is the sum of the vectors of every step scaled by that step's weight. The graph is
// taken undirected and unweighted: every entry u -> v lists v for u and u for v, a self-loop
// twice. Vectors are single precision, degrees and factors double, so a seed gives the same
// embeddings on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

struct FastRpParameters {
  std::vector<float> iteration_weights{0.0f, 1.0f, 1.0f, 1.0f};  // w_0 (random vectors), w_1..
  uint64_t dimension = 256;
  uint64_t seed = 42;
  float normalization_strength = 0.0f;
};

// Embeddings by dense index; none when interrupted (polled before each propagation).
std::optional<std::vector<std::vector<float>>> fast_rp(const GraphProjection& projection,
                                                       const FastRpParameters& parameters,
                                                       const InterruptCheck& interrupted);

// The bytes a run over `nodes` nodes of `dimension` holds at its peak, its result included;
// none when the product overflows 64 bits. Callers check it before running.
std::optional<uint64_t> fast_rp_working_bytes(uint64_t nodes, uint64_t dimension);

// Element k of the random vector of the node with dense index `node`, before normalisation.
float fast_rp_random_element(uint64_t seed, uint64_t node, uint64_t k);

}  // namespace zelkra::graph
