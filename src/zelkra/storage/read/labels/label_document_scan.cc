/*
 * Hands a label's live nodes to a callback, table by table when the node tables form a disjoint
 * run, else from the merged scan. Both table readers feed one lambda, which checks the label and
 * trims the properties.
 */
#include "zelkra/storage/read/labels/label_document_scan.h"

#include <set>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/labels/label_scan_reader.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/read/tables/node_table_scan.h"

namespace zelkra::storage {

void visit_label_nodes_projected(const SnapshotState& state, const std::string& label,
                                 const std::vector<std::string>& projection,
                                 const std::function<void(const NodeRecord&)>& visit) {
  const LabelScanReader labels(state);
  const std::optional<std::vector<size_t>> disjoint = labels.disjoint_tables();
  if (!disjoint) {
    for (const NodeRecord& record : labels.scan_merged(label, projection, {})) visit(record);
    return;
  }
  core::profile::record(kStreamedLabelScanEvent, 0);
  // Over the disjoint run each node has one version, in one table: a row is the node's answer.
  const std::set<std::string, std::less<>> kept(projection.begin(), projection.end());
  const auto offer = [&](std::optional<NodeRecord>& record) {
    // The table check below only rules out whole tables, so each row's own labels decide: scanning
    // for A drops a row labelled only B.
    if (!record || !record->labels.contains(label)) return;
    // The table's own columns may carry more than was asked for.
    std::erase_if(record->properties,
                  [&](const auto& property) { return !kept.contains(property.first); });
    // The record goes away with its row or its table's rows, so a visitor must copy what it keeps.
    visit(*record);
  };
  for (const size_t position : *disjoint) {
    if (!sst_has_label(state.manifest(), position, label)) continue;
    const catalog::SstDescriptor& sst = state.sst_at(position);
    // An empty vector still counts as an answer; only a missing one sends the table to the row
    // reader below.
    if (std::optional<std::vector<ProjectedTableRow>> rows =
            projected_node_scan(state, sst, projection)) {
      for (ProjectedTableRow& row : *rows) offer(row.record);
      continue;
    }
    read_node_table_rows(
        state, sst, projection, {},
        [&](const core::NodeId&, uint64_t, std::optional<NodeRecord> record) { offer(record); });
  }
}

}  // namespace zelkra::storage
