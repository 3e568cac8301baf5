#include "zelkra/storage/flush/flush_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage::flush {
namespace {

const core::EnvLookup kInOrder = core::env_from_map({{"ZELKRA_FLUSH_PARALLEL_ROWS", "0"}});

// A memtable of `nodes` node entries and `edges` edge entries spread over `types` edge types,
// every fifth a tombstone, keys drawn at random (repeats replace).
MemtableMap random_memtable(size_t nodes, size_t edges, size_t types, uint64_t seed) {
  std::mt19937_64 rng(seed);
  MemtableMap memtable;
  MemtableMap::Batch batch(memtable);
  uint64_t lsn = 0;
  const auto entry = [&] {
    ++lsn;
    if (lsn % 5 == 0) return MemtableEntry{nullptr, lsn};
    return MemtableEntry{SharedBytes::copy_of(std::to_string(rng())), lsn};
  };
  for (size_t i = 0; i < nodes; ++i) batch.insert(MemKey::node(test_node_id(rng())), entry());
  for (size_t i = 0; i < edges; ++i) {
    const std::string type = "T" + std::to_string(rng() % types);
    batch.insert(MemKey::edge(type, test_node_id(rng() % 5000), test_node_id(rng())), entry());
  }
  batch.finish();
  return memtable;
}

template <class Row>
bool same_row(const Row& a, const Row& b) {
  if (!a.payload.same_block(b.payload) || a.lsn != b.lsn) return false;
  if constexpr (std::is_same_v<Row, FlushNodeRow>) {
    return a.id == b.id;
  } else {
    return a.src == b.src && a.dst == b.dst;
  }
}

template <class Row>
void expect_same_rows(const std::vector<Row>& got, const std::vector<Row>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(same_row(got[i], want[i])) << "first differing row " << i;
  }
}

// A large memtable is walked in parts side by side; each part places its rows by their map
// positions, so the rows must be those of the ordered walk, at every boundary between nodes
// and edge types, whichever part a boundary falls in.
TEST(FlushRows, PartsGiveTheRowsOfTheOrderedWalk) {
  struct Case {
    const char* name;
    size_t nodes, edges, types;
    bool in_parts;
  };
  const Case cases[] = {
      {"nodes and edges of many types", 40000, 100000, 9, true},
      {"edges only", 0, 135000, 3, true},
      {"nodes only", 135000, 0, 1, true},
      {"small: one ordered walk", 500, 3000, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemtableMap memtable = random_memtable(c.nodes, c.edges, c.types, c.nodes + c.edges);
    const FlushRows want = collect_flush_rows(memtable, kInOrder);
    const uint64_t parts_before = flush_row_parts_walked();
    const FlushRows got = collect_flush_rows(memtable, core::env_from_map({}));
    EXPECT_EQ(flush_row_parts_walked() > parts_before, c.in_parts);
    expect_same_rows(got.nodes, want.nodes);
    ASSERT_EQ(got.edges.size(), want.edges.size());
    for (const auto& [type, rows] : want.edges) {
      SCOPED_TRACE(type);
      ASSERT_EQ(got.edges.count(type), 1u);
      expect_same_rows(got.edges.at(type), rows);
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::flush
