/*
 * Tests the merge against a simple map-based model on random tables, then by hand-made cases for
 * the winner rule, the refusals, the batch sizes and the page reads. Tables are written with
 * store_table and opened again, so the merge reads real encoded pages. drain runs a merge to its
 * end through repeated batches. The order of the runs matters throughout, since a run's position
 * becomes its source index and decides ties.
 */
#include "zelkra/storage/search/lsm/delta_run_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "zelkra/storage/search/lsm/version_table_testing.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"

namespace zelkra::storage::search {
namespace {

using core::NodeId;
using testing_paged::CountingRangeSource;
using testing_versions::error_text;
using testing_versions::node;
using testing_versions::store_table;

// Stores each run as a table of its own and keeps their order, so run i is source i of the merge.
std::vector<SearchVersionTable> open_all(
    const std::vector<std::vector<SearchVersionRecord>>& runs) {
  std::vector<SearchVersionTable> tables;
  for (const auto& run : runs) {
    auto stored = store_table(run);
    tables.push_back(search_delta::open_version_table(stored.source, stored.ref));
  }
  return tables;
}

// Every winner, in batches of `limit`; checks the batch bounds and the empty end.
std::vector<SearchVersionRecord> drain(DeltaRunMerge& merge, size_t limit) {
  std::vector<SearchVersionRecord> out;
  for (;;) {
    auto batch = delta_run::merge_versions(merge, limit);
    EXPECT_LE(batch.size(), limit);
    if (batch.empty()) break;
    out.insert(out.end(), batch.begin(), batch.end());
  }
  EXPECT_TRUE(delta_run::merge_versions(merge, limit).empty());
  return out;
}

// The winner rule by brute force: greatest LSN, then the lowest source index.
std::vector<SearchVersionRecord> brute_force(
    const std::vector<std::vector<SearchVersionRecord>>& runs) {
  std::map<NodeId, SearchVersionRecord> best;
  for (const auto& run : runs) {
    for (const auto& r : run) {
      // emplace leaves an existing entry alone and only a strictly greater LSN replaces it, so on
      // a tie the copy from the lowest run stays. The map iterates by NodeId, which gives the
      // order the merge has to produce.
      auto [it, fresh] = best.emplace(r.node_id, r);
      if (!fresh && r.lsn > it->second.lsn) it->second = r;
    }
  }
  std::vector<SearchVersionRecord> out;
  for (const auto& [id, r] : best) out.push_back(r);
  return out;
}

// Random runs over a shared pool of NodeIds with few distinct LSNs, so that ties across runs
// are common. Versions at one (NodeId, LSN) agree in operation and fingerprint; their ordinals
// name their run, which shows which copy survived a tie.
std::vector<std::vector<SearchVersionRecord>> random_runs(std::mt19937_64& rng) {
  // Two to five runs over a pool of 200 to 3199 ids.
  const size_t run_count = 2 + rng() % 4;
  const uint64_t pool = 200 + rng() % 3000;
  std::vector<std::vector<SearchVersionRecord>> runs(run_count);
  for (size_t s = 0; s < run_count; ++s) {
    const uint64_t density = 1 + rng() % 4;
    for (uint64_t i = 0; i < pool; ++i) {
      // Keeps an id with a chance of density in four: density 1 takes about a quarter of the pool,
      // density 4 all of it.
      if (rng() % 4 >= density) continue;
      const uint64_t lsn = 1 + rng() % 6;
      // Depends on the id and the LSN but not on the run, so all runs agree on the operation. For
      // i = 1 and LSN 2 it is (31 + 14) % 5 = 0, a suppress in whichever run draws that pair.
      const uint64_t shape = (i * 31 + lsn * 7) % 5;
      const NodeId id = node(i % 3, i);
      if (shape == 0) {
        runs[s].push_back(SearchVersionRecord::suppress(id, lsn));
      } else {
        // i stays below 3200, so ordinals of different runs never meet: run 2 with i = 5 gives
        // 2000005. The fingerprint leaves the run out, or ties would be conflicts.
        runs[s].push_back(SearchVersionRecord::live(id, lsn, s * 1'000'000 + i, 100 * i + lsn));
      }
    }
    // physical_merge refuses a source without pages, so a run that drew nothing gets one record.
    // Should two runs need it, their records agree in LSN and fingerprint and only the ordinal
    // differs.
    if (runs[s].empty()) runs[s].push_back(SearchVersionRecord::live(node(9, 9), 1, s, 1));
    // The first argument of node changes with every i, so the records were not generated in id
    // order, which the merge expects of each source.
    std::sort(runs[s].begin(), runs[s].end(),
              [](const auto& a, const auto& b) { return a.node_id < b.node_id; });
  }
  return runs;
}

TEST(DeltaRunMerge, EqualsBruteForceMergeOfRandomTables) {
  // The fixed seed makes each execution of the test go through the same rounds.
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 40; ++round) {
    const auto runs = random_runs(rng);
    const auto expected = brute_force(runs);
    // Cycles through single-winner batches, an odd size and a large one; the result must not
    // depend on the limit.
    const size_t limit = std::vector<size_t>{1, 7, 512}[round % 3];
    auto merge = delta_run::physical_merge(open_all(runs));
    uint64_t total = 0;
    for (const auto& run : runs) total += run.size();
    EXPECT_EQ(merge.total_source_records, total);
    const auto got = drain(merge, limit);
    ASSERT_EQ(got.size(), expected.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "round " << round;
    EXPECT_EQ(merge.winners_emitted, expected.size());
  }
}

TEST(DeltaRunMerge, WinnerRuleCases) {
  const NodeId x = node(0, 10);
  const auto live = [&](uint64_t lsn, uint64_t ordinal, uint64_t fingerprint = 5) {
    return SearchVersionRecord::live(x, lsn, ordinal, fingerprint);
  };
  // The corruption error carries the whole text of the inner invariant error, so both prefixes
  // appear.
  const std::string conflict =
      "corrupted artefact at <search-delta-version-tables>: invariant violation: conflicting "
      "search versions for NodeId [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10] at LSN 7";
  struct Case {
    const char* name;
    std::vector<SearchVersionRecord> versions;  // one run each, in source order
    std::optional<SearchVersionRecord> winner;
    std::string error;
  };
  // In the last case both records have fingerprint 5, so the difference in operation alone must
  // raise the conflict.
  const Case cases[] = {
      {"greatest lsn", {live(5, 0), live(9, 1), live(7, 2)}, live(9, 1), ""},
      {"suppress winner",
       {live(5, 0), SearchVersionRecord::suppress(x, 9), live(7, 2)},
       SearchVersionRecord::suppress(x, 9),
       ""},
      {"tie keeps lower source", {live(7, 0), live(3, 1), live(7, 2)}, live(7, 0), ""},
      {"tie fingerprints differ", {live(7, 0, 5), live(7, 1, 6)}, std::nullopt, conflict},
      {"tie live and suppress",
       {SearchVersionRecord::suppress(x, 7, 5), live(7, 1, 5)},
       std::nullopt,
       conflict},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<SearchVersionRecord>> runs;
    for (const auto& v : c.versions) runs.push_back({v});
    auto merge = delta_run::physical_merge(open_all(runs));
    if (c.error.empty()) {
      const auto got = drain(merge, 4);
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0], *c.winner) << c.name;
    } else {
      // Opening the merge succeeds even for conflicting versions; they are compared only when
      // merge_versions forms the group.
      EXPECT_EQ(error_text([&] { delta_run::merge_versions(merge, 4); }), c.error) << c.name;
    }
  }
}

TEST(DeltaRunMerge, RefusalsAndBatches) {
  const auto one = std::vector<SearchVersionRecord>{SearchVersionRecord::live(node(0, 1), 1, 0, 1)};
  EXPECT_EQ(error_text([&] { delta_run::physical_merge(open_all({one})); }),
            "invariant violation: DeltaRun physical merge requires at least two source runs");

  std::vector<SearchVersionRecord> a, b;
  // Odd ids go to `a` and even ids to `b`, so the winners alternate between the two sources.
  for (uint64_t i = 0; i < 5; ++i) {
    (i % 2 ? a : b).push_back(SearchVersionRecord::live(node(0, i), 1, i, 1));
  }
  auto merge = delta_run::physical_merge(open_all({a, b}));
  // The zero limit is refused before the merge is touched, so the same merge can be used for the
  // batches below.
  EXPECT_EQ(error_text([&] { delta_run::merge_versions(merge, 0); }),
            "invariant violation: DeltaRun merge batch limit must be positive");
  std::vector<size_t> sizes;
  for (int call = 0; call < 4; ++call) sizes.push_back(delta_run::merge_versions(merge, 2).size());
  // Five distinct ids at a limit of 2 give 2, 2 and 1; the fourth call finds the heap empty.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1, 0}));
  EXPECT_EQ(merge.winners_emitted, 5u);
}

TEST(DeltaRunMerge, ReadsEachPageOnceWhenItsCursorReachesIt) {
  std::vector<SearchVersionRecord> big, small;
  for (uint64_t i = 0; i < 3 * 512; ++i) {
    big.push_back(SearchVersionRecord::live(node(0, 2 * i), 3, i, 1));
  }
  small.push_back(SearchVersionRecord::live(node(0, 1), 3, 0, 1));
  auto stored = store_table(big);
  CountingRangeSource counting(*stored.source);
  // Aliases an empty shared_ptr, so nothing is owned and the object on the stack is never deleted.
  // `counting` has to outlive the tables that read through it.
  auto shared = std::shared_ptr<RangeSource>(std::shared_ptr<RangeSource>{}, &counting);
  std::vector<SearchVersionTable> tables;
  tables.push_back(search_delta::open_version_table(shared, stored.ref));
  auto small_stored = store_table(small);
  tables.push_back(search_delta::open_version_table(small_stored.source, small_stored.ref));
  // Drops the reads made while opening the table, leaving only the page reads of the merge to be
  // counted.
  counting.single_reads = 0;

  auto merge = delta_run::physical_merge(std::move(tables));
  EXPECT_EQ(counting.single_reads, 1u);
  // The small table's id 1 falls between ids 0 and 2 of the big one, so this batch takes 511 big
  // records. The big cursor rests on the last record of page 0 and has no reason to read on yet.
  delta_run::merge_versions(merge, 512);  // 512 winners: the big table's page 0 and one more
  EXPECT_EQ(counting.single_reads, 1u);
  delta_run::merge_versions(merge, 2);  // runs past page 0
  EXPECT_EQ(counting.single_reads, 2u);
  const auto rest = drain(merge, 100);
  EXPECT_EQ(counting.single_reads, 3u);
  EXPECT_EQ(merge.winners_emitted, 3u * 512 + 1);
}

}  // namespace
}  // namespace zelkra::storage::search
