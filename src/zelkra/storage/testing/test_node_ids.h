// Node ids of the storage tests, made from small numbers so that a failure message shows which
// node it is.
#pragma once

#include <cstdint>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {

// The id numbered `n`: `n` big-endian in the last eight bytes, `tag` in the first (so that the
// ids of two series never meet), zeros between. Ids of one tag order as their numbers.
inline core::NodeId test_node_id(uint64_t n, uint8_t tag = 0) {
  core::NodeId id;
  id.bytes[0] = tag;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(n >> (8 * b));
  return id;
}

// The number of an id made by test_node_id.
inline uint64_t test_node_number(const core::NodeId& id) {
  uint64_t n = 0;
  for (int b = 0; b < 8; ++b) n |= uint64_t{id.bytes[15 - b]} << (8 * b);
  return n;
}

}  // namespace zelkra::storage
