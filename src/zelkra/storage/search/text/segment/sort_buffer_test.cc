/*
 * Tests SortBuffer through its public calls: push records, finish, and compare the stream with the
 * same records ordered by std::sort. The cases cover when spills and merges happen, the largest
 * record accepted, equal output from memory and from runs, and a spool directory that stays empty.
 * Small budgets force the spills, and the stats tell which path was taken.
 */
#include "zelkra/storage/search/text/segment/sort_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using Record = SortRecord;

std::vector<Record> stream_all(SortedRecords sorted) {
  std::vector<Record> out;
  std::move(sorted).stream([&](const Record& r) { out.push_back(r); });
  return out;
}

TEST(TextV4SortBuffer, SpillsAtHalfTheBudgetAndMergesToTheSortedInput) {
  const uint64_t budget = kTextV4MinMemoryBytes;
  SortBuffer buffer(budget, std::nullopt);
  std::mt19937_64 rng(5);
  std::vector<Record> pushed;
  // Records of ~1 KiB terms: about 120 fit below half the budget, so each spill holds a run.
  const size_t expected_runs[] = {1, 1, 2, 1};
  uint64_t seen_spills = 0;
  // The record that triggers a spill is buffered after it, so finish always has a remainder to
  // merge with the earlier runs.
  for (int i = 0; seen_spills < 4 || i % 50 != 0; ++i) {
    // The random letter makes keys arrive out of order, while the appended counter keeps every
    // record distinct, as the sort refuses duplicates.
    Record r = Record::occurrence(std::string(1000, 'a' + rng() % 26) + std::to_string(i), i, 0, 1);
    pushed.push_back(r);
    buffer.add(std::move(r));
    if (buffer.stats().spill_count != seen_spills) {
      seen_spills = buffer.stats().spill_count;
      // With a fan-in of 2 the run count follows the set bits of the spill count: 1, 10, 11 and
      // 100 in binary give 1, 1, 2 and 1 runs.
      if (seen_spills <= 4) {
        EXPECT_EQ(buffer.run_count(), expected_runs[seen_spills - 1]) << seen_spills;
      }
    }
    EXPECT_LE(buffer.stats().peak_logical_bytes, budget);
  }
  EXPECT_EQ(buffer.fan_in(), 2u) << "the smallest budget merges runs pairwise";
  SortedRecords sorted = std::move(buffer).finish(budget);
  EXPECT_FALSE(sorted.in_memory());
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(stream_all(std::move(sorted)), pushed);
}

TEST(TextV4SortBuffer, RecordBudgetIsAnEighthOfTheBudgetAndRunsReadBackUnderIt) {
  SortBuffer buffer(kTextV4MinMemoryBytes, std::nullopt);
  EXPECT_EQ(buffer.record_budget(), 32'768u);
  // 32720 key bytes plus 48 of overhead make exactly 32768, which is allowed; one more byte is
  // refused.
  const std::string largest(32'720, 'x');
  buffer.add(Record::occurrence(largest, 0, 0, 1));
  EXPECT_THROW_MESSAGE(buffer.add(Record::occurrence(largest + "y", 0, 0, 1)), StorageError,
                       "precondition failed: one text v4 sort record requires 32769 bytes, above "
                       "the per-record budget");
  // No memory to keep the records in: they are spilled and read back.
  SortedRecords sorted = std::move(buffer).finish(0);
  EXPECT_FALSE(sorted.in_memory());
  EXPECT_EQ(stream_all(std::move(sorted)).size(), 1u) << "the largest accepted term reads back";

  SortBuffer empty(kTextV4MinMemoryBytes, std::nullopt);
  EXPECT_TRUE(std::move(empty).finish(kTextV4MinMemoryBytes).empty());
}

// The same records give the same stream whether they stay in memory, spill once, or spill many
// runs that merge many at once.
TEST(TextV4SortBuffer, InMemoryAndSpilledRecordsStreamAlike) {
  std::mt19937_64 rng(9);
  std::vector<Record> pushed;
  for (uint64_t doc = 0; doc < 20'000; ++doc) {
    const uint32_t length = 1 + rng() % 6;
    for (uint32_t p = 0; p < length; ++p) {
      // A term may repeat within a document; the position keeps such records distinct.
      pushed.push_back(Record::occurrence("t" + std::to_string(rng() % 300), doc, p, length));
    }
    // Terms t0 to t6 also occur above, so those keys carry two kinds and the order by kind is
    // exercised.
    pushed.push_back(Record::term_change("t" + std::to_string(doc % 7), doc, doc % 2 ? 1 : -1));
  }
  std::vector<Record> expected = pushed;
  std::sort(expected.begin(), expected.end());
  struct Case {
    const char* name;
    uint64_t budget;
    bool in_memory;
    size_t fan_in;
  };
  // A quarter of the budget goes to merge readers. At 1 MiB that is 256 KiB, enough for three; the
  // smallest budget cannot hold two and is raised to the minimum.
  const Case cases[] = {
      {"in memory", 64 << 20, true, kMaxRunFanIn},
      {"pairwise merges", kTextV4MinMemoryBytes, false, 2},
      {"wider merges", 1 << 20, false, 3},
  };
  for (const Case& c : cases) {
    SortBuffer buffer(c.budget, std::nullopt);
    for (const Record& r : pushed) buffer.add(r);
    EXPECT_EQ(buffer.fan_in(), c.fan_in) << c.name;
    if (!c.in_memory) {
      // More spills than the fan-in ensure that runs were merged before finish.
      EXPECT_GT(buffer.stats().spill_count, c.fan_in) << c.name;
      EXPECT_GT(buffer.stats().merge_count, 0u) << c.name;
    }
    // The limit matters only for the first case, because a buffer that has spilled never stays in
    // memory.
    SortedRecords sorted = std::move(buffer).finish(c.budget / 8 * 3);
    EXPECT_EQ(sorted.in_memory(), c.in_memory) << c.name;
    EXPECT_EQ(stream_all(std::move(sorted)), expected) << c.name;
  }
}

TEST(TextV4SortBuffer, SpilledRunsLeaveNothingInTheSpoolDirectory) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("text_v4_spool_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    SortBuffer buffer(kTextV4MinMemoryBytes, dir);
    for (int i = 0; buffer.stats().spill_count < 3; ++i) {
      buffer.add(Record::occurrence(std::string(2000, 'k') + std::to_string(i), i, 0, 1));
    }
    EXPECT_THROW(buffer.add(Record::occurrence(std::string(40'000, 'z'), 0, 0, 1)), StorageError);
    // Checked while the buffer still holds its runs, then again once it has been destroyed.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "run files are anonymous";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove(dir);
}

}  // namespace
}  // namespace zelkra::storage::text_v4
