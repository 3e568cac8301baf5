// GraphReads: what the read executor asks of storage, kept narrow so that each access road
// (the memtable-backed snapshot reads today, table scans and index lookups as they land) plugs
// in behind it without the operators changing. Implementations throw core::StorageError; the
// executor turns it into ExecError (a storage timeout into ExecError::Timeout).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/node_id.h"
#include "zelkra/query/exec/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

class GraphReads {
 public:
  virtual ~GraphReads() = default;

  // The nodes carrying `label` (every node when absent) for which every predicate holds
  // (scan_predicate_holds), in the store's order.
  virtual std::vector<NodeValue> scan_nodes(
      const std::optional<std::string>& label,
      const std::vector<plan::PropertyPredicate>& predicates) const = 0;

  // The node with `id`, when it exists and carries `label` (any node when absent).
  virtual std::optional<NodeValue> lookup_node(const std::optional<std::string>& label,
                                               core::NodeId id) const = 0;

  // The nodes of `label` (any label when empty) whose properties equal the values pairwise
  // under Cypher equality.
  virtual std::vector<NodeValue> nodes_by_properties(
      const std::string& label, const std::vector<std::string>& properties,
      const std::vector<RuntimeValue>& values) const = 0;

  // The edges at `node` of the given types (any type when absent): Right those leaving it,
  // Left those arriving, Undirected both (a self-loop once). Relationships keep their stored
  // source and target.
  virtual std::vector<RelValue> node_edges(
      core::NodeId node, const std::optional<std::vector<std::string>>& edge_types,
      parser::Direction direction) const = 0;

  // The number of live edges of one type.
  virtual uint64_t count_edges(const std::string& edge_type) const = 0;

  // The number of live nodes carrying `label` (every live node when absent): what scan_nodes
  // without predicates returns, counted. Reads with node counts of their own override it.
  virtual uint64_t count_nodes(const std::optional<std::string>& label) const {
    return scan_nodes(label, {}).size();
  }
};

// Whether a pushed-down scan predicate holds for a node's property value (Null when the
// property is missing): equality and IN under Cypher equality, comparisons by the value order.
bool scan_predicate_holds(const plan::PropertyPredicate& predicate, const RuntimeValue& value);

// Every predicate holds for the node.
bool scan_predicates_hold(const std::vector<plan::PropertyPredicate>& predicates,
                          const NodeValue& node);

}  // namespace zelkra::query::exec
