// The far-side gather: a few properties of many nodes named by id, read as columns of values in
// the order of the ids, for an Expand whose far node the plan reads only through its identity,
// labels and some properties.
//
// Three roads. When the ids are at least 1/8 of a label's nodes (and at least `scan_minimum`),
// one column scan of the label (label_property_columns.h) reads them, and each id is placed in
// its batch by a merge over the ascending ids: no record and no node value is built, and the
// node caches are left alone (the scan's kept columns serve the next query). Without a label the
// same holds against every live node: the column scans of every label place the ids each holds,
// and the few no scan placed (nodes without a label, ids of no node) are looked up. Otherwise
// (or when a scan declines), at least 256 ids are placed in the row groups that hold them: of
// each node table whose key range overlaps no other's and that holds an asked id per 128 rows
// or more (or whose first record batch a scan or gather kept), only the record batches holding an
// asked id are read (their fixed columns, and the asked properties' cells decoded from the node
// property pages), each kept for later gathers and scans as the label scans keep them, and each id
// is found by halving the batch's ascending ids. The rest (ids the memtable view holds, ids of
// overlapping tables, sparser or fewer ids, tables without usable pages) go to one projected batch
// lookup (NodeReader::batch_lookup) through the node caches, the memtable view (staged writes
// included) and the node tables.
//
// Sparse ids of a table still take its row groups whose fixed columns a scan kept (the scan that
// found them, say), and a batch whose hits lie in at most half of its pages of a property decodes
// only those pages ("Gather.pages"), keeping nothing. ZELKRA_GATHER_PAGES=0 turns both off.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

class SnapshotState;

// Counted once per property of a batch gathered from only the pages holding its hits.
inline constexpr std::string_view kGatherPagesEvent = "Gather.pages";
// The fewest ids the row-group road gathers.
inline constexpr size_t kRowGroupGatherMinimum = 256;

// The gathered columns of ids[0..n): slot i answers ids[i].
struct GatheredNodeColumns {
  std::vector<uint8_t> found;  // the node is live and carries the label (any when none)
  // The labels of a found node: an index into `label_sets` (names ascending).
  std::vector<uint32_t> label_set;
  std::vector<std::vector<std::string>> label_sets;
  // One column per property asked for; Null where the node lacks the property or is not found.
  std::vector<std::vector<core::Value>> columns;
  bool scanned = false;  // the label scan answered (else the lookups)
};

// Gathers `properties` of `ids` (ascending and distinct, else false and nothing read), with
// the found mask and the labels. Throws StorageError: the reads' errors, cancellation and
// time-outs.
bool gather_node_columns(const SnapshotState& snapshot, const std::optional<std::string>& label,
                         std::span<const core::NodeId> ids,
                         const std::vector<std::string>& properties, uint64_t scan_minimum,
                         GatheredNodeColumns& out);

}  // namespace zelkra::storage
