// The label document scan of the exact full-text search: every live node of a label with only
// the projected properties, one at a time, so that a search that reads the label twice never
// holds it whole where the node tables allow it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

class SnapshotState;

// Event counter of the profile registry: one call per scan that streams the disjoint run of
// node tables.
inline constexpr std::string_view kStreamedLabelScanEvent = "LabelScan.streamed";

// Every live node carrying `label`, keeping only the `projection` properties (sorted,
// distinct), handed to `visit` one at a time. Over the disjoint run of node tables (nothing in
// the memtable view) the tables are read one after another in key order, each from its node
// property pages where they serve, else record batch by record batch, so at most one table's
// rows are held at once; otherwise the merged label scan's records are visited in id order.
// Throws StorageError, and whatever `visit` throws (the scan stops there).
void visit_label_nodes_projected(const SnapshotState& state, const std::string& label,
                                 const std::vector<std::string>& projection,
                                 const std::function<void(const NodeRecord&)>& visit);

}  // namespace zelkra::storage
