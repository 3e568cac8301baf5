/*
 * Checks the byte estimate against sums worked out by hand, and a batch against single insertions.
 * The first test writes two keys twice each, the last time with a tombstone. The second plays one
 * list of operations into two copies of a seeded map and compares them entry by entry, while a
 * third copy shows whether either path changed shared nodes.
 */
#include "zelkra/storage/memtable/memtable_map.h"

#include <gtest/gtest.h>

#include <vector>

#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

SharedBytes Json(std::string text) { return SharedBytes::copy_of(text); }

TEST(MemtableMap, KeepsTheLastWriteOfAKeyAndItsByteEstimate) {
  MemtableMap map;
  map.insert(MemKey::node(test_node_id(1)), {Json(std::string(30, 'a')), 7});
  EXPECT_EQ(map.approx_bytes(), 16u + 30 + 24);
  map.insert(MemKey::node(test_node_id(1)), {Json(std::string(10, 'b')), 8});  // replaced: -20
  EXPECT_EQ(map.approx_bytes(), 16u + 10 + 24);
  map.insert(MemKey::edge("KNOWS", test_node_id(1), test_node_id(2)), {Json("{}"), 9});
  // The 2 bytes of "{}" leave the estimate but the entry stays, so the edge still counts 5 + 32 +
  // 24 = 61.
  map.insert(MemKey::edge("KNOWS", test_node_id(1), test_node_id(2)), {nullptr, 10});  // tombstone
  EXPECT_EQ(map.entry_count(), 2u);
  EXPECT_EQ(map.approx_bytes(), (16u + 10 + 24) + (5 + 32 + 24));
  const MemtableEntry* edge = map.get(MemKey::edge("KNOWS", test_node_id(1), test_node_id(2)));
  ASSERT_NE(edge, nullptr);
  EXPECT_TRUE(edge->is_tombstone());
  EXPECT_EQ(edge->lsn, 10u);
}

// A batch gives the same map and estimate as single insertions, and a copy taken before
// either stays as it was.
TEST(MemtableMap, BatchEqualsSingleInsertionsAndLeavesCopiesAlone) {
  std::vector<std::pair<MemKey, MemtableEntry>> ops;
  for (int i = 0; i < 500; ++i) {
    // Node ids repeat every 97 rounds and edge keys every 21 (3 types by 7 targets), so most of
    // the 1000 operations replace an entry, payloads giving way to tombstones and the reverse.
    ops.emplace_back(MemKey::node(test_node_id(static_cast<uint8_t>(i % 97))),
                     MemtableEntry{i % 5 == 0 ? nullptr : Json(std::string(i % 13, 'x')),
                                   static_cast<uint64_t>(i + 1)});
    ops.emplace_back(MemKey::edge(std::string(i % 3, 'T'), test_node_id(1),
                                  test_node_id(static_cast<uint8_t>(i % 7))),
                     MemtableEntry{Json("{}"), static_cast<uint64_t>(i + 1)});
  }
  MemtableMap single;
  // Id 200 lies outside the loop's 0 to 96, so the seed is not replaced and `before` must still
  // hold just it: 16 + 4 + 24 = 44 bytes.
  single.insert(MemKey::node(test_node_id(200)), {Json("seed"), 1});
  MemtableMap batched = single;
  const MemtableMap before = single;
  for (const auto& [k, e] : ops) single.insert(k, e);
  MemtableMap::Batch batch(batched);
  for (const auto& [k, e] : ops) batch.insert(k, e);
  batch.finish();

  EXPECT_EQ(batched.approx_bytes(), single.approx_bytes());
  // Has to be an ASSERT: the loop below tests only b for its end, so with fewer entries in
  // `single` the iterator a would run past its own.
  ASSERT_EQ(batched.entry_count(), single.entry_count());
  auto a = single.begin();
  for (auto b = batched.begin(); b != batched.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->second.lsn, b->second.lsn);
    // Compares the block and not the text: both maps took the payload from the same element of
    // ops, so the sharing must survive both paths.
    EXPECT_TRUE(a->second.payload.same_block(b->second.payload));
  }
  EXPECT_EQ(before.entry_count(), 1u);
  EXPECT_EQ(before.approx_bytes(), 16u + 4 + 24);
}

}  // namespace
}  // namespace zelkra::storage
