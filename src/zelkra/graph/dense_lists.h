// DenseLists: the out-lists of a projection packed into one array of 32-bit dense indices
// (offsets per node), the compact form the traversal-heavy algorithms walk many times. Each
// list keeps its projection list's order and repeats, self-loops included; weights stay in
// the projection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/graph/graph_projection.h"

namespace zelkra::graph {

class DenseLists {
 public:
  // Throws std::length_error when the projection has 2^32 - 1 nodes or more: the algorithms
  // keep a 32-bit index per node and one value beyond the last index as a mark.
  static DenseLists out_lists(const GraphProjection& projection);

  size_t node_count() const { return offsets_.size() - 1; }
  size_t entry_count() const { return targets_.size(); }
  std::span<const uint32_t> list(uint32_t node) const {
    return {targets_.data() + offsets_[node], targets_.data() + offsets_[node + 1]};
  }
  const std::vector<uint32_t>& targets() const { return targets_; }

 private:
  std::vector<uint64_t> offsets_;  // node_count() + 1 entries
  std::vector<uint32_t> targets_;
};

// Throws std::length_error unless `nodes` fits a 32-bit dense index with one mark value spare.
void require_32_bit_indices(size_t nodes);

}  // namespace zelkra::graph
