// The samples the schema overview of a snapshot reads: which label the memtable gives each live
// node, and one live edge of a type with its endpoints, taken from the memtable first and then
// from the type's forward edge tables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage {

// Node id -> the first label of its memtable record, for every live node the memtable holds.
std::map<core::NodeId, std::string> memtable_node_labels(const Snapshot& snapshot);

// The (source, target) of the type's first live edge: the memtable's in key order, else the
// first one of its forward tables, decoding one table at a time in the index's order and
// stopping at the first table that has one. None when the type has no live edge there.
std::optional<std::pair<core::NodeId, core::NodeId>> sample_edge_endpoints(
    const Snapshot& snapshot, const std::string& edge_type);

}  // namespace zelkra::storage
