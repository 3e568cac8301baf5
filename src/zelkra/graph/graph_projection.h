// GraphProjection: the in-memory graph one algorithm call runs over: the registered nodes in
// first-registration order and, per node, its outgoing entries (neighbour, weight) in the order
// they were added, stored as one array grouped by source. Parallel edges and self-loops are kept;
// any double is a weight (1.0 when the edge gives none). Nodes are addressed by dense index, their
// position in `nodes()`.
//
// The algorithms poll the query's interruption check through InterruptPoll, every 4096 units of
// their work; an interrupted algorithm returns no result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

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
  // Counts `units` units of work at once; asks the check when they reach kInterval.
  bool steps(uint64_t units) {
    count_ += units;
    if (count_ < kInterval) return false;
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

// NodeId -> dense index, open addressing with linear probing. The hash is keyed by a random
// key drawn per map, so that stored ids can neither steer collisions nor the table's layout.
class NodeIndexMap {
 public:
  NodeIndexMap();

  // The index of `node`, inserting `next` when absent; `inserted` tells which.
  uint64_t find_or_insert(const core::NodeId& node, uint64_t next, bool& inserted);
  std::optional<uint64_t> find(const core::NodeId& node) const;
  void reserve(size_t count);
  size_t size() const { return size_; }
  uint64_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    core::NodeId id;
    uint64_t index;  // kEmpty: free slot
  };
  static constexpr uint64_t kEmpty = UINT64_MAX;

  size_t slot_of(const core::NodeId& node) const;
  void grow(size_t capacity);

  std::vector<Slot> slots_;  // a power of two, at most 7/8 full
  size_t size_ = 0;
  uint64_t key0_;
  uint64_t key1_;
};

// Entries are kept as appended and grouped by source (a stable counting sort) when first read,
// so that building costs one index lookup per endpoint and no list per node.
class GraphProjection {
 public:
  // Registers the node (a no-op when registered) and returns its dense index.
  uint64_t add_node(const core::NodeId& node);
  // Registers source then target and appends (target, weight or 1.0) to the source's list.
  void add_edge(const core::NodeId& source, const core::NodeId& target,
                std::optional<double> weight);
  // Appends (to, weight) to the list of `from`; both are dense indices of registered nodes.
  void add_entry(uint64_t from, uint64_t to, double weight);
  // Some entry weighs below 0.0 (-0.0 and NaN do not).
  bool has_negative_weight() const;

  // Groups the entries now. Reads group them on first use otherwise; a projection read by
  // several threads at once must be sealed first.
  void seal() const { settle(); }

  void reserve_nodes(size_t count);
  void reserve_entries(size_t count);

  size_t node_count() const { return nodes_.size(); }
  const std::vector<core::NodeId>& nodes() const { return nodes_; }
  // The out-list of a node in append order.
  std::span<const Neighbour> neighbours(uint64_t index) const {
    settle();
    return {entries_.data() + offsets_[index], entries_.data() + offsets_[index + 1]};
  }
  std::optional<uint64_t> index_of(const core::NodeId& node) const { return index_.find(node); }
  uint64_t entry_count() const { return entries_.size(); }

  // The bytes the projection holds, estimated from its node and entry counts.
  uint64_t memory_bytes() const { return estimate_bytes(nodes_.size(), entries_.size()); }
  static uint64_t estimate_bytes(uint64_t nodes, uint64_t entries) {
    return nodes * kBytesPerNode + entries * kBytesPerEntry;
  }
  // The bytes the projection's arrays hold now, by their capacities: what keeping it costs.
  uint64_t held_bytes() const;
  // A node costs its id in the list, its index slot (at most half free) and its offset.
  static constexpr uint64_t kBytesPerNode = 16 + 2 * 24 + 8;
  // An entry costs itself and, while the lists are grouped, its source and its copy.
  static constexpr uint64_t kBytesPerEntry = 2 * sizeof(Neighbour) + 8;

 private:
  // Groups the appended entries by source, keeping their order within each source.
  void settle() const {
    if (!settled_) group_by_source();
  }
  void group_by_source() const;
  // Makes a settled projection appendable again.
  void reopen();

  std::vector<core::NodeId> nodes_;
  NodeIndexMap index_;
  // Entries in append order, with their sources while unsettled; grouped by source and
  // delimited by offsets_ (node_count + 1 values) once settled.
  mutable std::vector<Neighbour> entries_;
  mutable std::vector<uint64_t> sources_;
  mutable std::vector<uint64_t> offsets_{0};
  mutable bool settled_ = true;
  // While true, every entry was appended at or after its source's previous ones: grouping is
  // then only the offsets.
  mutable bool in_source_order_ = true;
};

// The projection as a simple undirected graph: per dense index, the distinct other nodes joined
// to it by an entry in either direction, ascending. Self-loops, weights and repeats drop out.
std::vector<std::vector<uint64_t>> undirected_neighbour_sets(const GraphProjection& projection);

}  // namespace zelkra::graph
