// Batch scans: record batches of a node SST to the node rows that satisfy a list of pushed-down
// predicates, up to a row limit shared by every batch and table of one scan.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

namespace arrow {
class RecordBatch;
class RecordBatchReader;
}  // namespace arrow

namespace zelkra::storage::sst::nodes {

struct ScanContext {
  const catalog::LabelDef* label = nullptr;  // its property definitions give the typed columns
  std::string fallback_label;
  const catalog::LabelDict* labels = nullptr;
  std::span<const predicates::PropertyPredicate> predicates;
  std::optional<std::string> required_label;
  std::optional<std::vector<std::string>> requested;  // absent: every property
  std::optional<std::set<std::string>> output;        // absent: keep every property read
  uint64_t row_limit = UINT64_MAX;
};

// Appends the live rows of `batch` that carry the required label and satisfy the predicates,
// while `out` holds fewer than the row limit; returns the rows examined. A predicate's property
// is read and tested even when it is not requested, then dropped from the output. Tombstoned
// rows are skipped. Throws StorageError ("node_id column missing", "tombstone column missing",
// "lsn column missing", "__schema_version column missing", "node_id row length != 16", property
// decoding errors, overflow JSON as StorageError::Json).
uint64_t scan_batch(const arrow::RecordBatch& batch, const ScanContext& context,
                    std::vector<NodeRecord>& out);

// Scans every batch of `reader` until the row limit; between batches, while the limit is not
// reached, checks `limits` (cancellation, then deadline). Returns (rows decoded, rows examined),
// both saturating ("parquet limited read: {}").
std::pair<uint64_t, uint64_t> limited_scan(arrow::RecordBatchReader& reader,
                                           const ScanContext& context, std::vector<NodeRecord>& out,
                                           const QueryLimits* limits = nullptr);

}  // namespace zelkra::storage::sst::nodes
