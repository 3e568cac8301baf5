// GraphProjection: the in-memory graph one algorithm call runs over: the registered nodes in
// first-registration order and, per node, its outgoing entries (neighbour, weight) in the order
// they were added. Parallel edges and self-loops are kept; any double is a weight (1.0 when the
// edge gives none). Nodes are addressed by dense index, their position in `nodes()`.
//
// The algorithms poll the query's interruption check through InterruptPoll, every 4096 units of
// their work; an interrupted algorithm returns no result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/core/ids/node_id.h"

namespace zelkra::graph {

// True once the query is cancelled or past its deadline. Empty: never interrupted.
using InterruptCheck = std::function<bool()>;

class InterruptPoll {
 public:
  static constexpr uint64_t kInterval = 4096;

  explicit InterruptPoll(const InterruptCheck& check) : check_(check) {}

  // Counts one unit of work; every kInterval units asks the check.
  bool step() {
    if (++count_ < kInterval) return false;
    count_ = 0;
    return now();
  }
  bool now() const { return check_ && check_(); }

 private:
  const InterruptCheck& check_;
  uint64_t count_ = 0;
};

struct Neighbour {
  uint64_t node;  // dense index
  double weight;
};

class GraphProjection {
 public:
  // Registers the node (a no-op when registered) and returns its dense index.
  uint64_t add_node(const core::NodeId& node);
  // Registers source then target and appends (target, weight or 1.0) to the source's list.
  void add_edge(const core::NodeId& source, const core::NodeId& target,
                std::optional<double> weight);
  // Some entry weighs below 0.0 (-0.0 and NaN do not).
  bool has_negative_weight() const;

  size_t node_count() const { return nodes_.size(); }
  const std::vector<core::NodeId>& nodes() const { return nodes_; }
  const std::vector<Neighbour>& neighbours(uint64_t index) const { return lists_[index]; }
  std::optional<uint64_t> index_of(const core::NodeId& node) const;
  uint64_t entry_count() const { return entries_; }

  // The bytes the projection holds, estimated from its node and entry counts.
  uint64_t memory_bytes() const { return estimate_bytes(nodes_.size(), entries_); }
  static uint64_t estimate_bytes(uint64_t nodes, uint64_t entries) {
    return nodes * kBytesPerNode + entries * sizeof(Neighbour);
  }
  // A node costs its id in the list, a hash-map entry with its bucket, and an empty out-list.
  static constexpr uint64_t kBytesPerNode = 16 + 48 + 24;

 private:
  std::vector<core::NodeId> nodes_;
  std::vector<std::vector<Neighbour>> lists_;
  std::unordered_map<core::NodeId, uint64_t, core::KeyedHash> index_;
  uint64_t entries_ = 0;
};

// The projection as a simple undirected graph: per dense index, the distinct other nodes joined
// to it by an entry in either direction, ascending. Self-loops, weights and repeats drop out.
std::vector<std::vector<uint64_t>> undirected_neighbour_sets(const GraphProjection& projection);

}  // namespace zelkra::graph
