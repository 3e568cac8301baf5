/*
 * Computes node vectors by repeatedly averaging over neighbours. The seed and a node's index fix
 * its starting row; rows then pass through undirected lists built once from the projection, and
 * the weighted rows add up in a sum that is finally cut into one vector per node. The matrices are
 * flat arrays of n * d floats with row l at l * d. Additions follow list order, so float rounding
 * repeats from run to run.
 */
#include "zelkra/graph/fast_rp.h"

#include <algorithm>
#include <cmath>

#include "zelkra/graph/dense_lists.h"

namespace zelkra::graph {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr float kSqrt3 = 1.7320508f;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t node_seed(uint64_t seed, uint64_t node) {
  return mix(((node * kGolden) ^ seed) + kGolden);
}

float random_element(uint64_t node_seed, uint64_t k) {
  // Element k depends on the node seed and k alone, so it can be computed without the elements
  // before it.
  const uint64_t z = mix(node_seed + kGolden + k);
  // The top 53 bits become a double in [0, 1): 0.1 gives +sqrt(3), 0.2 gives -sqrt(3) and 0.5
  // gives 0.
  const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
  if (u < 0.16666666666666666) return kSqrt3;
  if (u < 0.3333333333333333) return -kSqrt3;
  return 0.0f;
}

// Squares summed in element order in single precision; a zero vector stays zero.
void normalise(float* v, uint64_t d) {
  float sum = 0.0f;
  for (uint64_t k = 0; k < d; ++k) sum += v[k] * v[k];
  // Written as a negation so that a NaN sum returns here too.
  if (!(sum > 0.0f)) return;
  const float norm = std::sqrt(sum);
  for (uint64_t k = 0; k < d; ++k) v[k] /= norm;
}

void add_scaled(float* into, const float* v, float w, uint64_t d) {
  for (uint64_t k = 0; k < d; ++k) into[k] += w * v[k];
}

// Every entry u -> v lists v for u and u for v, in node-list order and list order.
struct UndirectedLists {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> nodes;

  explicit UndirectedLists(const GraphProjection& projection)
      : offsets(projection.node_count() + 1, 0) {
    const size_t n = projection.node_count();
    for (uint32_t u = 0; u < n; ++u) {
      for (const Neighbour& e : projection.neighbours(u)) {
        // Counting one place up lets the prefix sum turn counts into start positions: a single
        // entry 0 -> 1 between two nodes gives offsets 0, 1, 2 and nodes 1, 0.
        ++offsets[u + 1];
        ++offsets[e.node + 1];
      }
    }
    for (size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];
    nodes.resize(offsets[n]);
    // Write positions advance in a copy, since offsets must keep the list starts.
    std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
      for (const Neighbour& e : projection.neighbours(u)) {
        nodes[cursor[u]++] = static_cast<uint32_t>(e.node);
        nodes[cursor[e.node]++] = u;
      }
    }
  }
  double degree(uint32_t u) const { return static_cast<double>(offsets[u + 1] - offsets[u]); }
};

}  // namespace

float fast_rp_random_element(uint64_t seed, uint64_t node, uint64_t k) {
  return random_element(node_seed(seed, node), k);
}

std::optional<uint64_t> fast_rp_working_bytes(uint64_t nodes, uint64_t dimension) {
  // The current and next vectors and the accumulators, then per node a result vector's
  // header and its allocation's overhead.
  uint64_t per_node = 0;
  uint64_t total = 0;
  // Dimension 256 needs 3 * 256 * 4 + 64 = 3136 bytes per node.
  if (__builtin_mul_overflow(dimension, uint64_t{3} * sizeof(float), &per_node) ||
      __builtin_add_overflow(per_node, uint64_t{64}, &per_node) ||
      __builtin_mul_overflow(per_node, nodes, &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<std::vector<std::vector<float>>> fast_rp(const GraphProjection& projection,
                                                       const FastRpParameters& parameters,
                                                       const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  const uint64_t d = parameters.dimension;
  // Dimension 0 returns no rows even when there are nodes, so the result's size is then not the
  // node count.
  if (n == 0 || d == 0) return std::vector<std::vector<float>>{};
  require_32_bit_indices(n);
  const UndirectedLists lists(projection);
  const std::vector<float>& weights = parameters.iteration_weights;

  std::vector<float> current(n * d);
  for (uint32_t l = 0; l < n; ++l) {
    float* v = current.data() + l * d;
    const uint64_t g = node_seed(parameters.seed, l);
    for (uint64_t k = 0; k < d; ++k) v[k] = random_element(g, k);
    normalise(v, d);
  }
  std::vector<float> sum(n * d, 0.0f);
  if (!weights.empty() && weights[0] != 0.0f) {
    for (uint64_t i = 0; i < n * d; i += d) add_scaled(&sum[i], &current[i], weights[0], d);
  }

  if (weights.size() > 1) {
    // max(deg j, 1)^s does not change between iterations: one pow per node.
    const double s = static_cast<double>(parameters.normalization_strength);
    std::vector<double> lift(n);
    // With strength 0 every lift is 1; with -0.5, a node of degree 4 gets 0.5.
    for (uint32_t j = 0; j < n; ++j) lift[j] = std::pow(std::max(lists.degree(j), 1.0), s);
    std::vector<float> next(n * d);
    InterruptPoll poll(interrupted);
    for (size_t i = 1; i < weights.size(); ++i) {
      if (poll.now()) return std::nullopt;
      // Rows are built by adding, and after a swap this buffer still holds older vectors.
      std::fill(next.begin(), next.end(), 0.0f);
      for (uint32_t m = 0; m < n; ++m) {
        float* out = next.data() + m * d;
        const double spread = std::max(lists.degree(m), 1.0);
        for (uint64_t e = lists.offsets[m]; e < lists.offsets[m + 1]; ++e) {
          const uint32_t j = lists.nodes[e];
          add_scaled(out, current.data() + j * d, static_cast<float>(lift[j] / spread), d);
        }
        // A node without neighbours is still all zero here, so only the starting vector's weight
        // can contribute to its embedding.
        normalise(out, d);
      }
      current.swap(next);
      if (weights[i] != 0.0f) {
        for (uint64_t k = 0; k < n * d; k += d) add_scaled(&sum[k], &current[k], weights[i], d);
      }
    }
  }
  // Releases this matrix before the result is allocated; the second buffer went with its block, so
  // only the sum and the result are held together.
  std::vector<float>().swap(current);
  std::vector<std::vector<float>> out(n);
  for (uint64_t l = 0; l < n; ++l) out[l].assign(sum.begin() + l * d, sum.begin() + (l + 1) * d);
  return out;
}

}  // namespace zelkra::graph
