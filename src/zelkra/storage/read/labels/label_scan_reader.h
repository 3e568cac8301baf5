// LabelScanReader: the label scans of one snapshot: every live node of a label (or all), as
// records, flat records or Arrow columns; node counts, which a scan reconciles when the tables'
// statistics cannot give them; and the catalog facts the scans rest on (the node tables, their
// disjoint run, the label names). It holds the snapshot's state by reference and
// keeps nothing of its own.
//
// Label scans read the memtable view and the node tables with their side-cars
// (label_scan_reader.cc); over a disjoint run of tables with nothing in the memtable view a
// labelled scan first tries the label-membership road (label_membership_scan.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/read/labels/label_scan_table.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

namespace zelkra::storage {

class LabelScanReader {
 public:
  static constexpr size_t kScanPartRows = 16384;

  explicit LabelScanReader(const SnapshotState& state) : state_(state) {}

  // Every live node carrying `label` (every live node when none) whose properties satisfy every
  // predicate, ascending by identifier. With a projection, records keep only the properties it
  // names (predicates still test the properties they name). A labelled scan over the disjoint
  // run of node tables with nothing in the memtable view first tries the label-membership road
  // (label_membership_scan.h); otherwise, or when that declines, the newest version of every
  // node of the memtable view and of every node table is merged. With a projection a table's
  // properties come from its node property pages when it has usable ones. Throws
  // StorageError; nothing partial is returned.
  std::vector<NodeRecord> scan(
      const std::optional<std::string>& label,
      const std::optional<std::vector<std::string>>& projection = std::nullopt,
      std::span<const sst::predicates::PropertyPredicate> predicates = {}) const;
  // scan for the query executor, which keeps every row: the label-membership road only for a
  // label that holds at most a 32nd of the rows of the tables that may hold it (a batch lookup
  // per node costs many times a row of a table read in order), the merge otherwise.
  std::vector<NodeRecord> scan_in_order(
      const std::optional<std::string>& label,
      const std::optional<std::vector<std::string>>& projection,
      std::span<const sst::predicates::PropertyPredicate> predicates = {}) const;
  // The merge of scan alone, never the label-membership road (the authoritative answer).
  std::vector<NodeRecord> scan_merged(
      const std::optional<std::string>& label,
      const std::optional<std::vector<std::string>>& projection,
      std::span<const sst::predicates::PropertyPredicate> predicates) const;
  // scan(label) with the properties of each record as a PropertyList. Without a staged
  // overlay and without node tables, parts of kScanPartRows memtable entries or more are
  // decoded on the CPU pool.
  std::vector<FlatNodeRecord> scan_flat(const std::string& label) const;
  // The Arrow columns of scan_flat's records decoded without keeping the records: from the
  // committed memtable alone (label_scan_direct.h), or kept from the node tables' own columns
  // when the tables do not overlap and no memtable node lies in a table's key range
  // (label_scan_table_columns.h); none when the scan must go through the records.
  std::optional<std::vector<LabelScanColumn>> scan_columns(const std::string& label) const;

  // Every live node carrying `label` (any when none) that satisfies `predicates` and `accept`
  // (none: every row), at most `limit` of them; in ascending id order. With `requested`, rows
  // keep only those properties (the predicates' own are read to test them, then dropped).
  // When the node tables are one run of disjoint key ranges and the memtable holds no node
  // (each node has one version, in one table), the tables are read one after another in key
  // order and the scan stops at the table where the limit is met: later tables are never
  // opened. Labelled scans first ask the label side-cars (label_membership_scan.h). Otherwise
  // the memtable view and every node table are merged as streams in id order, a record batch
  // of a table decoded only when the merge reaches it, until the limit is met
  // (filtered_label_scan.cc). Throws StorageError.
  std::vector<NodeRecord> scan_filtered(
      const std::optional<std::string>& label,
      const std::optional<std::vector<std::string>>& requested,
      std::span<const sst::predicates::PropertyPredicate> predicates, uint64_t limit,
      const std::function<bool(const NodeRecord&)>& accept = {}) const;

  // Positions of every node table of the manifest, ascending.
  std::vector<size_t> node_tables() const;
  // The node tables with rows as one run of disjoint key ranges in ascending key order, to be
  // read one after another with nothing to merge; none when the memtable or the staged overlay
  // holds any node entry (tombstones included), when a table's min_key exceeds its max_key, or
  // when two ranges touch or overlap. Empty when there is nothing to read. Reads no object.
  std::optional<std::vector<size_t>> disjoint_tables() const;
  // The same run whatever the memtable and the staged overlay hold: the newest version of a node
  // that neither holds lies in the one table whose range holds its id.
  std::optional<std::vector<size_t>> disjoint_table_run() const;
  // Every label name the snapshot knows: the schema's labels, the label dictionary (the
  // working one in a staged snapshot) and the scope of every single-label node table; sorted,
  // without repeats.
  std::vector<std::string> names() const;
  // The number of live nodes (carrying `label`, or all) from the tables' statistics alone;
  // none when they cannot give an exact count: the memtable or the overlay holds a node, the
  // node tables overlap, or a table's statistics are inconsistent. Reads no object.
  std::optional<uint64_t> count_from_metadata(std::optional<std::string_view> label) const;
  // The number of live nodes carrying `label` (all live nodes when none), as scan counts
  // them: the counts cached for the snapshot's memtable generation, then the tables'
  // statistics (count_from_metadata, which also fills the cache), then a reconciling scan of
  // every node with no property decoded, whose per-label tallies are cached when the snapshot
  // holds the memtable index and its generation (label_counts.cc). Throws the scan's
  // StorageError.
  uint64_t count(std::optional<std::string_view> label) const;

 private:
  // The bounded stream merge of scan_filtered: `keep` receives the newest live version of each
  // node in id order that passes `predicates`, until `out` holds `limit` records. False when a
  // table's rows are not in ascending id order (the caller then merges the whole scan). With a
  // label, the memtable entries read are those that may be of the label (label_memtable_entries.h)
  // and `keep` receives only nodes of the label.
  bool merge_bounded(const std::optional<std::string>& label,
                     const std::optional<std::vector<std::string>>& columns,
                     std::span<const sst::predicates::PropertyPredicate> predicates, uint64_t limit,
                     const std::function<void(NodeRecord)>& keep,
                     std::vector<NodeRecord>& out) const;
  // scan_flat of the committed memtable alone (no staged overlay).
  std::vector<FlatNodeRecord> scan_committed_flat(const std::string& label) const;
  // scan_columns of a snapshot with node tables (label_scan_table_columns.h).
  std::optional<std::vector<LabelScanColumn>> tables_and_memtable_columns(
      const std::string& label) const;
  // scan_flat of a snapshot with node tables: scan's records, flattened.
  std::vector<FlatNodeRecord> scan_tables_flat(const std::string& label) const;

  const SnapshotState& state_;
};

}  // namespace zelkra::storage
