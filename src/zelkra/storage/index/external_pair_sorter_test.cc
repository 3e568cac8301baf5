/*
 * Exercises the sorter's order, the moment it spills, its level cascade and its final merge, then
 * damaged runs, failed spills and query limits. The first test spells out the expected order by
 * hand, while the larger ones compare the stream with std::sort under the same comparison.
 * SpoolDir gives a test its own directory, and open_fds is compared before and after to show that
 * files were closed. Run files have no name, so an empty directory alone would not reveal one that
 * is still open.
 */
#include "zelkra/storage/index/external_pair_sorter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Both halves are stored high byte first, so the bytewise order of ids is the numeric order of
// (hi, lo). node(0x8000000000000000) starts with byte 0x80 and sorts after node(0, 2), whose first
// eight bytes are zero.
core::NodeId node(uint64_t hi, uint64_t lo = 0) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

// The directory iterator's own descriptor is counted as well, in each call alike, so only the
// difference between two counts has meaning.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A private spool directory: every run file of a sorter lives (unnamed) here.
class SpoolDir {
 public:
  SpoolDir() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "pairsort-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
  ~SpoolDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  core::EnvLookup env() const { return core::env_from_map({{kSpoolDirEnv, path_.native()}}); }
  bool empty() const { return std::filesystem::is_empty(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Draining to the end also makes the stream check each run for trailing bytes, which happens when
// a run's last record is taken.
std::vector<ScratchPairRecord> drain(SortedPairs& pairs) {
  std::vector<ScratchPairRecord> out;
  while (auto record = pairs.next()) out.push_back(std::move(*record));
  return out;
}

// A run file written by hand, rewound.
ScratchRun run_of(const SpoolDir& dir, const std::vector<ScratchPairRecord>& records,
                  std::string_view append = {}) {
  // Records are written in the order given, so callers pass them already sorted. `append` goes
  // after the last record and is not counted, which is how a test makes trailing bytes.
  SpoolTempFile file = SpoolTempFile::create(dir.env());
  for (const auto& r : records) ScratchPairRecord::write(file, r);
  file.write_all(append);
  file.sync();
  file.rewind();
  return ScratchRun{std::move(file), records.size()};
}

TEST(ExternalPairSorter, OrdersByUnsignedTagThenKeyBytesThenNodeIdAndKeepsDuplicates) {
  SpoolDir dir;
  const std::vector<ScratchPairRecord> expected = {
      {1, "", node(0, 1)},
      {1, "", node(0, 2)},
      {1, "", node(0, 2)},  // pushed twice, returned twice
      {1, "", node(0x8000000000000000)},
      {1, "a", node(9)},
      {1, "ab", node(0)},
      {1, "ab", node(1)},
      {1, "b", node(0)},
      {1, "\xff", node(0)},  // key bytes compare unsigned
      {2, "", node(0)},
      {0x80000000u, "", node(0)},
      {0xFFFFFFFFu, "", node(0)},  // the tag compares unsigned
  };
  // Budget 0 spills before each push but the first, so runs hold one record. 200 holds three
  // empty-key records, 3 × 64 = 192, and 1 MiB keeps all twelve together until finish.
  for (const uint64_t budget : {uint64_t{0}, uint64_t{200}, uint64_t{1} << 20}) {
    std::vector<ScratchPairRecord> input = expected;
    // Reversing and then swapping two records gives an input that is neither ascending nor
    // descending.
    std::reverse(input.begin(), input.end());
    std::swap(input[0], input[7]);
    ExternalPairSorter sorter(budget, dir.env());
    for (const auto& r : input) sorter.push(r.tag, r.key, r.id);
    SortedPairs pairs = std::move(sorter).finish();
    EXPECT_EQ(drain(pairs), expected) << "budget " << budget;
  }
}

TEST(ExternalPairSorter, EmptySorterFinishesWithoutCreatingAFile) {
  SpoolDir dir;
  const size_t before = open_fds();
  SortedPairs pairs = ExternalPairSorter(640, dir.env()).finish();
  // With no runs, finish returns a default stream before any spool file is made.
  EXPECT_EQ(open_fds(), before);
  EXPECT_FALSE(pairs.next());
}

TEST(ExternalPairSorter, SpillsBeforeAPushWouldPassTheBudget) {
  SpoolDir dir;
  ExternalPairSorter sorter(640, dir.env());
  for (uint64_t i = 0; i < 10; ++i) sorter.push(0, "", node(i));
  // Ten empty keys cost 10 × 64 = 640, which equals the budget; only a sum above it causes a
  // spill.
  EXPECT_EQ(sorter.used_bytes(), 640u);
  EXPECT_TRUE(sorter.level_sizes().empty());
  sorter.push(0, "", node(10));  // 704 would not fit: the ten go to a run first
  EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{1});
  EXPECT_EQ(sorter.buffered_records(), 1u);
  EXPECT_EQ(sorter.used_bytes(), 64u);

  // A record heavier than the whole budget enters an empty buffer; the next push spills it.
  ExternalPairSorter small(10, dir.env());
  small.push(0, std::string(100, 'k'), node(0));
  // The charge is 64 plus the 100 key bytes, well over the budget of 10, yet nothing was buffered
  // to spill.
  EXPECT_EQ(small.used_bytes(), 164u);
  EXPECT_TRUE(small.level_sizes().empty());
  small.push(0, "", node(1));
  EXPECT_EQ(small.level_sizes(), std::vector<size_t>{1});
}

TEST(ExternalPairSorter, FullLevelsMergeIntoTheNextLevel) {
  SpoolDir dir;
  ExternalPairSorter sorter(1 << 20, dir.env());
  uint64_t pushed = 0;
  // One record per spill makes the number of runs written equal to the number of records pushed.
  auto spill_times = [&](int n) {
    for (int i = 0; i < n; ++i) {
      sorter.push(static_cast<uint32_t>(pushed % 7), "", node(pushed));
      ++pushed;
      sorter.spill();
    }
  };
  spill_times(31);
  EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{31});
  // The 32nd run fills level 0, which is merged into level 1 and stays in the list as zero.
  spill_times(1);
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{0, 1}));
  // This brings the total to 32 × 32 = 1,024 spills, so the last one fills level 0 and then level
  // 1 within the same call.
  spill_times(1024 - 32);
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{0, 0, 1}));
  sorter.spill();  // an empty buffer adds no run
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{0, 0, 1}));
  SortedPairs pairs = std::move(sorter).finish();
  const auto out = drain(pairs);
  ASSERT_EQ(out.size(), 1024u);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), scratch_record_less));
}

// 10^5 records under a 640-byte budget: 10,000 runs of ten, merged through three levels and
// again by finish, against std::sort of the same records.
TEST(ExternalPairSorter, CascadingSpillsMatchAnInMemorySortAndLeaveNoFile) {
  SpoolDir dir;
  std::mt19937_64 rng(29);
  std::vector<ScratchPairRecord> records;
  // The factor 4 wraps 4 × 0x40000000 round to tag 0, leaving four distinct tags. Two of them,
  // 0x80000000 and 0xC0000000, would sort first if tags were compared as signed.
  for (int i = 0; i < 100000; ++i) {
    // Few tags and ids so that equal records occur; keys are empty as for labels.
    records.push_back({static_cast<uint32_t>(rng() % 5) * 0x40000000u, "", node(rng() % 50000)});
  }
  const size_t fds_before = open_fds();
  {
    ExternalPairSorter sorter(640, dir.env());
    for (const auto& r : records) sorter.push(r.tag, r.key, r.id);
    // 9,999 spills so far (the last ten records are still buffered): level 0 holds
    // 9,999 mod 32 runs, level 1 312 mod 32 and level 2 nine.
    EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{15, 24, 9}));
    // The 48 filed runs hold descriptors open here, which shows that open_fds sees them and gives
    // the equality after the block its meaning.
    EXPECT_GT(open_fds(), fds_before);
    // finish writes the last ten records as a sixteenth run at level 0. That makes 16 + 24 + 9 =
    // 49 runs, merged in groups of 32 and 17 before the final two-way merge.
    SortedPairs pairs = std::move(sorter).finish();
    const auto out = drain(pairs);
    std::sort(records.begin(), records.end(), scratch_record_less);
    EXPECT_TRUE(out == records);
  }
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_TRUE(dir.empty());
}

// A spill of many records sorts them in pieces side by side and writes their merge: the stream
// must equal an in-memory sort, with one run or several, keys of mixed lengths and duplicates.
TEST(ExternalPairSorter, LargeSpillsSortedInPiecesMatchAnInMemorySort) {
  SpoolDir dir;
  std::mt19937_64 rng(31);
  std::vector<ScratchPairRecord> records;
  for (int i = 0; i < 300000; ++i) {
    records.push_back({static_cast<uint32_t>(rng() % 4) * 0x50000000u,
                       std::string(rng() % 6, static_cast<char>('a' + rng() % 3)),
                       node(rng() % 1000, rng() % 3)});
  }
  std::vector<ScratchPairRecord> sorted = records;
  std::sort(sorted.begin(), sorted.end(), scratch_record_less);
  // A record charges 64 to 69 bytes, so all 300,000 stay under 21 MB and 1 GiB gives a single run,
  // cut into up to eight pieces. The 8 MiB budget gives three runs, so the final merge is tested
  // as well.
  for (const uint64_t budget : {uint64_t{1} << 30, uint64_t{8} << 20}) {
    SCOPED_TRACE(budget);
    ExternalPairSorter sorter(budget, dir.env());
    for (const auto& r : records) sorter.push(r.tag, r.key, r.id);
    SortedPairs pairs = std::move(sorter).finish();
    EXPECT_TRUE(drain(pairs) == sorted);
  }
  EXPECT_TRUE(dir.empty());
}

TEST(ExternalPairSorter, FinishMergesMoreThanThirtyTwoRunsInGroups) {
  SpoolDir dir;
  std::mt19937_64 rng(7);
  std::vector<ScratchPairRecord> records;
  ExternalPairSorter sorter(1 << 20, dir.env());
  // 95 spills leave 31 runs at level 0 and 2 at level 1: 33 runs to finish.
  for (int run = 0; run < 95; ++run) {
    for (int i = 0; i < 3; ++i) {
      ScratchPairRecord r{static_cast<uint32_t>(rng() % 3), std::string(rng() % 4, 'x'),
                          node(rng() % 100)};
      sorter.push(r.tag, r.key, r.id);
      records.push_back(std::move(r));
    }
    sorter.spill();
  }
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{31, 2}));
  // The 33 runs split into groups of 32 and 1, so one pass leaves two runs for the returned
  // stream. The buffer is already empty, and finish adds no run of its own.
  SortedPairs pairs = std::move(sorter).finish();
  std::sort(records.begin(), records.end(), scratch_record_less);
  EXPECT_TRUE(drain(pairs) == records);
}

TEST(ExternalPairSorter, DamagedRunsFailTheMergeAndCloseEveryFile) {
  SpoolDir dir;
  const std::vector<ScratchPairRecord> good = {{1, "k", node(1)}, {2, "key", node(2)}};
  struct Case {
    const char* name;
    std::function<ScratchRun()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a byte after the last record", [&] { return run_of(dir, good, "x"); },
       "invariant violation: secondary-index scratch run has trailing bytes"},
      {"a flipped key byte",
       [&] {
         ScratchRun run = run_of(dir, good);
         // The first record takes 28 + 1 bytes and the second head another 28, so the second key
         // starts at 57 and offset 59 is its last letter. The lengths still fit, and only the
         // checksum can tell.
         run.file.write_at(28 + 1 + 28 + 2, "K");
         return run;
       },
       "invariant violation: secondary-index scratch checksum mismatch"},
      {"a record cut short",
       [&] {
         ScratchRun run = run_of(dir, good);
         // Two records are on file but three are promised, so reading the third head meets the end
         // of the file.
         run.count = 3;
         return run;
       },
       "io error: failed to fill whole buffer"},
      {"a key length past the paged wire limit",
       [&] {
         ScratchRun run = run_of(dir, good);
         // Offset 4 is the first record's key length. The bytes read as little-endian 65,536, one
         // past the limit, and the explicit size 4 is needed because the string starts with zero
         // bytes.
         run.file.write_at(4, std::string("\x00\x00\x01\x00", 4));
         return run;
       },
       "invariant violation: secondary-index scratch key exceeds paged wire limit"},
  };
  const ExternalPairSorter sorter(640, dir.env());
  for (const auto& c : cases) {
    const size_t before = open_fds();
    {
      std::vector<ScratchRun> runs;
      // An intact run comes first, so a second file is open when the damaged one fails. Its tags 0
      // and 3 lie on either side of the damaged run's 1 and 2, which leaves a record pending
      // during the failure.
      runs.push_back(run_of(dir, {{0, "", node(0)}, {3, "", node(0)}}));
      runs.push_back(c.make());
      EXPECT_THROW_MESSAGE(sorter.merge_runs(std::move(runs)), StorageError, c.message) << c.name;
    }
    EXPECT_EQ(open_fds(), before) << c.name;
  }
}

TEST(ExternalPairSorter, AFailedSpillLeavesNoFileOpen) {
  SpoolDir dir;
  const std::filesystem::path gone = dir.path() / "gone";
  std::filesystem::create_directory(gone);
  const size_t before = open_fds();
  {
    ExternalPairSorter sorter(640, core::env_from_map({{kSpoolDirEnv, gone.native()}}));
    for (uint64_t i = 0; i < 25; ++i) sorter.push(0, "", node(i));
    // The 11th and 21st pushes each spilled ten records, leaving five in the buffer.
    EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{2});
    std::filesystem::remove(gone);  // anonymous files leave the directory empty
    bool failed = false;
    try {
      // Five more records fill the buffer to 640, and the push of node(30) then needs a spill file
      // in a directory that no longer exists.
      for (uint64_t i = 25; i < 40; ++i) sorter.push(0, "", node(i));
    } catch (const StorageError& e) {
      failed = true;
      EXPECT_EQ(e.kind(), StorageError::Kind::Io) << e.what();
    }
    EXPECT_TRUE(failed);
  }
  // The two earlier runs were open when the spill failed, so this also covers their release by the
  // sorter's destructor.
  EXPECT_EQ(open_fds(), before);
}

TEST(ExternalPairSorter, TheStreamChecksTheQueryLimitsBeforeEachRecord) {
  SpoolDir dir;
  ExternalPairSorter sorter(640, dir.env());
  for (uint64_t i = 0; i < 20; ++i) sorter.push(0, "", node(i));
  // The stream keeps a pointer to these limits, so they must outlive it, and the changes made
  // below take effect on the next call.
  QueryLimits limits;
  limits.cancel = std::make_shared<std::atomic<bool>>(false);
  SortedPairs pairs = std::move(sorter).finish(&limits);
  EXPECT_TRUE(pairs.next());
  limits.cancel->store(true);
  EXPECT_THROW_MESSAGE(pairs.next(), StorageError, "query cancelled by administrator");
  // The cancelled call threw before it took a record, so the stream can still be used.
  // Cancellation is lifted here so that the deadline alone explains the next failure.
  limits.cancel->store(false);
  limits.deadline = std::chrono::steady_clock::now();
  EXPECT_THROW_MESSAGE(pairs.next(), StorageError, "read query exceeded its deadline");
}

}  // namespace
}  // namespace zelkra::storage
