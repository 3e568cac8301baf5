/*
 * Packs out-lists in two passes, first running offsets and then targets in the same node order,
 * once the node count is known to fit 32 bits.
 */
#include "zelkra/graph/dense_lists.h"

#include <limits>
#include <stdexcept>

namespace zelkra::graph {

void require_32_bit_indices(size_t nodes) {
  if (nodes >= std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("graph projection has too many nodes for this algorithm");
  }
}

DenseLists DenseLists::out_lists(const GraphProjection& projection) {
  const size_t n = projection.node_count();
  require_32_bit_indices(n);
  DenseLists lists;
  lists.offsets_.resize(n + 1);
  lists.offsets_[0] = 0;
  // The 32-bit counter can reach n without wrapping because the check above ran first.
  for (uint32_t u = 0; u < n; ++u) {
    // Lists of length 2, 0 and 1 give offsets 0, 2, 2, 3.
    lists.offsets_[u + 1] = lists.offsets_[u] + projection.neighbours(u).size();
  }
  lists.targets_.reserve(lists.offsets_[n]);
  for (uint32_t u = 0; u < n; ++u) {
    for (const Neighbour& entry : projection.neighbours(u)) {
      lists.targets_.push_back(static_cast<uint32_t>(entry.node));
    }
  }
  return lists;
}

}  // namespace zelkra::graph
