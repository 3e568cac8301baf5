// Test-only GraphReads over nodes and relationships held in memory, in insertion order; the
// stand-in for snapshot reads in the executor's tests.
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelkra/query/exec/graph_reads.h"

namespace zelkra::query::exec::testing {

// Each read walks one of the two vectors from start to end and returns copies, so results stay
// valid when the graph changes later. The vectors are public: a test can edit or extend them
// directly, and the next read sees it.
class InMemoryGraphReads : public GraphReads {
 public:
  std::vector<NodeValue> nodes;
  std::vector<RelValue> edges;

  // A node whose id ends in `n`, with the labels and properties given.
  NodeValue& add_node(uint8_t n, std::set<std::string> labels, RuntimeValue::Map properties = {}) {
    NodeValue node;
    // Only the last byte is set, so `n` alone tells nodes apart. Adding the same `n` twice keeps
    // both nodes, and lookup_node returns the first one that fits.
    node.id.bytes[15] = n;
    node.labels = std::move(labels);
    node.properties = std::move(properties);
    nodes.push_back(std::move(node));
    // The reference points into `nodes`; a later add_node may reallocate the vector and leave it
    // dangling, so finish with it before adding more.
    return nodes.back();
  }
  // The endpoints are the `n` values given to add_node. They are not checked against `nodes`, so
  // an edge may name a node that does not exist.
  void add_edge(std::string type, uint8_t src, uint8_t dst) {
    RelValue r;
    r.edge_type = std::move(type);
    r.src.bytes[15] = src;
    r.dst.bytes[15] = dst;
    edges.push_back(std::move(r));
  }

  // No label means nodes of any label; a node must also pass the predicates, which
  // scan_predicates_hold decides.
  std::vector<NodeValue> scan_nodes(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates) const override {
    std::vector<NodeValue> out;
    for (const NodeValue& n : nodes) {
      if (label && n.labels.count(*label) == 0) continue;
      if (scan_predicates_hold(predicates, n)) out.push_back(n);
    }
    return out;
  }
  std::optional<NodeValue> lookup_node(const std::optional<std::string>& label,
                                       core::NodeId id) const override {
    for (const NodeValue& n : nodes) {
      // A node with the right id but without the wanted label counts as not found.
      if (n.id == id && (!label || n.labels.count(*label) != 0)) return n;
    }
    return std::nullopt;
  }
  // Here an empty string, not an absent optional, stands for any label. `values` pairs with
  // `properties` by index and must be at least as long. With no properties, each node that passes
  // the label test is returned.
  std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const override {
    std::vector<NodeValue> out;
    for (const NodeValue& n : nodes) {
      if (!label.empty() && n.labels.count(label) == 0) continue;
      bool all = true;
      for (size_t i = 0; i < properties.size(); ++i) {
        const auto it = n.properties.find(properties[i]);
        // The order of the && terms matters: a missing property stops the test before the end
        // iterator is dereferenced.
        all = all && it != n.properties.end() && RuntimeValue::equals(it->second, values[i]);
      }
      if (all) out.push_back(n);
    }
    return out;
  }
  std::vector<RelValue> node_edges(core::NodeId node,
                                   const std::optional<std::vector<std::string>>& edge_types,
                                   parser::Direction direction) const override {
    std::vector<RelValue> out;
    for (const RelValue& r : edges) {
      // An absent list allows any type, whereas a list that is present but empty matches no edge.
      if (edge_types &&
          std::find(edge_types->begin(), edge_types->end(), r.edge_type) == edge_types->end()) {
        continue;
      }
      const bool leaves = r.src == node;
      const bool arrives = r.dst == node;
      // Each edge is tested once, so a self-loop 1->1 appears once in an undirected read of node
      // 1, though it both leaves and arrives.
      if ((direction == parser::Direction::Right && leaves) ||
          (direction == parser::Direction::Left && arrives) ||
          (direction == parser::Direction::Undirected && (leaves || arrives))) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<std::string> edge_type_names() const override {
    // The set removes repeated types and returns the names sorted, whatever the insertion order.
    std::set<std::string> names;
    for (const RelValue& r : edges) names.insert(r.edge_type);
    return {names.begin(), names.end()};
  }
  uint64_t count_edges(const std::string& edge_type) const override {
    return static_cast<uint64_t>(std::count_if(
        edges.begin(), edges.end(), [&](const RelValue& r) { return r.edge_type == edge_type; }));
  }
};

}  // namespace zelkra::query::exec::testing
