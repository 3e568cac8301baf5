#include "zelkra/storage/read/labels/id_bytes_order.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {
namespace {

core::NodeId id_with(std::vector<std::pair<size_t, uint8_t>> bytes) {
  core::NodeId id;
  for (const auto& [at, value] : bytes) id.bytes[at] = value;
  return id;
}

// In-place order equals the ids' own order: on ids that differ in the first word, only in the
// second, in the top bit of either, or not at all, and on random ids of few distinct bytes.
TEST(IdBytesOrder, OrdersAsNodeIds) {
  std::vector<core::NodeId> ids = {
      id_with({}),
      id_with({{0, 1}}),
      id_with({{7, 1}}),
      id_with({{8, 1}}),
      id_with({{15, 1}}),
      id_with({{0, 0x80}}),
      id_with({{8, 0x80}}),
      id_with({{7, 0xFF}, {8, 1}}),
      id_with({{7, 0xFF}, {15, 0xFF}}),
  };
  std::mt19937_64 rng(5);
  for (int n = 0; n < 200; ++n) {
    core::NodeId id;
    for (uint8_t& b : id.bytes) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
    ids.push_back(id);
  }
  for (const core::NodeId& a : ids) {
    for (const core::NodeId& b : ids) {
      EXPECT_EQ(id_bytes_before(a.bytes.data(), b.bytes.data()), a < b)
          << a.debug() << " " << b.debug();
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
