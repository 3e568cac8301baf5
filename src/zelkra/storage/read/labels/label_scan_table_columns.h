// The columns of a label scan taken from the node tables' own Arrow columns: the Arrow road of
// scan_label_arrow once the nodes live in tables.
//
// It answers only where every node has one version: the tables form one run of disjoint key
// ranges, and no node entry of the memtable view (tombstones included) lies in a table's range.
// Memtable nodes of the label are placed among the tables' rows by id, their columns built from
// their records as the record road builds them. The
// typed property columns decoded from Parquet are then kept as Arrow: the rows of the label are
// sliced out of each record batch (tombstones and rows of other labels left out), the slices
// concatenated in key order and given the type the record road gives the same values
// (label_scan_table.h): Int32 -> int64, Float32 -> double, LargeUtf8 -> utf8, FloatVector ->
// list<float>; the other types as stored. A property with no value in any scanned row has no
// column, as in the record road. The fixed columns (id, label, labels, lsn, schema_version)
// are built from the rows' fixed columns. Properties a table does not type (its overflow JSON,
// which holds every property of a namespace without declared properties) are decoded from each
// row's JSON straight into column builders.
//
// It declines (none) wherever the record road's answer could differ or the types are not
// direct: no scanned row, a present Json or Int8Vector cell, an overflow value that is Null, a
// list, a map or a quantised vector, an overflow name the table also types, one property of two
// kinds, text past 32-bit offsets, overflow JSON that does not parse. The caller then takes the
// road through records, which this one equals wherever it answers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/read/labels/label_scan_table.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

class SnapshotState;

// `tables`: the disjoint run of node tables (positions in the manifest) in ascending key order;
// `memtable_records`: the memtable view's live nodes carrying `label`, ascending, none inside a
// table's key range. Throws StorageError: the table reads' errors (node_table_scan.h), query
// cancellation and time-outs, "arrow column build: {}" when Arrow refuses a column.
std::optional<std::vector<LabelScanColumn>> table_label_scan_columns(
    const SnapshotState& snapshot, const std::string& label, const std::vector<size_t>& tables,
    std::vector<NodeRecord> memtable_records = {});

}  // namespace zelkra::storage
