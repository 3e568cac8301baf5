/*
 * Answers the catalog calls from a snapshot: three of them turn a list of names into a one-column
 * table, and the fourth builds a graph of labels and edge types. For that graph the memtable's
 * node labels are gathered once, then each edge type is summarised to a source and a target label,
 * from the schema or from a sampled edge. Nodes and relationships meet through identifiers
 * computed from the label name, so neither list has to look into the other.
 */
#include "zelkra/query/exec/procedures/catalog_procedures.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/query/exec/schema_overview.h"
#include "zelkra/storage/read/schema_samples.h"

namespace zelkra::query::exec::procedures {
namespace {

using core::NodeId;
using Endpoints = std::pair<NodeId, NodeId>;

// Keeps the order of `names`; an empty list gives a table that still has its column but no rows.
ProcedureTable name_list(std::string column, const std::vector<std::string>& names) {
  ProcedureTable table{{std::move(column)}, {}};
  table.rows.reserve(names.size());
  for (const std::string& name : names) table.rows.push_back({RuntimeValue::string(name)});
  return table;
}

// A label left empty means that end could not be determined.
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
  // A declared type is settled by its definition alone: no edge is read, even if the stored edges
  // join other labels.
  if (const auto def = schema.edge_types.find(edge_type); def != schema.edge_types.end()) {
    summary.source_label = def->second.src_label;
    summary.target_label = def->second.dst_label;
    return summary;
  }
  // Without a live edge there is nothing to sample, and both labels stay empty.
  const std::optional<Endpoints> sample = storage::sample_edge_endpoints(snapshot, edge_type);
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
  const std::map<NodeId, std::string> node_labels = storage::memtable_node_labels(snapshot);
  RuntimeValue::List relationships;
  for (const std::string& edge_type : snapshot.edges().type_names()) {
    // A fresh summary per type, which is why its name can be moved out below.
    EdgeTypeSummary summary = summarise_edge_type(snapshot, edge_type, node_labels);
    // Both ends are needed for a relationship, so a type with one unknown end is left out while
    // the others go on.
    if (!summary.source_label || !summary.target_label) continue;
    RelValue rel;
    rel.edge_type = std::move(summary.edge_type);
    rel.src = schema::schema_overview_node_id(*summary.source_label);
    rel.dst = schema::schema_overview_node_id(*summary.target_label);
    relationships.push_back(RuntimeValue::rel(std::move(rel)));
  }
  ProcedureTable table{{"nodes", "relationships"}, {}};
  // There is exactly one row, even when both lists are empty.
  table.rows.push_back(
      {RuntimeValue::list(std::move(nodes)), RuntimeValue::list(std::move(relationships))});
  return table;
}

}  // namespace

ProcedureTable call_catalog_procedure(const std::string& namespace_name, const std::string& name,
                                      const std::vector<parser::Expr>& arguments,
                                      const storage::Snapshot& snapshot) {
  const std::string display = namespace_name + "." + name;
  // Comes before the name is compared, so an unknown name with an argument is refused for the
  // argument.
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
  // Also reached from the "db" branch when none of its three names matched, as with
  // `db.visualization`.
  throw procedure_error(fmt::format(
      "unknown procedure `{}` (available: db.labels, db.relationshipTypes, db.propertyKeys, "
      "db.schema.visualization)",
      display));
}

}  // namespace zelkra::query::exec::procedures
