#include "zelkra/storage/writer/sorted_run/sorted_run_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

// Random writes over few keys (many repeats), node and edge keys mixed, tombstones included.
std::vector<RunEntry> random_run_entries(std::mt19937_64& rng, size_t count, uint64_t first_lsn) {
  std::vector<RunEntry> run;
  for (size_t i = 0; i < count; ++i) {
    const auto a = static_cast<uint8_t>(rng() % 200);
    const auto b = static_cast<uint8_t>(rng() % 200);
    const MemKey key =
        rng() % 4 == 0 ? MemKey::node(test_node_id(a))
                       : MemKey::edge(rng() % 2 ? "KNOWS" : "K", test_node_id(a), test_node_id(b));
    SharedBytes payload = rng() % 5 == 0 ? nullptr : SharedBytes::copy_of(std::to_string(i));
    run.emplace_back(key, MemtableEntry{payload, first_lsn + i});
  }
  return run;
}

// The map of inserting the entries one by one, in order.
MemtableMap inserted_one_by_one(MemtableMap map, const std::vector<RunEntry>& entries) {
  for (const RunEntry& e : entries) map.insert(e.first, e.second);
  return map;
}

void expect_same_map(const MemtableMap& got, const MemtableMap& want) {
  ASSERT_EQ(got.entry_count(), want.entry_count());
  EXPECT_EQ(got.approx_bytes(), want.approx_bytes());
  auto g = got.begin();
  for (auto w = want.begin(); w != want.end(); ++w, ++g) {
    ASSERT_TRUE(g->first == w->first);
    EXPECT_EQ(g->second.lsn, w->second.lsn);
    EXPECT_TRUE(g->second.payload.same_block(w->second.payload));
  }
}

// Sorting a run and merging it into a map gives the map of inserting its entries one by one:
// small runs (sorted on the caller's thread) and runs large enough to sort side by side, into
// an empty map and one already holding some of the keys.
TEST(SortedRunMerge, EqualsInsertingTheEntriesOneByOne) {
  struct Case {
    size_t older;
    size_t run;
  };
  for (const Case c : {Case{0, 10}, Case{0, 300'000}, Case{5'000, 2'000}, Case{20'000, 400'000}}) {
    std::mt19937_64 rng(c.older * 31 + c.run);
    const MemtableMap older = inserted_one_by_one({}, random_run_entries(rng, c.older, 1));
    std::vector<RunEntry> run = random_run_entries(rng, c.run, 1'000'000);
    const MemtableMap want = inserted_one_by_one(older, run);
    sort_run_keep_last(run);
    for (size_t i = 1; i < run.size(); ++i) ASSERT_TRUE(run[i - 1].first < run[i].first);
    expect_same_map(merge_sorted_entries(older, run.begin(), run.end()), want);
  }
}

}  // namespace
}  // namespace zelkra::storage
