// EdgeRecord: one edge as edge reads return it. An edge has no identifier of its own: it is
// keyed by (edge_type, src, dst).
#pragma once

#include <cstdint>
#include <string>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

struct EdgeRecord {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  core::PropertyMap properties;  // ascending by name bytes
  uint64_t lsn = 0;              // of this version of the edge
};

// Outgoing: the given node is `src` and records are ordered by `dst`. Incoming: the node is
// `dst` and records are ordered by `src`. The byte values are those of the adjacency keys.
enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1 };

}  // namespace zelkra::storage
