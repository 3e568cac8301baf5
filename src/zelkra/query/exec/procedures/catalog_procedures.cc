#include "zelkra/query/exec/procedures/catalog_procedures.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/query/exec/schema_overview.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::query::exec::procedures {
namespace {

using core::NodeId;
using Endpoints = std::pair<NodeId, NodeId>;

ProcedureTable name_list(std::string column, const std::vector<std::string>& names) {
  ProcedureTable table{{std::move(column)}, {}};
  table.rows.reserve(names.size());
  for (const std::string& name : names) table.rows.push_back({RuntimeValue::string(name)});
  return table;
}

// Node id -> the first label of its memtable record, for every live node the memtable holds.
std::map<NodeId, std::string> memtable_node_labels(const storage::SnapshotState& state) {
  std::map<NodeId, std::string> labels;
  storage::MemtableRange range = storage::memtable_node_range(state.memtable());
  while (std::optional<storage::MemtableItem> item = range.next()) {
    if (item->second->is_tombstone()) continue;
    const std::vector<uint32_t> ids =
        core::NodeWriteRecord::labels_from_json(*item->second->payload);
    if (ids.empty()) continue;
    const std::string* name = state.label_dict().name_of(ids.front());
    if (name == nullptr) continue;
    labels.insert_or_assign(item->first->as_node()->id, *name);
  }
  return labels;
}

// The type's first live edge in the memtable, in key order.
std::optional<Endpoints> memtable_sample(const storage::SnapshotState& state,
                                         const std::string& edge_type) {
  storage::MemtableRange range = storage::memtable_range_for_name(state.memtable(), edge_type);
  while (std::optional<storage::MemtableItem> item = range.next()) {
    if (item->second->is_tombstone()) continue;
    const storage::MemKey::Edge* key = item->first->as_edge();
    return Endpoints{key->src, key->dst};
  }
  return std::nullopt;
}

// The first live edge of the type's forward tables, decoding one table at a time in the
// index's order and stopping at the first table that has one.
std::optional<Endpoints> table_sample(const storage::SnapshotState& state,
                                      const std::string& edge_type) {
  const storage::SstGroup* group =
      state.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group == nullptr) return std::nullopt;
  for (const size_t position : group->positions) {
    const storage::Bytes bytes = state.fetch_object_checked(state.sst_at(position));
    const storage::sst::edges::EdgeSstReader reader =
        storage::sst::edges::EdgeSstReader::open(std::string(
            reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())));
    for (const storage::sst::edges::EdgeSstEdge& edge : reader.decode_edges()) {
      if (!edge.tombstone) return Endpoints{edge.key, edge.partner};
    }
  }
  return std::nullopt;
}

struct EdgeTypeSummary {
  std::string edge_type;
  std::optional<std::string> source_label;
  std::optional<std::string> target_label;
};

EdgeTypeSummary summarise_edge_type(const storage::Snapshot& snapshot, const std::string& edge_type,
                                    const std::map<NodeId, std::string>& node_labels) {
  const storage::SnapshotState& state = snapshot.state();
  const catalog::Schema& schema = state.manifest().schema;
  EdgeTypeSummary summary{edge_type, std::nullopt, std::nullopt};
  if (const auto def = schema.edge_types.find(edge_type); def != schema.edge_types.end()) {
    summary.source_label = def->second.src_label;
    summary.target_label = def->second.dst_label;
    return summary;
  }
  std::optional<Endpoints> sample = memtable_sample(state, edge_type);
  if (!sample) sample = table_sample(state, edge_type);
  if (!sample) return summary;
  // The source first, then the target: one lookup at a time.
  summary.source_label = snapshot.nodes().resolve_label(sample->first, node_labels);
  summary.target_label = snapshot.nodes().resolve_label(sample->second, node_labels);
  return summary;
}

ProcedureTable schema_visualization(const storage::Snapshot& snapshot) {
  const storage::SnapshotState& state = snapshot.state();
  RuntimeValue::List nodes =
      schema::schema_overview_rows(snapshot.labels().names(), state.manifest().schema);
  const std::map<NodeId, std::string> node_labels = memtable_node_labels(state);
  RuntimeValue::List relationships;
  for (const std::string& edge_type : snapshot.edges().type_names()) {
    EdgeTypeSummary summary = summarise_edge_type(snapshot, edge_type, node_labels);
    if (!summary.source_label || !summary.target_label) continue;
    RelValue rel;
    rel.edge_type = std::move(summary.edge_type);
    rel.src = schema::schema_overview_node_id(*summary.source_label);
    rel.dst = schema::schema_overview_node_id(*summary.target_label);
    relationships.push_back(RuntimeValue::rel(std::move(rel)));
  }
  ProcedureTable table{{"nodes", "relationships"}, {}};
  table.rows.push_back(
      {RuntimeValue::list(std::move(nodes)), RuntimeValue::list(std::move(relationships))});
  return table;
}

}  // namespace

ProcedureTable call_catalog_procedure(const std::string& namespace_name, const std::string& name,
                                      const std::vector<parser::Expr>& arguments,
                                      const storage::Snapshot& snapshot) {
  const std::string display = namespace_name + "." + name;
  if (!arguments.empty()) {
    throw procedure_error(fmt::format("procedure `{}` takes no arguments", display));
  }
  if (namespace_name == "db") {
    if (name == "labels") return name_list("label", snapshot.labels().names());
    if (name == "relationshipTypes") {
      return name_list("relationshipType", snapshot.edges().type_names());
    }
    if (name == "propertyKeys")
      return name_list("propertyKey", snapshot.properties().property_keys());
  } else if (namespace_name == "db.schema" && name == "visualization") {
    return schema_visualization(snapshot);
  }
  throw procedure_error(fmt::format(
      "unknown procedure `{}` (available: db.labels, db.relationshipTypes, db.propertyKeys, "
      "db.schema.visualization)",
      display));
}

}  // namespace zelkra::query::exec::procedures
