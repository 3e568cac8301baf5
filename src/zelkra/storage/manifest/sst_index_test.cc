/*
 * Checks the index against a linear scan of the same descriptors and against small hand-made lists
 * with known answers. The randomised test compares sorted results for membership and unsorted ones
 * for level order. The two fixed tests pin what the scan does not show: the exact order of
 * matches, whether a level becomes a run or a tree, and that kinds and scopes stay apart. Expected
 * values are positions in the descriptor list, so reordering a list changes them.
 */
#include "zelkra/storage/manifest/sst_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace zelkra::storage {
namespace {

using catalog::SstDescriptor;

// Keys whose first byte outranks their last: big-endian order.
SstKey key(int high, int low) {
  // The bytes between the first and the last are equal in all test keys, so key(1, 0) sorts above
  // key(0, 65).
  SstKey k{};
  k[0] = static_cast<uint8_t>(high);
  k[15] = static_cast<uint8_t>(low);
  return k;
}
SstKey key(int low) { return key(0, low); }

// Sets the five fields that the index reads; the rest of the descriptor plays no part in these
// tests.
SstDescriptor table(SstKind kind, std::string scope, uint32_t level, SstKey min, SstKey max) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.level = level;
  d.min_key = min;
  d.max_key = max;
  return d;
}

// The reference answer: tests each descriptor on its own and returns positions in ascending order.
// A malformed range can't satisfy both comparisons, so it drops out without a special case.
std::vector<size_t> brute_force(const std::vector<SstDescriptor>& ssts, SstKind kind,
                                std::string_view scope, const SstKey& k) {
  std::vector<size_t> out;
  for (size_t p = 0; p < ssts.size(); ++p) {
    const auto& d = ssts[p];
    if (d.kind == kind && d.scope == scope && d.min_key <= k && k <= d.max_key) out.push_back(p);
  }
  return out;
}

TEST(SstIndex, StabbingQueriesEqualAScanOfTheDescriptors) {
  // The fixed seed repeats the same sequence of tables on each run with the same standard library,
  // so a failing round can be reproduced.
  std::mt19937 rng(20240301);
  // Two groups share a kind and two share a scope name, so an index that ignored either part would
  // return foreign positions.
  const std::pair<SstKind, std::string> groups[] = {
      {SstKind::Nodes, "Person"}, {SstKind::Nodes, "Doc"}, {SstKind::EdgesFwd, "Person"}};
  for (int round = 0; round < 40; ++round) {
    std::vector<SstDescriptor> ssts;
    for (const auto& [kind, scope] : groups) {
      const int l0 = std::uniform_int_distribution<int>(0, 6)(rng);
      for (int i = 0; i < l0; ++i) {
        const int a = std::uniform_int_distribution<int>(0, 60)(rng);
        const int b = std::uniform_int_distribution<int>(0, 60)(rng);  // b < a: malformed
        // About one table in ten gets first byte 1, which puts its whole range above those of the
        // others.
        const int hi = std::uniform_int_distribution<int>(0, 9)(rng) == 0 ? 1 : 0;
        ssts.push_back(table(kind, scope, 0, key(hi, a), key(hi, b)));
      }
      // Levels 1 and 3: disjoint runs, sometimes made to touch or overlap.
      for (const uint32_t level : {1u, 3u}) {
        int next = std::uniform_int_distribution<int>(0, 5)(rng);
        const bool overlap = std::uniform_int_distribution<int>(0, 2)(rng) == 0;
        while (next < 60) {
          const int len = std::uniform_int_distribution<int>(0, 8)(rng);
          // The cap at 63 keeps the range well formed, since next is below 60 here, and leaves
          // probes 64 and 65 above each max with first byte 0.
          ssts.push_back(table(kind, scope, level, key(next), key(std::min(next + len, 63))));
          // With overlap set, the next min equals the uncapped max just used: next 5 and len 4
          // give [5,9], then a table starting at 9. Otherwise the gap is at least 1, so the ranges
          // stay disjoint.
          next += len + (overlap ? 0 : 1 + std::uniform_int_distribution<int>(0, 3)(rng));
        }
      }
    }
    // Shuffling separates list positions from key and level order, so the sorts in the build have
    // real work to do.
    std::shuffle(ssts.begin(), ssts.end(), rng);
    const auto index = SstIndex::build(ssts);
    for (const auto& [kind, scope] : groups) {
      // The group lists every table in (min, max, level, position) order.
      std::vector<size_t> all;
      for (size_t p = 0; p < ssts.size(); ++p) {
        if (ssts[p].kind == kind && ssts[p].scope == scope) all.push_back(p);
      }
      std::sort(all.begin(), all.end(), [&](size_t a, size_t b) {
        return std::tie(ssts[a].min_key, ssts[a].max_key, ssts[a].level, a) <
               std::tie(ssts[b].min_key, ssts[b].max_key, ssts[b].level, b);
      });
      const SstGroup* group = index->lookup(kind, scope);
      // A group exists exactly when some table has its kind and scope.
      ASSERT_EQ(group != nullptr, !all.empty());
      if (group) {
        EXPECT_EQ(group->positions, all);
      }

      for (int hi = 0; hi < 2; ++hi) {
        for (int low = 0; low < 66; ++low) {
          const SstKey probe = key(hi, low);
          const std::vector<size_t> found = index->ssts_for_id(kind, scope, probe);
          std::vector<size_t> sorted = found;
          std::sort(sorted.begin(), sorted.end());
          // Comparing whole vectors also catches a position reported twice.
          ASSERT_EQ(sorted, brute_force(ssts, kind, scope, probe)) << round << " " << low;
          // Level 0 first, then levels ascending.
          for (size_t i = 1; i < found.size(); ++i) {
            ASSERT_LE(ssts[found[i - 1]].level, ssts[found[i]].level);
          }
        }
      }
    }
    // Nodes tables of every scope, and nothing else.
    for (int low = 0; low < 64; low += 7) {
      // The order between scopes is unspecified, so both sides are sorted before they are
      // compared.
      std::vector<size_t> found = index->node_ssts_for_id(key(low));
      std::sort(found.begin(), found.end());
      std::vector<size_t> expected = brute_force(ssts, SstKind::Nodes, "Person", key(low));
      const auto doc = brute_force(ssts, SstKind::Nodes, "Doc", key(low));
      expected.insert(expected.end(), doc.begin(), doc.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(found, expected);
    }
  }
}

// Ten tables in one group, with each probe chosen to take a different path through the level-0
// tree or past the higher levels.
TEST(SstIndex, LevelZeroMatchesComeInTreeOrderBeforeHigherLevels) {
  const SstKind N = SstKind::Nodes;
  const std::vector<SstDescriptor> ssts{
      table(N, "L", 0, key(10), key(20)),  // 0
      table(N, "L", 0, key(5), key(30)),   // 1
      table(N, "L", 0, key(15), key(15)),  // 2
      table(N, "L", 0, key(0), key(4)),    // 3
      table(N, "L", 0, key(25), key(40)),  // 4
      table(N, "L", 0, key(12), key(18)),  // 5
      table(N, "L", 3, key(0), key(50)),   // 6
      table(N, "L", 1, key(14), key(16)),  // 7
      table(N, "L", 1, key(17), key(19)),  // 8
      table(N, "L", 0, key(9), key(8)),    // 9: min above max, never found
  };
  const auto index = SstIndex::build(ssts);
  // The root's centre is 12 (min of the 4th of six well-formed tables by min); it holds 1, 0, 5.
  EXPECT_EQ(index->ssts_for_id(N, "L", key(12)), (std::vector<size_t>{1, 0, 5, 6}));
  // Above the centre: by descending max, then the subtree whose centre 15 the probe equals.
  EXPECT_EQ(index->ssts_for_id(N, "L", key(15)), (std::vector<size_t>{1, 0, 5, 2, 7, 6}));
  // At the root all three maxes (30, 20, 18) reach 16. The right child, centre 25, adds nothing
  // and leads left to [15,15], which ends too early. Level 1 then gives 7 and level 3 gives 6.
  EXPECT_EQ(index->ssts_for_id(N, "L", key(16)), (std::vector<size_t>{1, 0, 5, 7, 6}));
  // Below the centre, only table 1 starts by 6; the left child [0,4] ends before it.
  EXPECT_EQ(index->ssts_for_id(N, "L", key(6)), (std::vector<size_t>{1, 6}));
  EXPECT_EQ(index->ssts_for_id(N, "L", key(8)), (std::vector<size_t>{1, 6}));
  // One past the largest max, 50, so nothing matches.
  EXPECT_EQ(index->ssts_for_id(N, "L", key(51)), (std::vector<size_t>{}));
  // Table 9 is listed between mins 5 and 10 although no key finds it. Tables 3 and 6 share min 0,
  // so the smaller max goes first.
  EXPECT_EQ(index->lookup(N, "L")->positions, (std::vector<size_t>{3, 6, 1, 9, 0, 5, 7, 2, 8, 4}));
  const SstGroup* group = index->lookup(N, "L");
  ASSERT_EQ(group->levels.size(), 2u);
  EXPECT_EQ(group->levels[0].first, 1u);
  // 16 < 17, so level 1 stays a run.
  EXPECT_TRUE(std::holds_alternative<std::vector<SstRangeEntry>>(group->levels[0].second));
  EXPECT_EQ(group->levels[1].first, 3u);
}

TEST(SstIndex, TouchingRangesMakeATreeAndGroupsNeverMix) {
  const std::vector<SstDescriptor> ssts{
      table(SstKind::EdgesFwd, "E", 1, key(0), key(10)),
      table(SstKind::EdgesFwd, "E", 1, key(10), key(20)),
      table(SstKind::EdgesInv, "E", 1, key(0), key(20)),
      table(SstKind::EdgesFwd, "F", 2, key(30), key(30)),
  };
  const auto index = SstIndex::build(ssts);
  const SstGroup* e = index->lookup(SstKind::EdgesFwd, "E");
  ASSERT_NE(e, nullptr);
  // With no level-0 table in the group, no tree is built for it.
  EXPECT_FALSE(e->l0);
  // Both ranges contain the centre, 10, so the root holds them both.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SstRangeTree>>(e->levels[0].second));
  std::vector<size_t> shared = index->ssts_for_id(SstKind::EdgesFwd, "E", key(10));
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<size_t>{0, 1}));
  // In descending max order the search takes 20 and stops at 10, which is below 15.
  EXPECT_EQ(index->ssts_for_id(SstKind::EdgesFwd, "E", key(15)), (std::vector<size_t>{1}));
  EXPECT_EQ(index->ssts_for_id(SstKind::EdgesInv, "E", key(15)), (std::vector<size_t>{2}));
  EXPECT_EQ(index->ssts_for_id(SstKind::EdgesFwd, "F", key(30)), (std::vector<size_t>{3}));
  // Scope matching is case-sensitive.
  EXPECT_TRUE(index->ssts_for_id(SstKind::EdgesFwd, "e", key(15)).empty());
  // No table here is of kind Nodes, so the result is empty although key 10 lies in several ranges.
  EXPECT_TRUE(index->node_ssts_for_id(key(10)).empty());
  // An empty list still gives a usable index, where a lookup yields null and a query an empty
  // vector.
  const auto empty = SstIndex::build(std::vector<SstDescriptor>{});
  EXPECT_EQ(empty->lookup(SstKind::Nodes, ""), nullptr);
  EXPECT_TRUE(empty->ssts_for_id(SstKind::Nodes, "", key(0)).empty());
}

}  // namespace
}  // namespace zelkra::storage
