/*
 * Takes in- and out-degrees from one pass over the out-lists: a list's length is its node's out
 * count, and each entry in it adds one to the in count of the node it ends at.
 */
#include "zelkra/graph/degree.h"

namespace zelkra::graph {

std::optional<Degrees> degree(const GraphProjection& projection,
                              const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  Degrees result{std::vector<uint64_t>(n, 0), std::vector<uint64_t>(n, 0)};
  InterruptPoll poll(interrupted);
  for (uint64_t u = 0; u < n; ++u) {
    const std::span<const Neighbour> list = projection.neighbours(u);
    result.out[u] = list.size();
    for (const Neighbour& entry : list) {
      ++result.in[entry.node];
      if (poll.step()) return std::nullopt;
    }
  }
  return result;
}

}  // namespace zelkra::graph
