// The column road of a filtered label scan: a scan of one label with pushed-down predicates
// reads only the predicates' properties, as column batches (GraphReads::scan_label_columns),
// keeps the nodes that pass (CellPredicates, the scan's own definition of each predicate) and
// builds node values for those nodes alone, with one batch lookup. A rejected node costs a few
// cells instead of a decoded record.
//
//   NodeScan(n:P, predicates=[n.s STARTS WITH 'k1'])
//     columns [s] of every :P node  ->  ids that pass  ->  batch_lookup_nodes(P, ids)
//
// The scan of one label hands the predicates to the column scan as its filter too, so that a
// flushed table's ids and labels are read only in the row groups where a row passes
// (scan_label_property_columns).
//
// The nodes come out in ascending id order, as the record scan gives them, each with its whole
// record (a projection only trims what a record scan reads). The road declines (none) where the
// column road declines, and where more than one node in kLookupShare passes: a lookup per node
// then costs more than reading the records in order. On 100k flushed nodes a filter that keeps
// few nodes answers in 2-4 ms where the record scan takes 190-330 ms; one that keeps half of
// them in 245 ms against 330 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

inline constexpr size_t kLookupShare = 8;

// With a `limit`, only the first `limit` nodes that pass (in id order) are looked up, and only
// they count against kLookupShare. Counts "ColumnFilteredScan.answer" and
// "ColumnFilteredScan.declined" in the profile registry. Throws what the scan and the lookups
// throw.
std::optional<std::vector<NodeValue>> column_filtered_scan(
    const GraphReads& reads, const std::string& label,
    const std::vector<plan::PropertyPredicate>& predicates,
    std::optional<uint64_t> limit = std::nullopt);

// The same road for a scan of every node (`MATCH (n) WHERE ...`): one scan of every node whatever
// its labels (GraphReads::scan_every_node_columns, counted as "ColumnFilteredScan.every_node"),
// which tests the cells first as a labelled scan does. Where that scan declines, or with
// ZELKRA_EVERY_NODE_SCAN=0: each label's columns are read in turn, a node carrying several
// labels being taken only in the scan of the least of them (by the label sets the batches
// carry), and the ids that pass are merged into one ascending list. Nodes without any label are
// in no label's columns, so that road declines unless the nodes it saw number exactly
// count_nodes() (and where any label's scan declines, or no label is known). Counts as
// column_filtered_scan does.
std::optional<std::vector<NodeValue>> column_filtered_scan_every_label(
    const GraphReads& reads, const std::vector<plan::PropertyPredicate>& predicates,
    std::optional<uint64_t> limit = std::nullopt);

}  // namespace zelkra::query::exec
