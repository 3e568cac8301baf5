/*
 * Turns the edges that pass a hop's conditions into lists of partners per node, and finds a node's
 * list. The constructor lays them out as ascending nodes, offsets and one joined partner array; of
 * searches the nodes from the place it reached last. Since of writes that place, two threads must
 * not call it on one object at once.
 */
#include "zelkra/query/exec/columnar/passing_partners.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "zelkra/query/exec/columnar/switches.h"

namespace zelkra::query::exec::columnar {

bool rel_first_on(const core::EnvLookup& env) { return switch_on(env, "ZELKRA_REL_FIRST"); }

bool empty_hop_on(const core::EnvLookup& env) { return switch_on(env, "ZELKRA_EMPTY_HOP"); }

bool empty_hop_values_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_EMPTY_HOP_VALUES");
}

bool empty_hop_foretold_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_EMPTY_HOP_SCANNED");
}

PassingPartners::PassingPartners(const GraphReads::KeptEdgeProperties& pass,
                                 const std::vector<uint8_t>& passes, bool incoming) {
  // (node, partner) of each passing edge, ascending: the pass is ordered by source, then target.
  std::vector<std::pair<core::NodeId, core::NodeId>> edges;
  pass.each([&](size_t row, const core::NodeId& src, const core::NodeId& dst) {
    if (passes[row] != 0) edges.emplace_back(incoming ? dst : src, incoming ? src : dst);
  });
  // Swapping the ends breaks the pass's order, and the grouping below needs equal nodes side by
  // side.
  if (incoming) std::sort(edges.begin(), edges.end());
  partners_.reserve(edges.size());
  for (const auto& [node, partner] : edges) {
    // Edges (1,5), (1,7), (3,5) give nodes 1, 3, offsets 0, 2, 3 and partners 5, 7, 5.
    if (nodes_.empty() || nodes_.back() != node) {
      nodes_.push_back(node);
      offsets_.push_back(partners_.size());
    }
    partners_.push_back(partner);
  }
  offsets_.push_back(partners_.size());
}

std::span<const core::NodeId> PassingPartners::of(const core::NodeId& node) {
  auto first = nodes_.begin();
  if (last_ < nodes_.size() && !(node < nodes_[last_])) {
    // Gallop forward from the last place, then search the span found.
    size_t step = 1;
    size_t lo = last_;
    size_t hi = last_ + 1;
    // From place 0, hi goes 1, 2, 4, 8. Places up to lo hold no node above the one sought and hi
    // is the end or not below it, so the search between them gives the same place as a whole one.
    while (hi < nodes_.size() && nodes_[hi] < node) {
      lo = hi;
      hi = std::min(nodes_.size(), hi + step);
      step *= 2;
    }
    first = std::lower_bound(nodes_.begin() + static_cast<ptrdiff_t>(lo),
                             nodes_.begin() + static_cast<ptrdiff_t>(hi), node);
  } else {
    first = std::lower_bound(nodes_.begin(), nodes_.end(), node);
  }
  const auto at = static_cast<size_t>(first - nodes_.begin());
  // A node past the end leaves last_ on the final place, so later calls can still compare against
  // it.
  last_ = std::min(at, nodes_.size() == 0 ? size_t{0} : nodes_.size() - 1);
  if (first == nodes_.end() || *first != node) return {};
  return std::span<const core::NodeId>(partners_).subspan(offsets_[at],
                                                          offsets_[at + 1] - offsets_[at]);
}

}  // namespace zelkra::query::exec::columnar
