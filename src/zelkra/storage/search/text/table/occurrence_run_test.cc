/*
 * Checks that occurrence runs survive writing, reading and merging, and that damaged ones are
 * refused with the right message. Runs are built from listed records; for the damage cases the
 * finished bytes are altered and copied to a new spool file. Reading a run to its end is what
 * triggers the count, length and checksum tests, so the cases go through the same full read as the
 * good runs.
 */
#include "zelkra/storage/search/text/table/occurrence_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v3 {
namespace {

using core::StorageError;

constexpr uint64_t kBudget = 1 << 20;

// Records are written in the order listed, so a run meant for merging has to be listed in
// increasing order.
OccurrenceRun run_of(const std::vector<TextOccurrence>& records) {
  OccurrenceRunWriter writer = OccurrenceRunWriter::create(std::nullopt);
  for (const TextOccurrence& o : records) writer.write(o);
  return std::move(writer).finish();
}

std::vector<TextOccurrence> read_all(OccurrenceRun& run, uint64_t budget = kBudget) {
  OccurrenceRunReader reader = OccurrenceRunReader::open(run, budget);
  std::vector<TextOccurrence> out;
  while (std::optional<TextOccurrence> o = reader.next()) out.push_back(std::move(*o));
  // Asking again after the end must give none once more, not an error or another record.
  EXPECT_FALSE(reader.next());
  return out;
}

// A run whose bytes were changed after it was written.
OccurrenceRun rewritten(const std::vector<TextOccurrence>& records,
                        const std::function<void(std::string&)>& change) {
  OccurrenceRun run = run_of(records);
  std::string bytes = run.file.read_at(0, run.length);
  change(bytes);
  SpoolTempFile file = new_spool(std::nullopt);
  file.write_all(bytes);
  file.rewind();
  // The length is that of the altered bytes, so a length mismatch can come only from a changed
  // header.
  return OccurrenceRun{std::move(file), bytes.size()};
}

// Neighbours differ first in position, then in ordinal, then in term. The last term starts with a
// byte above 0x7F, so it sorts after b only if bytes compare as unsigned.
const std::vector<TextOccurrence> kRecords = {
    {"a", 0, 0, 2}, {"a", 0, 1, 2}, {"a", 3, 0, 1}, {"b", 1, 4, 9}, {"東京", 2, 0, 1}};

TEST(TextV3OccurrenceRuns, RoundTripAndMergeInOrder) {
  OccurrenceRun run = run_of(kRecords);
  // 28 for the header, 5 x 16 = 80 for the fixed fields and 10 term bytes, 118 in all; the last
  // term takes 6 bytes in UTF-8.
  EXPECT_EQ(run.length, kRunHeaderBytes + 5 * 16 + 1 + 1 + 1 + 1 + 6);
  EXPECT_EQ(read_all(run), kRecords);

  // Splitting the records alternately makes the merge switch between its inputs after each one.
  OccurrenceRun odd = run_of({kRecords[0], kRecords[2], kRecords[4]});
  OccurrenceRun even = run_of({kRecords[1], kRecords[3]});
  OccurrenceRun merged =
      merge_occurrence_runs(std::move(odd), std::move(even), std::nullopt, kBudget);
  EXPECT_EQ(read_all(merged), kRecords);
  // An empty run is a bare header, and merging with it must give back the other run unchanged.
  OccurrenceRun copy = merge_occurrence_runs(std::move(merged), run_of({}), std::nullopt, kBudget);
  EXPECT_EQ(read_all(copy), kRecords);
}

TEST(TextV3OccurrenceRuns, ReadingBackNamesTheBrokenRule) {
  struct Case {
    const char* name;
    std::vector<TextOccurrence> records;
    std::function<void(std::string&)> change;
    std::string message;
  };
  const auto keep = [](std::string&) {};
  // Offset 8 holds the record count, 16 the payload length and 28 the first term length, so the
  // first term byte is at 32. A c there is still valid UTF-8, which leaves the checksum to notice
  // it. In the single-record case 13 bytes follow the length field and 12 are kept for the
  // numbers, so a term of 5 does not fit where 1 did.
  const Case cases[] = {
      {"magic", kRecords, [](std::string& b) { b[0] = 'X'; }, "text occurrence run magic mismatch"},
      {"count too large", kRecords, [](std::string& b) { core::store_le(b, 8, 6, 8); },
       "text occurrence run record is truncated"},
      {"count too small", kRecords, [](std::string& b) { core::store_le(b, 8, 4, 8); },
       "text occurrence run has trailing or missing payload bytes"},
      {"payload changed", kRecords, [](std::string& b) { b[kRunHeaderBytes + 4] = 'c'; },
       "text occurrence run checksum mismatch"},
      {"payload length", kRecords, [](std::string& b) { core::store_le(b, 16, 3, 8); },
       "text occurrence run payload length is inconsistent"},
      {"position at the document length",
       {{"a", 0, 2, 2}},
       keep,
       "text occurrence run position exceeds document length"},
      {"term past the payload",
       {{"a", 0, 0, 1}},
       [](std::string& b) { core::store_le(b, kRunHeaderBytes, 5, 4); },
       "text occurrence run term length exceeds remaining payload"},
      {"term not UTF-8",
       {{"a", 0, 0, 1}},
       [](std::string& b) { b[kRunHeaderBytes + 4] = '\xff'; },
       "text occurrence run term is not UTF-8"},
  };
  for (const Case& c : cases) {
    OccurrenceRun run = rewritten(c.records, c.change);
    EXPECT_THROW_MESSAGE(read_all(run), StorageError, "invariant violation: " + c.message)
        << c.name;
  }
  // The term's 100 bytes plus 40 of overhead need a budget of 140, so 139 is the largest that
  // fails.
  OccurrenceRun run = run_of({{std::string(100, 'x'), 0, 0, 1}});
  EXPECT_THROW_MESSAGE(read_all(run, 139), StorageError,
                       "invariant violation: text occurrence run record requires 140 bytes, "
                       "exceeding its build limit");
}

TEST(TextV3OccurrenceRuns, MergingTheSameTokenTwiceFails) {
  OccurrenceRun a = run_of({{"a", 0, 0, 2}});
  // Only the document length differs from the first run, so the records are unequal yet still
  // describe the same token.
  OccurrenceRun b = run_of({{"a", 0, 0, 3}});
  EXPECT_THROW_MESSAGE(merge_occurrence_runs(std::move(a), std::move(b), std::nullopt, kBudget),
                       StorageError,
                       "invariant violation: duplicate text occurrence encountered while merging "
                       "runs");
}

}  // namespace
}  // namespace zelkra::storage::text_v3
