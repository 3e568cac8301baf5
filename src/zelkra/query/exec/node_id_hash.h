// A hash of node ids for the executor's hash sets and maps (visited sets, edge memos, target
// views): the two halves of the id mixed. Their iteration order is never observable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::query::exec {

struct NodeIdHash {
  size_t operator()(const core::NodeId& id) const noexcept {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    uint64_t h = high * 0x9E3779B97F4A7C15ull ^ (low + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

}  // namespace zelkra::query::exec
