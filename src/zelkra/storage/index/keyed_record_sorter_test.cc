#include "zelkra/storage/index/keyed_record_sorter.h"

#include <fcntl.h>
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

// A private spool directory: every run file of a sorter lives (unnamed) here.
class KeySortSpoolDir {
 public:
  KeySortSpoolDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "keysort-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
  ~KeySortSpoolDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  core::EnvLookup env() const { return core::env_from_map({{kSpoolDirEnv, path_.native()}}); }
  // The open descriptors of files made in this directory.
  std::vector<int> open_files() const {
    std::vector<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec && target.native().rfind(path_.native() + "/", 0) == 0) {
        fds.push_back(std::stoi(entry.path().filename().native()));
      }
    }
    return fds;
  }

 private:
  std::filesystem::path path_;
};

struct KeyedRecord {
  std::string key;
  std::string value;
  friend bool operator==(const KeyedRecord&, const KeyedRecord&) = default;
};

std::vector<KeyedRecord> drain_sorted(SortedKeyedRecords& sorted) {
  std::vector<KeyedRecord> out;
  std::string_view key, value;
  while (sorted.next(key, value)) out.push_back({std::string(key), std::string(value)});
  return out;
}

// Random records over few distinct key prefixes, so that equal heads, equal keys and every
// byte value (0x00, 0x80, 0xff) meet in the comparisons; values from empty to longer than a
// run's read buffer.
std::vector<KeyedRecord> random_keyed_records(std::mt19937_64& rng, size_t count,
                                              size_t key_bytes) {
  std::vector<KeyedRecord> records;
  const char alphabet[] = {'\0', '\x01', '\x7f', '\x80', '\xff'};
  for (size_t i = 0; i < count; ++i) {
    KeyedRecord r;
    for (size_t b = 0; b < key_bytes; ++b) r.key.push_back(alphabet[rng() % 5]);
    const uint64_t shape = rng() % 100;
    const size_t length = shape == 0 ? 300'000 + rng() % 1000 : shape < 10 ? 0 : rng() % 80;
    r.value.assign(length, static_cast<char>('a' + i % 26));
    r.value += std::to_string(i);  // tells equal keys apart: push order must survive
    records.push_back(std::move(r));
  }
  return records;
}

TEST(KeyedRecordSorter, EqualsAStableSortInMemoryAndThroughRunsAndMergeLevels) {
  struct Case {
    const char* name;
    size_t count;
    size_t key_bytes;
    uint64_t budget;
    size_t runs;  // runs the stream merges, where the case fixes it (0: not checked)
  };
  const Case cases[] = {
      {"empty", 0, 32, 1 << 20, 0},
      {"in memory", 3000, 32, 64 << 20, 0},
      {"short keys", 2000, 3, 64 << 20, 0},
      {"a few runs", 3000, 32, 2 << 20, 0},
      // 4095 runs: 63 of level 1 and 63 of level 0 at the end, merged 64 at a time into 2.
      {"one record a run: level merges and a final group merge", 4095, 9, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySortSpoolDir dir;
    std::mt19937_64 rng(c.count * 31 + c.key_bytes);
    const std::vector<KeyedRecord> records = random_keyed_records(rng, c.count, c.key_bytes);
    KeyedRecordSorter sorter(c.key_bytes, c.budget, dir.env());
    for (const KeyedRecord& r : records) sorter.push(r.key, r.value);
    EXPECT_EQ(sorter.pushed(), records.size());
    if (c.budget == 1) {
      // The last record waits in memory; 64 runs of a level become one of the next.
      EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{62, 63}));
    }
    SortedKeyedRecords sorted = std::move(sorter).finish();
    if (c.runs != 0) {
      EXPECT_EQ(sorted.runs(), c.runs);
    }
    if (c.budget >= (64 << 20)) {
      EXPECT_EQ(sorted.runs(), 0u);
    }
    if (c.budget == (2 << 20)) {
      EXPECT_GT(sorted.runs(), 1u);
    }
    EXPECT_EQ(sorted.remaining(), records.size());

    std::vector<KeyedRecord> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const KeyedRecord& a, const KeyedRecord& b) { return a.key < b.key; });
    // std::string compares char_traits<char>, which orders bytes as unsigned char.
    EXPECT_EQ(drain_sorted(sorted), expected);
    EXPECT_EQ(sorted.remaining(), 0u);
    std::string_view key, value;
    EXPECT_FALSE(sorted.next(key, value)) << "the end stays the end";
  }
}

TEST(KeyedRecordSorter, RejectsAKeyOfTheWrongLength) {
  KeyedRecordSorter sorter(32, 1 << 20);
  EXPECT_THROW_MESSAGE(sorter.push(std::string(31, 'k'), "v"), StorageError,
                       "invariant violation: sort record key has 31 bytes; the sorter takes 32");
}

TEST(KeyedRecordSorter, RunChangedOnDiskFailsTheStreamAndFilesGoWithTheSorter) {
  KeySortSpoolDir dir;
  {
    KeyedRecordSorter sorter(8, 4096, dir.env());
    for (int i = 0; i < 2000; ++i) sorter.push(std::string(8, static_cast<char>(i % 7)), "value");
    SortedKeyedRecords sorted = std::move(sorter).finish();
    const std::vector<int> files = dir.open_files();
    ASSERT_GT(files.size(), 1u);
    // One byte of a value in one run flipped behind the sorter's back.
    ASSERT_EQ(::pwrite(files[0], "V", 1, 4 + 8), 1);
    EXPECT_THROW_MESSAGE(drain_sorted(sorted), StorageError,
                         "invariant violation: sort run checksum mismatch");
  }
  EXPECT_TRUE(dir.open_files().empty());
}

}  // namespace
}  // namespace zelkra::storage
