#include "zelkra/query/exec/snapshot_reads/partner_list_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkra::query::exec {
namespace {

core::NodeId partner_cache_id(uint8_t n) {
  core::NodeId id;
  id.bytes[15] = n;
  return id;
}

// Counts the builds behind the answers; a list of `n` ids for node n.
struct CountedBuilds {
  PartnerListCache cache;
  int builds = 0;

  std::vector<core::NodeId> ask(const std::string& type, uint8_t node, bool incoming) {
    return *cache.get_or_build(type, partner_cache_id(node), incoming, [&] {
      ++builds;
      std::vector<core::NodeId> out;
      for (uint8_t i = 0; i < node; ++i) out.push_back(partner_cache_id(i + (incoming ? 100 : 0)));
      return out;
    });
  }
};

TEST(PartnerListCache, KeepsEachListByTypeNodeAndDirection) {
  CountedBuilds c{PartnerListCache()};
  const std::vector<core::NodeId> first = c.ask("K", 3, false);
  EXPECT_EQ(c.ask("K", 3, false), first);
  EXPECT_EQ(c.builds, 1);
  EXPECT_NE(c.ask("K", 3, true), first);  // the other direction is its own list
  c.ask("L", 3, false);                   // and so is another type
  c.ask("K", 4, false);
  EXPECT_EQ(c.builds, 4);
  c.ask("K", 3, true);
  c.ask("L", 3, false);
  EXPECT_EQ(c.builds, 4);
  EXPECT_EQ(c.ask("K", 0, false), std::vector<core::NodeId>{});  // an empty list is kept too
  c.ask("K", 0, false);
  EXPECT_EQ(c.builds, 5);
}

TEST(PartnerListCache, StaysWithinItsBudget) {
  const size_t two_small = 2 * (PartnerListCache::kEntryOverheadBytes + 2 * sizeof(core::NodeId));
  CountedBuilds c{PartnerListCache(two_small)};
  c.ask("K", 2, false);
  c.ask("K", 2, true);
  EXPECT_EQ(c.cache.used_bytes(), two_small);
  c.ask("K", 2, false);
  EXPECT_EQ(c.builds, 2);
  // A third list empties the cache first: the first two are built again. A list handed out
  // before stays whole.
  const auto held = c.cache.get_or_build("K", partner_cache_id(2), false,
                                         [] { return std::vector<core::NodeId>{}; });
  c.ask("L", 1, false);
  EXPECT_EQ(held->size(), 2u);
  EXPECT_LE(c.cache.used_bytes(), two_small);
  c.ask("K", 2, false);
  EXPECT_EQ(c.builds, 4);
  // A list larger than the whole budget is answered, never kept, and evicts nothing.
  const size_t before = c.cache.used_bytes();
  EXPECT_EQ(c.ask("K", 40, false).size(), 40u);
  c.ask("K", 40, false);
  EXPECT_EQ(c.builds, 6);
  EXPECT_EQ(c.cache.used_bytes(), before);
}

TEST(PartnerListCache, MakesRoomForListsKeptTogether) {
  const size_t two_small = 2 * PartnerListCache::cost_of(2);
  CountedBuilds c{PartnerListCache(two_small)};
  c.ask("K", 2, false);
  c.cache.make_room(PartnerListCache::cost_of(2));  // fits beside the kept list: nothing dropped
  c.ask("K", 2, false);
  EXPECT_EQ(c.builds, 1);
  c.cache.make_room(two_small);  // two lists about to come do not fit beside it: emptied first
  EXPECT_EQ(c.cache.used_bytes(), 0u);
  c.ask("K", 2, true);
  c.ask("L", 2, false);
  c.ask("K", 2, true);
  EXPECT_EQ(c.builds, 3);            // both new lists kept, neither dropped for the other
  c.cache.make_room(3 * two_small);  // more than the whole budget: nothing to gain by emptying
  EXPECT_EQ(c.cache.used_bytes(), two_small);
}

}  // namespace
}  // namespace zelkra::query::exec
