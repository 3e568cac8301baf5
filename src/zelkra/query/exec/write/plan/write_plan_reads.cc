/*
 * Serves one-property node lookups from the session's unique index when that index can decide
 * them, and from the snapshot otherwise. Both lookup overrides meet in
 * nodes_by_properties_projected, which tries unique_property_holders and falls back to the base
 * class. The index only supplies candidate identifiers; records come from the snapshot and are
 * compared with the value again before they count.
 */
#include "zelkra/query/exec/write/plan/write_plan_reads.h"

#include <algorithm>
#include <utility>

#include "zelkra/query/exec/write/merge/merge_node_lookup.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

// Only the unique flag in the label's own property definitions counts here; a label without a
// definition gives false.
bool declared_unique(const catalog::Schema& schema, const std::string& label,
                     const std::string& property) {
  const auto def = schema.labels.find(label);
  if (def == schema.labels.end()) return false;
  return std::any_of(def->second.properties.begin(), def->second.properties.end(),
                     [&](const catalog::PropertyDef& p) { return p.unique && p.name == property; });
}

// `value` as the unique index stores it; none for a value no stored key can hold.
std::optional<core::Value> stored_key_value(const RuntimeValue& value) {
  if (const auto* s = value.get_if<std::string>()) return core::Value::str(*s);
  return runtime_scalar_to_value(value);
}

}  // namespace

std::optional<std::vector<storage::NodeRecord>> unique_property_holders(
    WriteTarget writer, const storage::Snapshot& snapshot, const std::string& label,
    const std::string& property, const RuntimeValue& value) {
  if (label.empty() || !declared_unique(writer.manifest().schema, label, property)) {
    // No result means "ask the snapshot", while an empty vector means "no node matches". Keep the
    // two apart, or callers would skip the fallback.
    return std::nullopt;
  }
  const std::optional<core::Value> stored = stored_key_value(value);
  if (!stored) return std::nullopt;
  const std::optional<std::vector<core::NodeId>> holders =
      unique_value_holders(writer, label, property, *stored);
  if (!holders) return std::nullopt;
  std::vector<storage::NodeRecord> out;
  for (const core::NodeId& id : *holders) {
    std::optional<storage::NodeRecord> record = snapshot.nodes().lookup(label, id);
    // A holder is dropped when the snapshot has no record of it under this label, or when the
    // value it reads there differs from the one asked for.
    if (record && property_equals_value(record->properties, property, value)) {
      out.push_back(std::move(*record));
    }
  }
  // Newest version first; the identifier settles equal LSNs.
  std::stable_sort(
      out.begin(), out.end(),
      [](const storage::NodeRecord& a, const storage::NodeRecord& b) { return a.lsn > b.lsn; });
  return out;
}

std::vector<NodeValue> WritePlanGraphReads::nodes_by_properties(
    const std::string& label, const std::vector<std::string>& properties,
    const std::vector<RuntimeValue>& values) const {
  return nodes_by_properties_projected(label, properties, values, std::nullopt);
}

std::vector<NodeValue> WritePlanGraphReads::nodes_by_properties_projected(
    const std::string& label, const std::vector<std::string>& properties,
    const std::vector<RuntimeValue>& values,
    const std::optional<std::vector<std::string>>& projection) const {
  // Both sizes must be exactly one, since front() of each list is read below.
  if (properties.size() == 1 && values.size() == 1 && snapshot_.state().staged_nodes() &&
      !values.front().is_null()) {
    if (auto records = unique_property_holders(writer_, snapshot_, label, properties.front(),
                                               values.front())) {
      std::vector<NodeValue> out;
      out.reserve(records->size());
      for (storage::NodeRecord& record : *records) {
        out.push_back(NodeValue::from_node_record(std::move(record)));
      }
      // An empty list is returned as the final answer too. `projection` is not applied on this
      // road: the nodes are built from the whole records.
      return out;
    }
  }
  return SnapshotGraphReads::nodes_by_properties_projected(label, properties, values, projection);
}

}  // namespace zelkra::query::exec::write
