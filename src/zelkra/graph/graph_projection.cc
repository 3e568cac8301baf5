#include "zelkra/graph/graph_projection.h"

#include <algorithm>

namespace zelkra::graph {

uint64_t GraphProjection::add_node(const core::NodeId& node) {
  const auto [it, inserted] = index_.try_emplace(node, nodes_.size());
  if (inserted) {
    nodes_.push_back(node);
    lists_.emplace_back();
  }
  return it->second;
}

void GraphProjection::add_edge(const core::NodeId& source, const core::NodeId& target,
                               std::optional<double> weight) {
  const uint64_t from = add_node(source);
  const uint64_t to = add_node(target);
  lists_[from].push_back(Neighbour{to, weight.value_or(1.0)});
  ++entries_;
}

bool GraphProjection::has_negative_weight() const {
  for (const std::vector<Neighbour>& list : lists_) {
    for (const Neighbour& entry : list) {
      if (entry.weight < 0.0) return true;
    }
  }
  return false;
}

std::optional<uint64_t> GraphProjection::index_of(const core::NodeId& node) const {
  const auto it = index_.find(node);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::vector<uint64_t>> undirected_neighbour_sets(const GraphProjection& projection) {
  const size_t n = projection.node_count();
  std::vector<std::vector<uint64_t>> sets(n);
  for (uint64_t u = 0; u < n; ++u) {
    for (const Neighbour& entry : projection.neighbours(u)) {
      if (entry.node == u) continue;
      sets[u].push_back(entry.node);
      sets[entry.node].push_back(u);
    }
  }
  for (std::vector<uint64_t>& set : sets) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    set.shrink_to_fit();
  }
  return sets;
}

}  // namespace zelkra::graph
