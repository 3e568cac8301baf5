/*
 * Checks which lookups StatementPlanCache answers and which entries it gives up. Plans go in under
 * a statement text and a manifest version, and a later find either returns a pointer or null. The
 * tests cover the version match, eviction by number of entries and by total text bytes, and the
 * refusal of a single text that is too long.
 */
#include "zelkra/query/driver/statement_plan_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zelkra::query::driver {
namespace {

// The plan is an empty one, since the tests look only at whether an entry is found.
std::shared_ptr<const CachedStatementPlan> plan_at(uint64_t version) {
  return std::make_shared<const CachedStatementPlan>(
      CachedStatementPlan{plan::LogicalPlan{plan::LogicalPlan::Node(plan::LogicalPlan::Empty{})},
                          version, StatementPlanCache::multiway_switches_on()});
}

TEST(StatementPlanCache, AnEntryServesOnlyItsManifestVersion) {
  StatementPlanCache cache;
  cache.insert("q", plan_at(4));
  EXPECT_NE(cache.find("q", 4), nullptr);
  EXPECT_EQ(cache.find("q", 5), nullptr);
  EXPECT_EQ(cache.find("q", 3), nullptr);
  // The trailing space makes a different key: texts are matched as written, not normalised.
  EXPECT_EQ(cache.find("q ", 4), nullptr);
  cache.insert("q", plan_at(5));
  EXPECT_NE(cache.find("q", 5), nullptr);
  // A plan of an older version that finishes late does not replace the newer one.
  cache.insert("q", plan_at(4));
  EXPECT_NE(cache.find("q", 5), nullptr);
  EXPECT_EQ(cache.find("q", 4), nullptr);
}

TEST(StatementPlanCache, EvictsTheLeastRecentlyUsedAndKeepsNoLongText) {
  StatementPlanCache cache;
  for (size_t i = 0; i < StatementPlanCache::kMaxEntries; ++i) {
    cache.insert("q" + std::to_string(i), plan_at(1));
  }
  ASSERT_NE(cache.find("q0", 1), nullptr);  // now the most recently used
  cache.insert("new", plan_at(1));
  EXPECT_NE(cache.find("q0", 1), nullptr);
  // The lookup of q0 above left q1 as the oldest entry, so the insert past kMaxEntries pushed out
  // q1.
  EXPECT_EQ(cache.find("q1", 1), nullptr);
  EXPECT_NE(cache.find("new", 1), nullptr);
  EXPECT_NE(cache.find("q2", 1), nullptr);

  const std::string long_text(StatementPlanCache::kMaxEntryTextBytes + 1, 'x');
  cache.insert(long_text, plan_at(1));
  EXPECT_EQ(cache.find(long_text, 1), nullptr);
  // Many large texts stay within the byte bound: the oldest go.
  const std::string large(StatementPlanCache::kMaxEntryTextBytes - 8, 'y');
  const size_t fit = StatementPlanCache::kMaxTextBytes / large.size();
  // The loop inserts fit + 1 texts, each longer than large, so together they exceed kMaxTextBytes
  // and the first must go. The 8 bytes held back leave room for the digits.
  for (size_t i = 0; i <= fit; ++i) cache.insert(large + std::to_string(i), plan_at(1));
  EXPECT_EQ(cache.find(large + "0", 1), nullptr);
  EXPECT_NE(cache.find(large + std::to_string(fit), 1), nullptr);
}

}  // namespace
}  // namespace zelkra::query::driver
