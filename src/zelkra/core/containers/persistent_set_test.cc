#include "zelkra/core/containers/persistent_set.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace zelkra::core {
namespace {

// 16-byte identifiers ordered byte-wise, as the claimant sets hold them.
using Id = std::array<std::uint8_t, 16>;

Id MakeId(std::uint64_t n) {
  Id id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[0] = static_cast<std::uint8_t>(n * 37);  // scatter the leading byte
  return id;
}

void ExpectSame(const PersistentSet<Id>& set, const std::set<Id>& ref) {
  ASSERT_EQ(set.size(), ref.size());
  ASSERT_TRUE(std::equal(set.begin(), set.end(), ref.begin(), ref.end()));
  std::size_t i = 0;
  for (const Id& id : ref) {
    ASSERT_TRUE(set.contains(id));
    ASSERT_EQ(set.rank(id), i);
    ASSERT_EQ(*set.nth(i), id);
    ASSERT_EQ(*set.lower_bound(id), id);
    ++i;
  }
}

// Random adds and removals through single writes and transient batches, with every tenth
// version kept; each kept version still equals the std::set copied beside it.
TEST(PersistentSet, VersionsMatchStdSet) {
  std::mt19937_64 rng(5);
  PersistentSet<Id> set;
  std::set<Id> ref;
  std::vector<std::pair<PersistentSet<Id>, std::set<Id>>> versions;
  for (int round = 0; round < 120; ++round) {
    auto t = set.transient();
    const bool batched = round % 3 == 0;
    for (int op = 0; op < 60; ++op) {
      const Id id = MakeId(rng() % 3000);
      const bool add = rng() % 3 != 0;
      const bool changed =
          add ? (batched ? t.insert(id) : set.insert(id)) : (batched ? t.erase(id) : set.erase(id));
      ASSERT_EQ(changed, add ? ref.insert(id).second : ref.erase(id) == 1);
    }
    if (batched) set = t.persistent();
    if (round % 10 == 0) versions.emplace_back(set, ref);
  }
  for (const auto& [old_set, old_ref] : versions) ExpectSame(old_set, old_ref);
  ExpectSame(set, ref);

  const auto bulk = PersistentSet<Id>::from_sorted(ref.begin(), ref.end());
  ExpectSame(bulk, ref);
}

}  // namespace
}  // namespace zelkra::core
