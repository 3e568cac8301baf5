#include "zelkra/query/exec/columnar/far_nodes.h"

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::columnar {

std::vector<std::optional<NodeValue>> read_far_nodes(const GraphReads& reads,
                                                     const std::optional<std::string>& label,
                                                     std::span<const core::NodeId> ids,
                                                     const std::vector<std::string>& properties) {
  if (ids.empty()) return {};
  std::vector<std::optional<NodeValue>> found =
      reads.batch_lookup_nodes_projected(label, ids, properties);
  if (found.size() != ids.size()) {
    throw plan::ExecError::runtime("batched node lookup returned a misaligned result");
  }
  return found;
}

std::optional<std::vector<std::optional<NodeValue>>> gather_far_nodes(
    const GraphReads& reads, const std::optional<std::string>& label,
    std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
    uint64_t scan_minimum) {
  if (ids.empty()) return std::vector<std::optional<NodeValue>>();
  GraphReads::NodeColumns columns;
  if (!reads.gather_node_columns(label, ids, properties, scan_minimum, columns)) {
    return std::nullopt;
  }
  if (columns.found.size() != ids.size() || columns.label_set.size() != ids.size() ||
      columns.columns.size() != properties.size()) {
    throw plan::ExecError::runtime("gathered node columns are misaligned");
  }
  for (const std::vector<core::Value>& column : columns.columns) {
    if (column.size() != ids.size()) {
      throw plan::ExecError::runtime("gathered node columns are misaligned");
    }
  }
  core::profile::record("Columnar.far_gather", 0);
  std::vector<std::optional<NodeValue>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (columns.found[i] == 0) continue;
    NodeValue& node = out[i].emplace();
    node.id = ids[i];
    const std::vector<std::string>& names = columns.label_sets.at(columns.label_set[i]);
    node.labels.insert(names.begin(), names.end());
    for (size_t p = 0; p < properties.size(); ++p) {
      core::Value& value = columns.columns[p][i];
      if (value.kind() == core::Value::Kind::Null) continue;
      node.properties.emplace(properties[p], runtime_value_from_value(std::move(value)));
    }
  }
  return out;
}

std::vector<NodeValue> read_label_nodes(const GraphReads& reads, const std::string& label,
                                        const std::vector<std::string>& properties) {
  return reads.scan_nodes_projected(label, {}, properties);
}

}  // namespace zelkra::query::exec::columnar
