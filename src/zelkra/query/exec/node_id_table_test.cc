#include "zelkra/query/exec/node_id_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelkra::query::exec {
namespace {

// Ids that differ in one half only, or in a single byte, as real ids and the generated graphs'
// ids (big-endian integers in the low half) do.
core::NodeId table_test_id(uint64_t high, uint64_t low) {
  core::NodeId id{};
  for (int i = 0; i < 8; ++i) {
    id.bytes[7 - i] = static_cast<uint8_t>(high >> (8 * i));
    id.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  }
  return id;
}

// Random inserts, assignments, lookups and clears, each checked against std::unordered_map; the
// references handed out stay valid while the table grows, as the pipeline's memos rely on.
TEST(NodeIdTable, AgreesWithAnUnorderedMapThroughGrowthAndClears) {
  std::mt19937_64 rng(7);
  NodeIdTable<std::string> table;
  std::unordered_map<core::NodeId, std::string, NodeIdHash> oracle;
  std::vector<std::pair<core::NodeId, const std::string*>> held;
  for (int round = 0; round < 4; ++round) {
    const uint64_t spread = round % 2 == 0 ? 5000 : uint64_t{1} << 40;
    for (int step = 0; step < 20000; ++step) {
      const core::NodeId id = table_test_id(rng() % 3, rng() % spread);
      const std::string value = std::to_string(rng() % 1000);
      switch (rng() % 4) {
        case 0: {
          const auto [entry, made] = table.try_emplace(id, value);
          const bool expected = oracle.try_emplace(id, value).second;
          ASSERT_EQ(made, expected);
          ASSERT_EQ(entry->first, id);
          if (made && held.size() < 64) held.emplace_back(id, &entry->second);
          break;
        }
        case 1:
          table.insert_or_assign(id, value);
          oracle.insert_or_assign(id, value);
          break;
        case 2:
          table[id] += "x";
          oracle[id] += "x";
          break;
        default: {
          const auto it = oracle.find(id);
          const auto* entry = table.find(id);
          ASSERT_EQ(entry != nullptr, it != oracle.end());
          if (entry != nullptr) {
            ASSERT_EQ(entry->second, it->second);
          } else {
            EXPECT_THROW(table.at(id), std::out_of_range);
          }
        }
      }
      ASSERT_EQ(table.size(), oracle.size());
    }
    for (const auto& [id, value] : oracle) ASSERT_EQ(table.at(id), value);
    for (const auto& [id, value] : held) ASSERT_EQ(value, &table.at(id));
    table.clear();
    oracle.clear();
    held.clear();
    EXPECT_EQ(table.count(table_test_id(0, 1)), 0u);
  }
}

TEST(NodeIdTable, MovesItsEntriesWhole) {
  NodeIdTable<std::unique_ptr<int>> table;
  for (int i = 0; i < 10000; ++i) table.try_emplace(table_test_id(0, i), std::make_unique<int>(i));
  NodeIdTable<std::unique_ptr<int>> moved(std::move(table));
  EXPECT_EQ(moved.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(*moved.at(table_test_id(0, i)), i);
  table = std::move(moved);
  EXPECT_EQ(*table.at(table_test_id(0, 9999)), 9999);
}

}  // namespace
}  // namespace zelkra::query::exec
