// A label scan with pushed property predicates that stops at a number of rows. When the node
// tables are one run of disjoint key ranges and the memtable holds no node (each node has one
// version, in one table), the tables are read one after another in key order and the scan stops
// at the table where the limit is met: later tables are never opened. Labelled scans first ask
// the label side-cars (label_membership_scan.h). Otherwise the whole merged scan runs and is cut.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/property_predicate.h"

namespace zelkra::storage {

class Snapshot;

// Every live node carrying `label` (any when none) that satisfies `predicates` and `accept`
// (none: every row), at most `limit` of them; in ascending id order. With `requested`, rows keep
// only those properties (the predicates' own are read to test them, then dropped). Throws
// StorageError.
std::vector<NodeRecord> scan_label_filtered(
    const Snapshot& snapshot, const std::optional<std::string>& label,
    const std::optional<std::vector<std::string>>& requested,
    std::span<const sst::predicates::PropertyPredicate> predicates, uint64_t limit,
    const std::function<bool(const NodeRecord&)>& accept = {});

}  // namespace zelkra::storage
