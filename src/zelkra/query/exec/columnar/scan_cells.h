// The columnar pipeline's scan start read as cells: the scanned nodes (of one label, or of every
// label) as ids in scan order with the cells of the properties the query reads, taken from the
// labels' column scans. No node value is built per scanned node; the pipeline reads a property
// where it lives and builds a node value only for a match whose node an expression needs whole.
//
//   NodeScan a:User [a.age < 79]        columns [age, score] of every :User node
//     -> 600k NodeValues (record scan)  ->  ids + kept cells of the nodes that pass
//
// A scan with predicates first tests the predicates' cells alone (the rows' ids read only where a
// row passes); when at most one node in kFewShare passes (and no more than kMostLookups), those
// nodes are looked up with the read properties instead (as the filtered column scan does), else
// every read property is scanned; where the predicates test every read property, the one scan
// that tests them keeps the passing nodes' cells (ZELKRA_TESTED_CELLS_ONCE=0: ids first). A scan
// of every node finds its few passing nodes (at most one in kFewShare * 8: a lookup without a
// label costs more) by one scan of every node whatever its labels; else it reads the passing nodes'
// cells by one more scan of every node, the cells tested first (ZELKRA_EVERY_NODE_CELLS_FIRST=0:
// each label's columns first). Each label's columns are read without predicates, or where that scan
// declines: a node of several labels in the scan of the least of them, the labels' nodes merged by
// id, and where the nodes seen are not all the nodes (nodes without a label are in no label's
// columns) every node's cells in one scan. ZELKRA_EVERY_NODE_SCAN=0 keeps to each label's columns
// (declining without them all).
//
// ZELKRA_COLUMNAR_SCAN_CELLS=0 turns it off (the scan then builds node values as the record
// scan gives them). Profile events: "Columnar.scan_cells" (the scan was read as cells),
// "Columnar.scan_lookups" (few nodes passed and were looked up), "Columnar.every_label_scan"
// (a scan of every node read from each label's columns), "Columnar.every_node_scan" (from one
// scan of every node).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/core/value/column_cells.h"
#include "zelkra/query/exec/columnar/cell_predicates.h"
#include "zelkra/query/exec/columnar/far_nodes.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

// A node in kFewShare or fewer passing the scan's predicates, and no more than kMostLookups
// nodes, are looked up rather than scanned: a lookup of a node not yet cached reads its record
// (50k lookups took 3 s on a first query, against 0.1 s for scanning the read columns).
inline constexpr size_t kFewShare = 8;
inline constexpr size_t kMostLookups = 4096;

// The scanned nodes kept as cells, in scan order (ascending id).
class ScanCells {
 public:
  size_t size() const { return ids_.size(); }
  const std::vector<core::NodeId>& ids() const { return ids_; }
  const std::vector<std::string>& properties() const { return properties_; }

  // The place of `id`, looked for in [first, end) first, then among all; size() when absent.
  size_t find(const core::NodeId& id, size_t first, size_t end) const;
  // The column of `property` among the kept ones, or properties().size().
  size_t column(const std::string& property) const;
  // The cell of node `at` in `column`; it views the kept bytes.
  cells::Cell cell(size_t at, size_t column) const;
  RuntimeValue value(size_t at, size_t column) const;
  // The node at `at` as a read node: its identity, its labels and the kept properties it holds
  // (not Null).
  NodeValue node(size_t at) const;

  // One scanned batch: the nodes kept from it, in id order.
  using Chunk = KeptCellChunk;

 private:
  friend class ScanCellsBuilder;
  std::vector<std::string> properties_;
  std::vector<Chunk> chunks_;
  std::vector<core::NodeId> ids_;
  std::vector<std::pair<uint32_t, uint32_t>> at_;  // per place: chunk, row
};

// The scan start: kept cells, or (few passed) the passing nodes looked up with `properties`.
struct ScanStart {
  std::optional<ScanCells> cells;
  std::vector<NodeValue> nodes;
};

// Whether the scan start is read as cells (ZELKRA_COLUMNAR_SCAN_CELLS, on unless `0`).
bool scan_cells_on(const core::EnvLookup& env);

// Whether a scan of every node reads every node table row once whatever its labels
// (ZELKRA_EVERY_NODE_SCAN, on unless exactly `0`; read at each call): this scan start, and the
// record road's filtered scan of every node (column_filtered_scan.h).
bool every_node_scan_on();

// Whether a scan start of every node under predicates, where too many nodes pass to look them up,
// reads the passing nodes' cells by one scan of every node that tests the cells first, before
// each label's columns (ZELKRA_EVERY_NODE_CELLS_FIRST, on unless exactly `0`; read at each call).
bool every_node_cells_first_on();

// Whether the scan that keeps the passing nodes' cells, where too many pass to look them up,
// leaves out the row groups and pages that the page screen shows hold no passing row, as the
// test of the predicates' cells alone does (ZELKRA_SCAN_START_SCREEN, on unless exactly `0`;
// read at each call).
bool start_screen_on();

// The nodes of `label` (every node without one) that pass `predicates` (resolved, without
// parameters), with the named `properties` (each once; the predicates' among them) kept: ids and
// cells, or the few passing nodes looked up (without `values`, nodes carrying their ids alone).
// None when a column scan declines. Throws what the reads throw.
std::optional<ScanStart> scan_start_cells(const GraphReads& reads,
                                          const std::optional<std::string>& label,
                                          const std::vector<std::string>& properties,
                                          const std::vector<plan::PropertyPredicate>& predicates,
                                          bool values);

}  // namespace zelkra::query::exec::columnar
