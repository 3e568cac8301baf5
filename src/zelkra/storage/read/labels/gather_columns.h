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
//
// A query that gathers one far node's ids batch by batch may pass its GatherDemand: a table's
// share is then judged over the whole query, the ids its earlier batches asked of the table and
// the ids the query foretells at the table's share of those asked so far, so that batches each
// sparse in a table the query reads much of take its row groups from the first (which keeps them
// for the rest) instead of looking every id up, and a batch of fewer than 256 ids of a query that
// asks more takes the row groups too ("Gather.demand_row_groups" where the batch alone would have
// been looked up). A batch that alone asks fewer than one id per 1,024 rows of a table still looks
// that table's ids up: hundreds of such batches decode a page per id afresh each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

class SnapshotState;

// Counted once per property of a batch gathered from only the pages holding its hits.
inline constexpr std::string_view kGatherPagesEvent = "Gather.pages";
// The fewest ids the row-group road gathers.
inline constexpr size_t kRowGroupGatherMinimum = 256;

// Counted once per table that the demand of the whole query sends to its row groups where the
// batch's own share would have looked its ids up.
inline constexpr std::string_view kGatherDemandEvent = "Gather.demand_row_groups";

// What the gathers of one query ask, over all the batches of one far node, kept by the caller
// from one gather to the next.
struct GatherDemand {
  // The distinct ids the query foretells it gathers in all, this batch's included (fewer than
  // those asked so far: none foretold beyond them).
  uint64_t foretold = 0;
  uint64_t asked = 0;  // the ids the earlier batches asked
  // Of those, the ids of each node table's key range (not overlaid by the memtable), by path.
  std::unordered_map<std::string, uint64_t> asked_of;
};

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
// the found mask and the labels; with `demand`, the tables choose their road from the whole
// query's and add this batch's ids to it. Throws StorageError: the reads' errors, cancellation
// and time-outs.
bool gather_node_columns(const SnapshotState& snapshot, const std::optional<std::string>& label,
                         std::span<const core::NodeId> ids,
                         const std::vector<std::string>& properties, uint64_t scan_minimum,
                         GatheredNodeColumns& out, GatherDemand* demand = nullptr);

}  // namespace zelkra::storage
