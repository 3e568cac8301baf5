#include "zelkra/storage/read/state/node_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zelkra/storage/read/state/snapshot_reader_cache.h"

namespace zelkra::storage {
namespace {

NodeCacheKey key(uint64_t version, uint8_t id_byte, std::string label = "L") {
  static const auto root = std::make_shared<const std::string>("ns");
  NodeCacheKey k{root, 1, version, std::move(label), {}};
  k.id.bytes[0] = id_byte;
  return k;
}

NodeRecord record(uint8_t id_byte) {
  NodeRecord r;
  r.id.bytes[0] = id_byte;
  r.labels = {"L"};
  r.properties["p"] = core::Value::str("value");
  return r;
}

TEST(NodeCache, EvictsByVersionThenInsertionOrder) {
  const uint64_t one = NodeCache::entry_weight(key(1, 1), record(1));
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint8_t>> inserts;  // (version, id) in order
    std::vector<uint8_t> gets_between;                  // looked up after the second insert
    std::vector<uint8_t> kept;
  };
  const Case cases[] = {
      {"oldest insertion leaves", {{7, 1}, {7, 2}, {7, 3}}, {}, {2, 3}},
      {"a lookup does not save it", {{7, 1}, {7, 2}, {7, 3}}, {1}, {2, 3}},
      {"older version leaves first", {{7, 1}, {5, 2}, {7, 3}}, {}, {1, 3}},
      {"same key replaces", {{7, 1}, {7, 1}, {7, 2}}, {}, {1, 2}},
  };
  for (const Case& c : cases) {
    NodeCache cache(2 * one);
    for (size_t i = 0; i < c.inserts.size(); ++i) {
      if (i == 2) {
        for (uint8_t id : c.gets_between) cache.get(key(c.inserts[0].first, id));
      }
      cache.insert(key(c.inserts[i].first, c.inserts[i].second), record(c.inserts[i].second));
    }
    std::vector<uint8_t> kept;
    for (const auto& [version, id] : c.inserts) {
      if (cache.get(key(version, id)) && (kept.empty() || kept.back() != id)) kept.push_back(id);
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_LE(cache.used_bytes(), 2 * one) << c.name;
  }
}

// Growing by inserts never rebuilds the table smaller (which made every insert a pass over all
// entries); once evictions leave it sparse, it shrinks.
TEST(NodeCache, TableGrowsWithInsertsAndShrinksOnceSparse) {
  const uint64_t one = NodeCache::entry_weight(key(1, 1), record(1));
  NodeCache cache(3000 * one);
  size_t slots = cache.table_slots();
  for (uint64_t i = 0; i < 3000; ++i) {
    NodeCacheKey k = key(1, 0);
    std::memcpy(k.id.bytes.data() + 8, &i, sizeof(i));
    cache.insert(k, record(0));
    ASSERT_GE(cache.table_slots(), slots) << i;
    slots = cache.table_slots();
  }
  EXPECT_EQ(cache.entry_count(), 3000u);
  // An entry weighing more than all the budget but one entry's evicts every other.
  NodeRecord heavy = record(1);
  heavy.properties["p"] = core::Value::str(std::string(2998 * one + 20, 'x'));
  ASSERT_GT(NodeCache::entry_weight(key(2, 1), heavy), 2999 * one);
  cache.insert(key(2, 1), heavy);
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_LT(cache.table_slots(), slots / 8);
}

// A namespace opened again in the process gets a new identity: the answers cached for its
// earlier opening, under the same root, version and node, are not served to it.
TEST(NodeCache, AnotherOpeningOfTheNamespaceMeetsNoEarlierAnswer) {
  NodeCache cache(1 << 20);
  const uint64_t first = NodeCache::next_namespace_identity();
  const uint64_t second = NodeCache::next_namespace_identity();
  ASSERT_NE(first, second);
  NodeCacheKey earlier = key(3, 1);
  earlier.namespace_identity = first;
  cache.insert(earlier, record(1));
  NodeCacheKey later = earlier;
  later.namespace_identity = second;
  EXPECT_FALSE(cache.get(later));
  EXPECT_TRUE(cache.get(earlier));
}

TEST(NodeCache, AbsenceIsAnAnswerAndABudgetOfZeroKeepsNothing) {
  NodeCache cache(1 << 20);
  cache.insert(key(1, 1), std::nullopt);
  auto hit = cache.get(key(1, 1));
  ASSERT_TRUE(hit);
  EXPECT_FALSE(*hit);  // known absent
  cache.insert(key(1, 1), record(1));
  EXPECT_TRUE(*cache.get(key(1, 1)));
  EXPECT_FALSE(cache.get(key(1, 1, "Other")));
  EXPECT_FALSE(cache.get(key(2, 1)));
  const std::vector<NodeCacheKey> keys = {key(1, 1), key(1, 2)};
  auto many = cache.get_many(keys);
  EXPECT_TRUE(many[0] && *many[0]);
  EXPECT_FALSE(many[1]);
  EXPECT_TRUE(cache.get_many({}).empty());
  EXPECT_EQ(cache.stats()->hits.load(), 3u);
  EXPECT_EQ(cache.stats()->misses.load(), 3u);

  NodeCache none(0);
  none.insert(key(1, 1), std::nullopt);
  EXPECT_FALSE(none.get(key(1, 1)));
  EXPECT_EQ(none.entry_count(), 0u);
}

// One record held by both levels: each hands out the same entry when asked for it shared, and a
// copy that its holder may change when asked for a copy, which leaves what the caches hold as it
// was. Both ways of inserting weigh an entry alike.
TEST(NodeCache, SharedEntriesStayAsInsertedWhateverCopiesBecome) {
  NodeCache l1(1 << 20);
  NodeCache l2(1 << 20);
  const SharedNodeEntry shared = std::make_shared<const NodeRecord>(record(1));
  l1.insert_shared(key(1, 1), shared);
  l2.insert_shared(key(1, 1), shared);
  l2.insert_shared(key(1, 2), nullptr);
  const std::vector<NodeCacheKey> keys = {key(1, 1), key(1, 2), key(1, 3)};
  const auto held = l2.get_many_shared(keys);
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_EQ(held[0]->get(), shared.get());
  EXPECT_EQ(held[1]->get(), nullptr);  // known absent
  EXPECT_FALSE(held[2]);
  EXPECT_EQ(l2.stats()->hits.load(), 2u);
  EXPECT_EQ(l2.stats()->misses.load(), 1u);

  std::optional<NodeCacheEntry> copy = l1.get(key(1, 1));
  ASSERT_TRUE(copy && *copy);
  (*copy)->properties["p"] = core::Value::str("changed");
  (*copy)->labels.insert("M");
  for (NodeCache* cache : {&l1, &l2}) {
    const auto again = cache->get_many({&keys[0], 1});
    ASSERT_TRUE(again[0] && *again[0]);
    EXPECT_EQ((*again[0])->properties.at("p").debug(), core::Value::str("value").debug());
    EXPECT_EQ((*again[0])->labels, std::set<std::string>{"L"});
  }

  NodeCache by_copy(1 << 20);
  by_copy.insert(key(1, 1), record(1));
  by_copy.insert(key(1, 2), std::nullopt);
  EXPECT_EQ(by_copy.used_bytes(), l2.used_bytes());
}

TEST(SnapshotReaderCache, EvictsTheLeastRecentlyUsedWithinBothLimits) {
  SnapshotReaderCache<std::string, int> cache(100, 2);
  cache.insert("a", std::make_shared<const int>(1), 10);
  cache.insert("b", std::make_shared<const int>(2), 10);
  ASSERT_TRUE(cache.get("a"));                            // b is now the least recent
  cache.insert("c", std::make_shared<const int>(3), 10);  // entry limit: b leaves
  EXPECT_TRUE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  cache.insert("d", std::make_shared<const int>(4), 95);  // byte limit: both leave
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.used_bytes(), 95u);
  cache.insert("e", std::make_shared<const int>(5), 101);  // heavier than the budget
  EXPECT_FALSE(cache.get("e"));
  EXPECT_TRUE(cache.get("d"));

  SnapshotReaderCache<std::string, int> no_entries(100, 0);
  no_entries.insert("a", std::make_shared<const int>(1), 1);
  EXPECT_EQ(no_entries.size(), 0u);
}

}  // namespace
}  // namespace zelkra::storage
