// Helpers of the edge reads: memtable edge versions as records, and the live records of a
// version map.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/record/edge_record.h"
#include "zelkra/storage/record/version_merge.h"

namespace zelkra::storage {

// The record of a memtable edge version; none for a tombstone. Throws StorageError::Json when
// the payload is no edge write record.
std::optional<EdgeRecord> memtable_edge_record(std::string_view edge_type, const MemKey::Edge& key,
                                               const MemtableEntry& entry);

// The live records in ascending key order.
template <class Key>
std::vector<EdgeRecord> collect_live_edges(VersionMap<Key, EdgeRecord>& versions) {
  std::vector<EdgeRecord> records;
  versions.for_each_live(
      [&](const Key&, EdgeRecord& record) { records.push_back(std::move(record)); });
  return records;
}

}  // namespace zelkra::storage
