/*
 * Checks the memtable views against small hand-built maps and against a simple model. Edge
 * iterators are rendered to strings that show item order and versions, and nth and size_hint are
 * compared with a plain walk. Further tests cover identifiers at both ends of the range, the
 * merging cursor and the label lookup. The two describe helpers consume their iterator, so each
 * expectation needs a fresh one.
 */
#include "zelkra/storage/memtable/memtable_views.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zelkra::storage {
namespace {

using core::NodeId;

NodeId id_of(uint8_t b, uint8_t fill = 0) {
  NodeId id;
  id.bytes.fill(fill);
  // The number goes into the last byte, so ids with the same fill sort by `b`.
  id.bytes[15] = b;
  return id;
}

MemtableEntry live(uint64_t lsn) { return MemtableEntry{SharedBytes::copy_of("{}"), lsn}; }

// "type src>dst@lsn" per item, src and dst as their last byte.
std::string describe(MemtableEdgeIter& it) {
  std::string out;
  while (auto item = it.next()) {
    // Used without a null check, because the ranges under test hold edge keys and nothing else.
    const MemKey::Edge* e = item->first->as_edge();
    out += e->edge_type.str() + " " + std::to_string(e->src.bytes[15]) + ">" +
           std::to_string(e->dst.bytes[15]) + "@" + std::to_string(item->second->lsn) + ";";
  }
  return out;
}

TEST(MemtableViews, EdgeIteratorsChainTheMemtableThenTheOverlay) {
  const NodeId a = id_of(1), b = id_of(2), c = id_of(3), x = id_of(4), y = id_of(5);
  MemtableMap memtable, staged;
  memtable.insert(MemKey::edge("T", a, b), live(1));
  memtable.insert(MemKey::edge("T", a, c), live(2));
  memtable.insert(MemKey::edge("T", x, a), live(3));
  memtable.insert(MemKey::edge("T", y, a), MemtableEntry{nullptr, 4});  // tombstones are items
  // This entry, the "S" edge and the node must not appear in any case below, since each asks for
  // type "T".
  memtable.insert(MemKey::edge("T_OF", a, b), live(5));
  memtable.insert(MemKey::edge("S", a, b), live(6));
  memtable.insert(MemKey::node(a), live(7));
  // Both staged edges repeat a memtable key with a newer LSN, to show that the chain yields both
  // versions and does not merge them.
  staged.insert(MemKey::edge("T", a, c), live(8));
  staged.insert(MemKey::edge("T", x, a), live(9));

  struct Case {
    const char* name;
    const MemtableMap* staged;
    NodeId node;
    bool incoming;
    std::string expected;
  };
  // In the first case edge 1>3 appears at LSN 2 from the memtable and at LSN 8 from the overlay,
  // after the memtable items are done. The third drops 1>2 and 1>3 because their target is not
  // node 1.
  const Case cases[] = {
      {"outgoing with overlay", &staged, a, false, "T 1>2@1;T 1>3@2;T 1>3@8;"},
      {"outgoing without overlay", nullptr, a, false, "T 1>2@1;T 1>3@2;"},
      {"incoming keeps only the target", &staged, a, true, "T 4>1@3;T 5>1@4;T 4>1@9;"},
      {"incoming of another node", &staged, b, true, "T 1>2@1;"},
      {"outgoing of a node without any", &staged, c, false, ""},
  };
  for (const Case& c : cases) {
    auto it = make_memtable_edges_iter(memtable, c.staged, "T", c.node, c.incoming);
    EXPECT_EQ(describe(*it), c.expected) << c.name;
  }

  // With nothing in the first part, the very first next() has to move on to the overlay.
  auto empty_memtable = make_memtable_edges_iter(MemtableMap{}, &staged, "T", a, false);
  EXPECT_EQ(describe(*empty_memtable), "T 1>3@8;");
}

TEST(MemtableViews, SizeHintAndNthAgreeWithTheItems) {
  const NodeId a = id_of(1);
  MemtableMap memtable, staged;
  // Targets 10 to 14 go to the memtable and 20 to 22 to the overlay, so the chain has 8 items and
  // the part boundary lies between n = 4 and n = 5.
  for (uint8_t i = 0; i < 5; ++i) memtable.insert(MemKey::edge("T", a, id_of(10 + i)), live(i + 1));
  for (uint8_t i = 0; i < 3; ++i) staged.insert(MemKey::edge("T", a, id_of(20 + i)), live(i + 10));
  // The values 8 and 9 reach past the last item and must give nothing.
  for (size_t n = 0; n < 10; ++n) {
    auto all = make_memtable_edges_iter(memtable, &staged, "T", a, false);
    EXPECT_EQ(all->size_hint().lower, 8u);
    std::vector<MemtableItem> items;
    while (auto item = all->next()) items.push_back(*item);
    auto skipping = make_memtable_edges_iter(memtable, &staged, "T", a, false);
    auto nth = skipping->nth(n);
    if (n < items.size()) {
      ASSERT_TRUE(nth) << n;
      // Compares key pointers, so nth must land on the same map entry and not just on an equal
      // key.
      EXPECT_EQ(nth->first, items[n].first) << n;
      const auto rest = skipping->size_hint();
      // The hint must count what is left after the jump: for n = 5, 8 - 5 - 1 = 2 items.
      EXPECT_EQ(rest.upper, items.size() - n - 1) << n;
    } else {
      EXPECT_FALSE(nth) << n;
    }
  }
}

TEST(MemtableViews, RangesReachTheExtremeIdentifiers) {
  // These are the very identifiers the range probes use, so an exclusive bound at either end would
  // lose an entry.
  const NodeId zeros = id_of(0, 0), ones = id_of(0xFF, 0xFF);
  MemtableMap map;
  map.insert(MemKey::node(zeros), live(1));
  map.insert(MemKey::node(ones), live(2));
  map.insert(MemKey::edge("KNOWS", ones, ones), live(3));
  map.insert(MemKey::edge("KNOWS", zeros, zeros), live(4));
  map.insert(MemKey::edge("KNOWS_OF", zeros, ones), live(5));
  // "KNOW" is a prefix of "KNOWS" and "KNOWS_OF" extends it; neither may leak into the "KNOWS"
  // range.
  map.insert(MemKey::edge("KNOW", ones, ones), live(6));
  EXPECT_EQ(memtable_node_range(map).remaining(), 2u);
  EXPECT_EQ(memtable_range_for_name(map, "KNOWS").remaining(), 2u);
  EXPECT_EQ(memtable_range_for_name(map, "KNOWS_OF").remaining(), 1u);
  EXPECT_EQ(memtable_range_for_name(map, "NONE").remaining(), 0u);
  EXPECT_EQ(memtable_range_for_name_and_id(map, "KNOWS", ones).remaining(), 1u);
  EXPECT_EQ(memtable_range_for_name_and_id(map, "KNOWS", id_of(7)).remaining(), 0u);

  MemtableMap staged;
  staged.insert(MemKey::node(id_of(9)), MemtableEntry{nullptr, 7});
  MemtableCursor cursor(map, &staged);
  std::vector<uint64_t> lsns;
  while (auto item = cursor.next()) lsns.push_back(item->second->lsn);
  // The staged node 9 falls between the all-zero and all-ones nodes, so the LSNs come out in id
  // order as 1, 7, 2.
  EXPECT_EQ(lsns, (std::vector<uint64_t>{1, 7, 2}));
}

// "id@lsn" per item (a trailing "x" for a tombstone), the id as its last byte.
std::string describe(MemtableCursor& cursor) {
  std::string out;
  while (auto item = cursor.next()) {
    out += std::to_string(item->first->as_node()->id.bytes[15]) + "@" +
           std::to_string(item->second->lsn) + (item->second->is_tombstone() ? "x;" : ";");
  }
  return out;
}

TEST(MemtableViews, NodeCursorYieldsOneVersionPerNodeTheStagedOneWinning) {
  MemtableMap memtable, staged;
  memtable.insert(MemKey::node(id_of(1)), live(1));
  memtable.insert(MemKey::node(id_of(2)), live(2));
  memtable.insert(MemKey::node(id_of(4)), live(3));
  memtable.insert(MemKey::edge("T", id_of(1), id_of(2)), live(4));   // not a node: never yielded
  staged.insert(MemKey::node(id_of(2)), live(5));                    // changed again
  staged.insert(MemKey::node(id_of(3)), live(6));                    // created
  staged.insert(MemKey::node(id_of(4)), MemtableEntry{nullptr, 7});  // deleted: the tombstone
  MemtableCursor merged(memtable, &staged);
  // Node 2 shows the staged LSN 5 in place of 2, node 3 exists only in the overlay, and node 4
  // comes out as its tombstone.
  EXPECT_EQ(describe(merged), "1@1;2@5;3@6;4@7x;");
  MemtableCursor committed(memtable, nullptr);
  EXPECT_EQ(describe(committed), "1@1;2@2;4@3;");
  const MemtableMap empty;
  MemtableCursor staged_only(empty, &staged);
  EXPECT_EQ(describe(staged_only), "2@5;3@6;4@7x;");
}

TEST(MemtableViews, NodeCursorEqualsTheOverlaidMapOnRandomWrites) {
  // The fixed seed makes each run use the same writes, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    MemtableMap memtable, staged;
    std::map<uint8_t, std::pair<uint64_t, bool>> expected;  // id -> (lsn, tombstone)
    uint64_t lsn = 0;
    const auto write = [&](MemtableMap& map, int count) {
      for (int i = 0; i < count; ++i) {
        // With 24 ids and up to 19 writes per map, repeats within a map and across the two are
        // likely.
        const auto id = static_cast<uint8_t>(rng() % 24);
        const bool tombstone = rng() % 4 == 0;
        // One counter serves both maps and the memtable is written first, so staged entries have
        // the greater LSNs and the last write to an id is the expected one.
        ++lsn;
        map.insert(MemKey::node(id_of(id)), tombstone ? MemtableEntry{nullptr, lsn} : live(lsn));
        expected[id] = {lsn, tombstone};
      }
    };
    write(memtable, static_cast<int>(rng() % 20));
    write(staged, static_cast<int>(rng() % 20));
    std::string oracle;
    // std::map iterates by ascending id, the order the cursor must follow.
    for (const auto& [id, version] : expected) {
      oracle +=
          std::to_string(id) + "@" + std::to_string(version.first) + (version.second ? "x;" : ";");
    }
    MemtableCursor cursor(memtable, &staged);
    EXPECT_EQ(describe(cursor), oracle) << "round " << round;
  }
}

TEST(MemtableViews, LabelIdsContain) {
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A", "B", "C"});
  // The match sits behind 40 repeats of another id, so the search has to reach the end of an
  // unsorted-looking, repetitive list.
  std::vector<uint32_t> many(40, 0);
  many.push_back(2);
  EXPECT_TRUE(label_ids_contain(many, dict, "C"));
  EXPECT_FALSE(label_ids_contain(many, dict, "B"));
  EXPECT_FALSE(label_ids_contain({0, 1, 2}, dict, "Z"));
  EXPECT_FALSE(label_ids_contain({}, dict, "A"));
}

}  // namespace
}  // namespace zelkra::storage
