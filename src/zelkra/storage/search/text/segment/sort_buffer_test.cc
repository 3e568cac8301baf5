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

std::vector<Record> read_all(SortedRun& run, uint64_t budget) {
  RunReader reader(run.file, run.length, budget);
  std::vector<Record> out;
  while (auto r = reader.next()) out.push_back(std::move(*r));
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
  for (int i = 0; seen_spills < 4 || i % 50 != 0; ++i) {
    Record r = Record::occurrence(std::string(1000, 'a' + rng() % 26) + std::to_string(i), i, 0, 1);
    pushed.push_back(r);
    buffer.add(std::move(r));
    if (buffer.stats().spill_count != seen_spills) {
      seen_spills = buffer.stats().spill_count;
      if (seen_spills <= 4) {
        EXPECT_EQ(buffer.slots().occupied(), expected_runs[seen_spills - 1]) << seen_spills;
      }
    }
    EXPECT_LE(buffer.stats().peak_logical_bytes, budget);
  }
  const uint64_t record_budget = buffer.record_budget();
  std::optional<SortedRun> run = std::move(buffer).finish();
  ASSERT_TRUE(run.has_value());
  std::sort(pushed.begin(), pushed.end());
  EXPECT_EQ(read_all(*run, record_budget), pushed);
}

TEST(TextV4SortBuffer, RecordBudgetIsAnEighthOfTheBudgetAndRunsReadBackUnderIt) {
  SortBuffer buffer(kTextV4MinMemoryBytes, std::nullopt);
  EXPECT_EQ(buffer.record_budget(), 32'768u);
  const std::string largest(32'720, 'x');
  buffer.add(Record::occurrence(largest, 0, 0, 1));
  EXPECT_THROW_MESSAGE(buffer.add(Record::occurrence(largest + "y", 0, 0, 1)), StorageError,
                       "precondition failed: one text v4 sort record requires 32769 bytes, above "
                       "the per-record budget");
  const uint64_t record_budget = buffer.record_budget();
  std::optional<SortedRun> run = std::move(buffer).finish();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(read_all(*run, record_budget).size(), 1u) << "the largest accepted term reads back";

  SortBuffer empty(kTextV4MinMemoryBytes, std::nullopt);
  EXPECT_FALSE(std::move(empty).finish().has_value());
}

TEST(TextV4SortBuffer, SpilledRunsLeaveNothingInTheSpoolDirectory) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("text_v4_spool_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    SortBuffer buffer(kTextV4MinMemoryBytes, dir);
    for (int i = 0; buffer.stats().spill_count < 3; ++i) {
      buffer.add(Record::occurrence(std::string(2000, 'k') + std::to_string(i), i, 0, 1));
    }
    EXPECT_THROW(buffer.add(Record::occurrence(std::string(40'000, 'z'), 0, 0, 1)), StorageError);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "run files are anonymous";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove(dir);
}

}  // namespace
}  // namespace zelkra::storage::text_v4
