// The answer of EdgeTypeCount: the relationships of the listed types whose two ends are stored
// nodes carrying the count's end labels. The store keeps a relationship whose end node was deleted
// without it (or never written: an edge write does not check its ends), and count_edges counts it,
// but the Expand that the count replaces gives such a relationship no row. So the ends are
// screened: every type's edges are read in one pass (GraphReads::partner_table) and the distinct
// ends are screened for existence and labels in batches from the label side-cars, as a counted
// expansion screens its partners.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/graph_reads.h"

namespace zelkra::query::exec {

// The labels each end of a counted relationship carries (every one of them; none: any node),
// by the stored direction: `source` for the start node, `target` for the end node.
struct EdgeEndLabels {
  std::vector<std::string> source;
  std::vector<std::string> target;
  bool scans_targets = false;  // the replaced match scans the end nodes, else the start nodes
};

// The number of relationships of `types` (summed in order) joining two stored nodes that carry
// `end_labels`. As the match it replaces, it fails when the scan's nodes (those of the scanned
// end's label, or every node) or the matched relationships are more than the row cap. Throws
// ExecError.
uint64_t count_joined_edges(const GraphReads& reads, const std::vector<std::string>& types,
                            const EdgeEndLabels& end_labels, const core::EnvLookup& env);

}  // namespace zelkra::query::exec
