// The label-membership road of a labelled scan: over the disjoint run of node tables (nothing in
// the memtable view), the ids of the label's nodes come from each table's label index
// ("{id}-nodes.labelidx.pidx", storage/index/label/label_index_reader.h), 512 at a time, and
// exactly those nodes are fetched by batch lookup, checked to carry the label, filtered by the
// predicates and trimmed to the projection.
//
// The road either answers the whole scan or declines (none), and the scan then merges the
// tables itself. It declines whenever something it relies on is absent or disagrees: a table
// that may hold the label without a paged label index or with inconsistent label statistics, a
// label missing from a table's counts, an index that is missing, changed, damaged or foreign
// (is_shortcut_fallback), more or fewer ids than the counts promise, a cursor that does not
// advance, a looked-up node that is absent or lacks the label, and a projection over tables whose
// properties live in node property pages (the merge reads those cheaper). Cancellation,
// time-outs, other store errors and every error of the batch lookup fail it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

namespace zelkra::storage {

class SnapshotState;

inline constexpr size_t kLabelMembershipBatchIds = 512;

// `ssts`: LabelScanReader::disjoint_tables (ascending key ranges). `limit`: return as soon as this
// many records passed the predicates. Records in ascending id order. Throws StorageError,
// "label candidate count overflows" among them.
std::optional<std::vector<NodeRecord>> label_membership_scan(
    const SnapshotState& snapshot, std::string_view label, std::span<const size_t> ssts,
    std::span<const sst::predicates::PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection,
    std::optional<uint64_t> limit = std::nullopt);

}  // namespace zelkra::storage
