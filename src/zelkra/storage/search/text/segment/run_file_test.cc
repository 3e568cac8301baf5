/*
 * Tests the sorted runs of a text v4 build end to end: records are written to anonymous spool
 * files, read back, merged and compared with an in-memory vector sorted by the records' own order.
 * Records reach a run by two paths: pushed straight into a writer, which keeps the order given, or
 * buffered and spilled, which sorts them first. The first path lets a test store records in a
 * wrong order or damage a file's bytes; the second covers the sort, the refusal of duplicates and
 * the emptying of the buffer. Random input comes from fixed seeds, so a failure repeats.
 */
#include "zelkra/storage/search/text/segment/run_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/sort_buffer.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using Record = SortRecord;

constexpr uint64_t kBudget = 1 << 20;

// Pushes the records exactly as given, without sorting or checking them; the disorder test relies
// on this to store "b" before "a".
SortedRun write_run(const std::vector<Record>& records) {
  RunWriter writer(new_run_spool(std::nullopt));
  for (const Record& r : records) writer.push(r);
  return std::move(writer).finish();
}

// The reader holds a reference to the run's file, so the run must outlive it. The run is not
// consumed: a second call starts again at the header.
std::vector<Record> read_run(SortedRun& run, uint64_t budget = kBudget) {
  RunReader reader(run.file, run.length, budget);
  std::vector<Record> out;
  while (auto r = reader.next()) out.push_back(std::move(*r));
  EXPECT_FALSE(reader.next().has_value()) << "an ended run stays ended";
  return out;
}

// Returns at most n records, strictly increasing as a run requires; repeated draws are dropped, so
// callers must not count on exactly n.
std::vector<Record> random_records(uint64_t seed, int n) {
  std::mt19937_64 rng(seed);
  // The keys include one that is a prefix of another, multi-byte UTF-8 and a leading NUL. The last
  // needs its length of 9 spelled out, since a plain C string would end at the NUL.
  const std::string keys[] = {"a", "ab", "b", "\xe6\xbc\xa2\xe5\xad\x97",
                              std::string("\0filter:x", 9)};
  std::vector<Record> out;
  for (int i = 0; i < n; ++i) {
    const std::string& key = keys[rng() % 5];
    switch (rng() % 4) {
      case 0:
        out.push_back(Record::native_filter(key, rng() % 100));
        break;
      case 1:
        out.push_back(Record::term_change(key, rng() % 100, rng() % 2 ? 1 : -1));
        break;
      case 2:
        // The cast comes before the subtraction, which would otherwise wrap in unsigned
        // arithmetic; deltas run from -100 to 99.
        out.push_back(Record::term_stat_delta(key, static_cast<int64_t>(rng() % 200) - 100));
        break;
      default: {
        // A length of at least 1 keeps the modulo below defined and the position under the
        // document length, without which the reader refuses the record.
        const uint32_t length = 1 + rng() % 50;
        out.push_back(Record::occurrence(key, rng() % 100, rng() % length, length));
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Keeps arrival order and duplicates, so that sorting and refusing them is left to the spill.
InternedSortRecords interned(const std::vector<Record>& records) {
  InternedSortRecords out;
  for (const Record& r : records) out.add(r);
  return out;
}

std::vector<Record> merged(std::vector<SortedRun> runs) {
  std::vector<Record> out;
  merge_runs(std::move(runs), kBudget, [&](const Record& r) { out.push_back(r); });
  return out;
}

TEST(TextV4SortRecords, FollowTheTotalOrder) {
  // Keys compare first, as unsigned bytes: 0xc3 sorts after "b". Within a key the kinds go filter,
  // change, delta, occurrence, which is not the order of their tag numbers (3, 1, 4, 2).
  const std::vector<Record> ascending = {
      Record::occurrence("a", 9, 0, 1),  Record::native_filter("ab", 5),
      Record::term_change("ab", 0, -1),  Record::term_change("ab", 0, +1),
      Record::term_change("ab", 1, -1),  Record::term_stat_delta("ab", -3),
      Record::term_stat_delta("ab", 2),  Record::occurrence("ab", 0, 0, 1),
      Record::occurrence("ab", 0, 1, 2), Record::occurrence("ab", 1, 0, 1),
      Record::occurrence("b", 0, 0, 1),  Record::occurrence("\xc3\xa9", 0, 0, 1),
  };
  for (size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ascending[i - 1], ascending[i]) << i;
  }
  EXPECT_NE(Record::term_change("t", 7, -1), Record::term_change("t", 7, +1));
}

TEST(TextV4RunFiles, RoundTripEveryKind) {
  const std::vector<Record> records = random_records(3, 2000);
  SortedRun run = write_run(records);
  EXPECT_EQ(run.length, run.file.file_length());
  EXPECT_EQ(read_run(run), records);

  SortedRun delta = write_run({Record::term_stat_delta("t", -1)});
  const std::string bytes = delta.file.read_at(0, delta.length);
  EXPECT_EQ(bytes.substr(0, 8), "ZFT4RUN1");
  // The first record starts right after the 28-byte header: four length bytes, the one-byte term
  // and tag 4 fill offsets 28 to 33, so the value starts at 34.
  EXPECT_EQ(bytes.substr(28, 6), std::string("\x01\0\0\0t\x04", 6));
  EXPECT_EQ(bytes.substr(34, 8), std::string(8, '\xff')) << "delta -1 as two's complement";
  EXPECT_EQ(read_run(delta)[0].delta, -1);

  SortedRun empty = write_run({});
  EXPECT_EQ(empty.length, kRunHeaderBytes);
  EXPECT_TRUE(read_run(empty).empty());
}

TEST(TextV4RunFiles, ReaderNamesTheFirstBrokenRule) {
  const std::vector<Record> records = {Record::term_change("ab", 1, 1),
                                       Record::occurrence("ab", 2, 3, 4)};
  // Record offsets: the first at 28 (24 bytes), the second at 52.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  // The inner lambda captures by value because it outlives this call's arguments. Each replacement
  // has the length of what it overwrites, so the file keeps its size and the header's length check
  // still passes.
  const auto set = [](size_t at, std::string value) {
    return [=](std::string& b) { b.replace(at, value.size(), value); };
  };
  // The file is 76 bytes long. Offset 36 lies inside the first record's value (35 to 42), where
  // any byte decodes, so only the checksum notices. A length of 0x40 asks for 64 term bytes where
  // 20 remain. Offset 67 is the second record's position, raised from 3 to 4, its document length.
  const Case cases[] = {
      {"magic", set(0, "X"), "invariant violation: text v4 run magic mismatch"},
      {"count one more", set(8, "\x03"), "invariant violation: text v4 run record is truncated"},
      {"count one less", set(8, "\x01"), "invariant violation: text v4 run has trailing payload"},
      {"byte flipped", set(36, "X"), "invariant violation: text v4 run checksum mismatch"},
      {"term past the payload", set(52, "\x40"),
       "invariant violation: text v4 run term exceeds remaining payload"},
      {"term not UTF-8", set(32, "\xff"), "invariant violation: text v4 run term is not UTF-8"},
      {"sign byte 0", set(51, std::string(1, '\0')),
       "invariant violation: text v4 run record tag/body is invalid"},
      {"position at the document length", set(67, "\x04"),
       "invariant violation: text v4 run record tag/body is invalid"},
      {"unknown tag", set(34, "\x07"),
       "invariant violation: text v4 run record tag/body is invalid"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh run, so no damage carries over to the next.
    SortedRun run = write_run(records);
    std::string bytes = run.file.read_at(0, run.length);
    c.damage(bytes);
    run.file.write_at(0, bytes);
    EXPECT_THROW_MESSAGE(read_run(run), StorageError, c.message) << c.name;
  }
  SortedRun run = write_run(records);
  EXPECT_THROW_MESSAGE(RunReader(run.file, run.length + 1, kBudget), StorageError,
                       "invariant violation: text v4 run header length mismatch");
}

TEST(TextV4RunFiles, EveryTermTheBuilderBuffersReadsBack) {
  // A record of term length n is charged n + 48 when buffered; the reader uses the same bound.
  const std::string term(200, 't');
  SortedRun run = write_run({Record::occurrence(term, 0, 0, 1)});
  // The charge is 200 + 48 = 248 bytes: a budget of 248 admits the record and 247 refuses it.
  EXPECT_EQ(read_run(run, term.size() + kSortRecordOverheadBytes).size(), 1u);
  EXPECT_THROW_MESSAGE(read_run(run, term.size() + kSortRecordOverheadBytes - 1), StorageError,
                       "invariant violation: text v4 run record exceeds configured build budget");
}

TEST(TextV4RunFiles, TiersMergeAFullTierAtOnceAndTheFinalMergeKeepsTheOrder) {
  RunTiers tiers(std::nullopt, kBudget);
  uint64_t merges = 0;
  std::vector<Record> all;
  // Fan-in 3: the third spill fills tier 0, the sixth fills it again (tier 1 then holds two).
  const size_t expected_runs[] = {1, 2, 1, 2, 3, 2, 3};
  const uint64_t expected_merges[] = {0, 0, 1, 1, 1, 2, 2};
  for (int spill = 0; spill < 7; ++spill) {
    std::vector<Record> records = random_records(100 + spill, 300);
    // The suffix differs for each spill, so no key occurs in two of them; a shared record would
    // make the merge throw.
    for (auto& r : records) r.key += std::to_string(spill);  // no duplicates across spills
    all.insert(all.end(), records.begin(), records.end());
    // Descending arrival makes the spill do the sorting.
    std::reverse(records.begin(), records.end());
    InternedSortRecords buffer = interned(records);
    auto run = spill_sorted_run(buffer, std::nullopt);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.resident_bytes(), 0u);
    ASSERT_TRUE(run.has_value());
    tiers.add(std::move(*run), 3, merges);
    EXPECT_EQ(tiers.occupied(), expected_runs[spill]) << spill + 1 << " spills";
    EXPECT_EQ(merges, expected_merges[spill]) << spill + 1 << " spills";
  }
  InternedSortRecords nothing;
  EXPECT_FALSE(spill_sorted_run(nothing, std::nullopt).has_value());

  // Two runs may be read at once at the end: the two smallest of the three are merged first.
  uint64_t bytes = 0;
  std::vector<SortedRun> last = std::move(tiers).take_final(2, merges, bytes);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(merges, 3u);
  EXPECT_GT(bytes, 0u);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(merged(std::move(last)), all);

  // A fan-in that shrinks (a longer key arrived) merges a fuller tier a fan-in at a time.
  RunTiers shrinking(std::nullopt, kBudget);
  merges = 0;
  std::vector<Record> every;
  for (int spill = 0; spill < 4; ++spill) {
    std::vector<Record> records = random_records(200 + spill, 100);
    for (auto& r : records) r.key += std::to_string(spill);
    every.insert(every.end(), records.begin(), records.end());
    InternedSortRecords buffer = interned(records);
    // Three runs wait in tier 0 under fan-in 4; the fourth arrives with fan-in 2 and finds the
    // tier twice as full as the new limit.
    shrinking.add(std::move(*spill_sorted_run(buffer, std::nullopt)), spill < 3 ? 4 : 2, merges);
  }
  EXPECT_EQ(shrinking.occupied(), 1u);
  EXPECT_EQ(merges, 3u) << "two pairs, then the pair of their merges";
  std::sort(every.begin(), every.end());
  EXPECT_EQ(merged(std::move(shrinking).take_final(2, merges, bytes)), every);
}

TEST(TextV4RunFiles, DuplicatesAndDisorderAreRefused) {
  // In the second case another record arrives between the equal ones, so the duplicate becomes
  // adjacent only through the sort.
  for (const auto& twice : std::vector<std::vector<Record>>{
           {Record::term_change("t", 7, 1), Record::term_change("t", 7, 1)},
           {Record::occurrence("t", 2, 1, 3), Record::occurrence("u", 1, 0, 1),
            Record::occurrence("t", 2, 1, 3)},
           {Record::term_stat_delta("t", -4), Record::term_stat_delta("t", -4)}}) {
    InternedSortRecords buffer = interned(twice);
    EXPECT_THROW_MESSAGE(spill_sorted_run(buffer, std::nullopt), StorageError,
                         "invariant violation: text v4 external sort contains duplicate records");
  }
  InternedSortRecords both_signs =
      interned({Record::term_change("t", 7, 1), Record::term_change("t", 7, -1)});
  EXPECT_NO_THROW(spill_sorted_run(both_signs, std::nullopt));

  const Record shared = Record::occurrence("x", 1, 0, 1);
  std::vector<SortedRun> runs;
  runs.push_back(write_run({shared}));
  runs.push_back(write_run({Record::occurrence("a", 0, 0, 1)}));
  // Each run is strictly increasing by itself; the duplicates exist only across runs, where the
  // merge alone can see them.
  runs.push_back(write_run({Record::occurrence("a", 0, 0, 1), shared}));
  EXPECT_THROW_MESSAGE(merge_runs_into_run(std::move(runs), std::nullopt, kBudget), StorageError,
                       "invariant violation: duplicate text v4 record encountered while merging");
  // The vector was moved from, so it is cleared to a known state before reuse.
  runs.clear();
  runs.push_back(write_run({Record::occurrence("b", 0, 0, 1), Record::occurrence("a", 0, 0, 1)}));
  runs.push_back(write_run({}));
  EXPECT_THROW_MESSAGE(merge_runs_into_run(std::move(runs), std::nullopt, kBudget), StorageError,
                       "invariant violation: text v4 run merge produced non-increasing records");
}

// A spill orders its records by interned keys and integer fields: differential against the
// records' own order on keys that share long prefixes, are prefixes of one another, hold NUL
// bytes or pass eight bytes, with every kind and negative deltas, pushed in any order.
TEST(TextV4RunFiles, SpillOrderEqualsTheRecordOrder) {
  std::mt19937_64 rng(31);
  const std::string alphabet("ab\0c\x7f", 5);
  std::vector<Record> records;
  for (int i = 0; i < 5000; ++i) {
    std::string key;
    const size_t length = rng() % 12;
    // The first six bytes come from "a" and "b" only, which makes long shared prefixes common;
    // later bytes may also be NUL, "c" or 0x7f. Lengths run from 0 to 11, so the empty key occurs
    // too.
    for (size_t c = 0; c < length; ++c) key.push_back(alphabet[rng() % (c < 6 ? 2 : 5)]);
    switch (rng() % 4) {
      case 0:
        records.push_back(Record::native_filter(key, rng() % 20));
        break;
      case 1:
        records.push_back(Record::term_change(key, rng() % 20, rng() % 2 ? 1 : -1));
        break;
      case 2:
        records.push_back(Record::term_stat_delta(key, static_cast<int64_t>(rng() % 9) - 4));
        break;
      default:
        records.push_back(Record::occurrence(key, rng() % 20, rng() % 5, 5));
    }
  }
  std::sort(records.begin(), records.end());
  // Duplicates must go, since a spill throws on them.
  records.erase(std::unique(records.begin(), records.end()), records.end());
  // Shuffled (every bucket out of order), and as a builder pushes them: ascending fields.
  std::vector<Record> shuffled = records;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<Record> by_fields = records;
  // The comparison ignores the key, and the stable sort leaves records with equal fields in
  // ascending key order.
  std::stable_sort(by_fields.begin(), by_fields.end(), [](const Record& a, const Record& b) {
    return Record::order_within_key(a, b) < 0;
  });
  for (const auto& input : {shuffled, by_fields}) {
    InternedSortRecords buffer = interned(input);
    EXPECT_EQ(buffer.records(), input) << "arrival order before the sort";
    auto run = spill_sorted_run(buffer, std::nullopt);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(read_run(*run), records);
  }
}

}  // namespace
}  // namespace zelkra::storage::text_v4
