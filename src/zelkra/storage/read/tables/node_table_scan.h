// The node table road of label scans: every stored row of one node table as a version (a
// tombstone or a record), either decoded from the table itself or, with a projection, with the
// properties taken from the table's node property pages.
//
// The whole read opens the table as node lookups do (node_table_input.h: whole below the
// ranged-read threshold, by ranges above it, columns matched by name) and decodes only the
// columns the scan needs: the fixed columns, the typed columns of the needed names and the
// overflow column when a needed name has no typed column (every column without needed names).
// Predicates are pushed into the decoding only when the caller's version map cannot meet another
// version of the same node (the disjoint run of tables over an empty memtable), since an older
// version must not win because the newer one failed a predicate.
//
// The projected read takes the five fixed columns from the table and the needed properties
// from its node property pages. It declines (none) whenever the pages cannot be trusted for this
// table or this request: no usable descriptor, a damaged, missing or foreign object, rows that
// disagree with the table's ids or ordinals, or a request over the pages' own limits; the
// caller then reads the table whole. Cancellation, time-outs and other store errors fail it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

namespace arrow {
class RecordBatch;
}

namespace zelkra::storage {

class SnapshotState;

// One stored row of a node table: a record, or a tombstone when absent.
using NodeVersionSink =
    std::function<void(const core::NodeId& id, uint64_t lsn, std::optional<NodeRecord> record)>;

// Every row of `sst` in storage order, handed to `sink`. `needed`: the property names to
// materialise (absent: all); `pushed`: predicates a row must satisfy to be handed on at all
// (rows that fail them are left out, tombstones never). Throws StorageError: the open's errors,
// "parquet build: {}", "parquet read: {}", the column and decoding errors of the rows,
// StorageError::Cancelled / Timeout before each record batch inside a query.
void read_node_table_rows(const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
                          const std::optional<std::vector<std::string>>& needed,
                          std::span<const sst::predicates::PropertyPredicate> pushed,
                          const NodeVersionSink& sink);

struct NodeTableInput;

// Every record batch of the opened table's planned row groups and columns, in storage order,
// the running query's limits checked before each batch; stops when `visit` returns false.
// Throws StorageError: "parquet build: {}", "parquet read: {}", Cancelled / Timeout, or the
// store's own error.
void for_each_node_table_batch(const NodeTableInput& table, const sst::nodes::ReadPlan& plan,
                               const std::function<bool(const arrow::RecordBatch&)>& visit);

struct ProjectedTableRow {
  core::NodeId id;
  uint64_t lsn = 0;
  std::optional<NodeRecord> record;  // none: a tombstone
};

// Every row of `sst` with only the `needed` properties (sorted, distinct; may be empty), from
// the table's fixed columns and its node property pages; none when declined (see above).
std::optional<std::vector<ProjectedTableRow>> projected_node_scan(
    const SnapshotState& snapshot, const catalog::SstDescriptor& sst,
    const std::vector<std::string>& needed);

}  // namespace zelkra::storage
