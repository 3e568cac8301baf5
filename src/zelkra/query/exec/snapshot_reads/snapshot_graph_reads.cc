#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"

#include <utility>

#include "zelkra/query/exec/value_conversions.h"
#include "zelkra/storage/read/property_lookups.h"

namespace zelkra::query::exec {
namespace {

RelValue rel_from_record(storage::EdgeRecord record) {
  RelValue rel;
  rel.edge_type = std::move(record.edge_type);
  rel.src = record.src;
  rel.dst = record.dst;
  for (auto& [name, value] : record.properties) {
    rel.properties.emplace(name, runtime_value_from_value(std::move(value)));
  }
  return rel;
}

}  // namespace

std::vector<NodeValue> SnapshotGraphReads::scan_nodes(
    const std::optional<std::string>& label,
    const std::vector<plan::PropertyPredicate>& predicates) const {
  std::vector<NodeValue> out;
  for (storage::NodeRecord& record : snapshot_.scan_label(label)) {
    NodeValue node = NodeValue::from_node_record(std::move(record));
    if (scan_predicates_hold(predicates, node)) out.push_back(std::move(node));
  }
  return out;
}

std::optional<NodeValue> SnapshotGraphReads::lookup_node(const std::optional<std::string>& label,
                                                         core::NodeId id) const {
  std::optional<storage::NodeRecord> record = snapshot_.lookup_node(label.value_or(""), id);
  if (!record) return std::nullopt;
  return NodeValue::from_node_record(std::move(*record));
}

namespace {

// The stored values of a tuple that an index may look up; none when a value has no stored
// scalar form (a list, a map, a graph value, a vector), which only the scan compares.
std::optional<std::vector<core::Value>> indexable_values(const std::vector<RuntimeValue>& values) {
  std::vector<core::Value> stored;
  for (const RuntimeValue& value : values) {
    switch (value.kind()) {
      case RuntimeValue::Kind::Bool:
      case RuntimeValue::Kind::Integer:
      case RuntimeValue::Kind::Float:
      case RuntimeValue::Kind::String:
      case RuntimeValue::Kind::Date:
      case RuntimeValue::Kind::DateTime:
      case RuntimeValue::Kind::Bytes:
        break;
      default:
        return std::nullopt;
    }
    std::optional<core::Value> converted = runtime_scalar_to_value(value);
    if (!converted) return std::nullopt;
    stored.push_back(std::move(*converted));
  }
  return stored;
}

}  // namespace

std::optional<std::vector<NodeValue>> SnapshotGraphReads::nodes_by_tuple_index(
    const std::string& label, const std::vector<std::string>& properties,
    const std::vector<RuntimeValue>& values) const {
  const std::optional<std::vector<core::Value>> stored = indexable_values(values);
  if (!stored) return std::nullopt;
  const std::optional<std::vector<core::NodeId>> ids =
      storage::indexed_node_ids_by_property_tuple(snapshot_, label, properties, *stored);
  if (!ids) return std::nullopt;
  std::vector<NodeValue> out;
  if (!label.empty()) {
    for (std::optional<storage::NodeRecord>& record : snapshot_.batch_lookup_nodes(label, *ids)) {
      if (record) out.push_back(NodeValue::from_node_record(std::move(*record)));
    }
    return out;
  }
  for (const core::NodeId& id : *ids) {
    if (std::optional<storage::NodeRecord> record = snapshot_.lookup_node_by_id(id)) {
      out.push_back(NodeValue::from_node_record(std::move(*record)));
    }
  }
  return out;
}

std::vector<NodeValue> SnapshotGraphReads::nodes_by_properties(
    const std::string& label, const std::vector<std::string>& properties,
    const std::vector<RuntimeValue>& values) const {
  for (const RuntimeValue& value : values) {
    if (value.kind() == RuntimeValue::Kind::Null) return {};  // Null equals nothing
  }
  if (auto indexed = nodes_by_tuple_index(label, properties, values)) return std::move(*indexed);
  std::vector<NodeValue> out;
  const std::optional<std::string> scanned = label.empty() ? std::nullopt : std::optional(label);
  for (NodeValue& node : scan_nodes(scanned, {})) {
    bool all = true;
    for (size_t i = 0; i < properties.size() && all; ++i) {
      const auto it = node.properties.find(properties[i]);
      all = it != node.properties.end() && RuntimeValue::equals(it->second, values[i]);
    }
    if (all) out.push_back(std::move(node));
  }
  return out;
}

std::vector<RelValue> SnapshotGraphReads::node_edges(
    core::NodeId node, const std::optional<std::vector<std::string>>& edge_types,
    parser::Direction direction) const {
  const std::vector<std::string> types = edge_types ? *edge_types : snapshot_.edge_type_names();
  const bool outgoing = direction != parser::Direction::Left;
  const bool incoming = direction != parser::Direction::Right;
  std::vector<RelValue> out;
  for (const std::string& type : types) {
    if (outgoing) {
      for (storage::EdgeRecord& r :
           snapshot_.edge_lookup(type, node, storage::EdgeDirection::Outgoing)) {
        out.push_back(rel_from_record(std::move(r)));
      }
    }
    if (incoming) {
      for (storage::EdgeRecord& r :
           snapshot_.edge_lookup(type, node, storage::EdgeDirection::Incoming)) {
        // Both directions meet a self-loop; it is one edge.
        if (outgoing && r.src == node) continue;
        out.push_back(rel_from_record(std::move(r)));
      }
    }
  }
  return out;
}

uint64_t SnapshotGraphReads::count_edges(const std::string& edge_type) const {
  return snapshot_.scan_edge_type(edge_type).size();
}

}  // namespace zelkra::query::exec
