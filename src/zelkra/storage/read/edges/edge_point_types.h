// The types of edge-point lookups: whether given edges (edge type, source, target) exist in a
// snapshot, and with which properties and LSN.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

// Source then target, 32 bytes; the key of the edge-point side-car. Ordered bytewise, that is
// by source, then by target.
struct EdgePointKey {
  core::NodeId src;
  core::NodeId dst;

  std::array<uint8_t, 32> bytes() const {
    std::array<uint8_t, 32> out;
    std::memcpy(out.data(), src.bytes.data(), 16);
    std::memcpy(out.data() + 16, dst.bytes.data(), 16);
    return out;
  }
  friend auto operator<=>(const EdgePointKey&, const EdgePointKey&) = default;
  friend bool operator==(const EdgePointKey&, const EdgePointKey&) = default;
};

// One found edge.
struct EdgePointRecord {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;  // empty when properties were not asked for
  uint64_t lsn = 0;
};

// A version of one edge met by a lookup.
struct EdgePointTombstone {
  friend bool operator==(const EdgePointTombstone&, const EdgePointTombstone&) = default;
};
// A live edge found through a table's paged reader: its properties are read at the end, from
// row `row` of the table at `sst_path`, and only when asked for and only for the winner.
struct EdgePointRowRef {
  std::string sst_path;
  uint64_t row = 0;
  friend bool operator==(const EdgePointRowRef&, const EdgePointRowRef&) = default;
};
using EdgePointPayload = std::variant<EdgePointTombstone, core::PropertyMap, EdgePointRowRef>;

struct EdgePointVersion {
  uint64_t lsn = 0;
  EdgePointPayload payload;
};

// What an edge-point side-car gave for the pending keys of its table: the versions it holds
// (a key it lacks is not in the table), or Unusable, when the table itself must be read.
struct SidecarProbe {
  bool usable = false;
  std::vector<std::pair<EdgePointKey, EdgePointVersion>> versions;

  static SidecarProbe unusable() { return {}; }
};

}  // namespace zelkra::storage
