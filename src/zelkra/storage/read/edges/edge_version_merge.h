// The newest version of every edge of one type, streamed: the memtable, the staged overlay and
// every forward table of the type are each read in (src, dst) order and merged on the fly,
// without a map of all versions. The greatest LSN wins, the first source on a tie (memtable,
// staged overlay, tables in catalog order), as in every edge read. Only the key columns of a
// table are decoded; a number property is read for the winning versions alone, and only when
// asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {

struct MergedEdgeVersion {
  core::NodeId src;
  core::NodeId dst;
  bool live = false;
  // The number property asked for: an F64 as is, an I64 converted; none for any other value,
  // for no such property, for a tombstone and when no property was asked for.
  std::optional<double> number;
};

struct MergedEdgeProperties {
  core::NodeId src;
  core::NodeId dst;
  bool live = false;
  // Per property asked for: its value, none where the edge lacks it or is a tombstone.
  std::vector<std::optional<core::Value>> values;
};

// Calls `visit` once per edge key of `edge_type` as merge_edge_versions does, with the named
// `properties` of its newest version, each read alone (no property map built).
void merge_edge_property_versions(const SnapshotState& state, std::string_view edge_type,
                                  const std::vector<std::string>& properties,
                                  const std::function<void(const MergedEdgeProperties&)>& visit);

// Calls `visit` once per edge key of `edge_type`, ascending by (src, dst), with its newest
// version; tombstones included, so that a caller can count or skip them. Tests the running
// query's limits every 1024 versions. Throws StorageError (fetch, decode, a payload or
// property text that does not read).
void merge_edge_versions(const SnapshotState& state, std::string_view edge_type,
                         std::optional<std::string_view> number_property,
                         const std::function<void(const MergedEdgeVersion&)>& visit);

}  // namespace zelkra::storage
