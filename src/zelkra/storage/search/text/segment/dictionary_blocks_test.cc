/*
 * Tests the packing of term spools into dictionary blocks, by round trip and by refusal. The
 * helpers build entries of a chosen size, spool them, and decode the written blocks again while
 * comparing them with their sparse summaries. The round trip runs one term set under several
 * limits; the refusals each damage a spool or shrink a budget, and match the exact message so that
 * the intended check is known to have fired.
 */
#include "zelkra/storage/search/text/segment/dictionary_blocks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;

// The encoded entry grows with the number of posting block references, so `blocks` lets a test
// decide how quickly a dictionary block fills up.
TermDirectoryEntry entry_for(std::string term, uint64_t blocks) {
  TermDirectoryEntry e{std::move(term), static_cast<int64_t>(blocks), blocks, {}};
  for (uint64_t i = 0; i < blocks; ++i) {
    e.posting_blocks.push_back({2 * i, 2 * i, 1, 1, 1, BlockRef{i * 10, 10, 10, 1, 1}});
  }
  return e;
}

// The spool is returned positioned after its last record, so a later write_all adds bytes behind
// the records.
SpoolTempFile spool_of(const std::vector<TermDirectoryEntry>& entries) {
  SpoolTempFile spool = SpoolTempFile::create();
  for (const auto& e : entries) append_term_spool_record(spool, encode_term_entry(e, "t"));
  return spool;
}

// Reads every dictionary block back and checks the sparse dictionary against the blocks.
std::vector<TermDirectoryEntry> read_back(SpoolTempFile& out, uint64_t start,
                                          const DictionaryBlocksResult& result) {
  const std::string object = out.read_at(0, out.file_length());
  std::vector<TermDirectoryEntry> all;
  // Each block must begin where the one before it ended, starting from `start`, which is the
  // length of whatever the caller wrote first.
  uint64_t expected_offset = start;
  for (const auto& sparse : result.sparse_dictionary) {
    EXPECT_EQ(sparse.block.offset, expected_offset) << "blocks are back to back";
    expected_offset += sparse.block.stored_len;
    auto block = decode_dictionary_block(read_block(object, sparse.block, "dictionary block"));
    EXPECT_EQ(block.size(), sparse.term_count);
    EXPECT_EQ(block.front().term, sparse.first_term);
    EXPECT_EQ(block.back().term, sparse.last_term);
    for (auto& e : block) all.push_back(std::move(e));
  }
  // With the running offset equal to the file length, nothing follows the last block.
  EXPECT_EQ(expected_offset, object.size());
  return all;
}

TEST(TextV4DictionaryBlocks, PacksEveryTermInOrderUnderEachBlockLimit) {
  // The generator has a fixed seed, so each run packs the same terms. The map supplies the
  // strictly ascending order the spool needs.
  std::mt19937_64 rng(7);
  std::map<std::string, uint64_t> terms;
  // Loops on the map's size and not on a counter, because short random terms repeat and a repeat
  // only replaces the earlier value.
  while (terms.size() < 600) {
    std::string t;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) t.push_back(static_cast<char>('a' + rng() % 26));
    terms[t] = 1 + rng() % 40;  // some entries take many block references
  }
  std::vector<TermDirectoryEntry> entries;
  for (const auto& [t, n] : terms) entries.push_back(entry_for(t, n));

  struct Limits {
    uint64_t block_terms;
    uint64_t workspace;
  };
  // The pairs make different limits decide: one term per block, 128 terms with ample room, 128
  // terms with a 4096-byte workspace that can close blocks early, and a small count of 7 with 8192
  // bytes.
  for (const Limits l :
       {Limits{1, 1 << 20}, Limits{128, 1 << 20}, Limits{128, 4096}, Limits{7, 8192}}) {
    SpoolTempFile spool = spool_of(entries);
    SpoolTempFile out = SpoolTempFile::create();
    // Four bytes ahead of the blocks show that the recorded offsets are positions in the whole
    // output, so the first block is expected at 4 and not at 0.
    out.write_all("head");
    const auto result =
        write_dictionary_blocks(out, spool, entries.size(), l.block_terms, 3, l.workspace, 1 << 20);
    EXPECT_EQ(read_back(out, 4, result), entries) << l.block_terms << "/" << l.workspace;
    uint64_t resident = 0;
    for (const auto& s : result.sparse_dictionary) {
      EXPECT_LE(s.term_count, l.block_terms);
      EXPECT_LE(s.block.raw_len, l.workspace);
      // Recomputes the charge independently from the stored summaries; it must match the running
      // estimate exactly.
      resident += 88 + s.first_term.size() + s.last_term.size();
    }
    EXPECT_EQ(result.resident_estimate, resident);
    if (l.block_terms == 1) {
      EXPECT_EQ(result.sparse_dictionary.size(), entries.size());
    }
  }
}

// With a zero count the packing loop is skipped, and an empty spool also passes the trailing bytes
// check, since position and length are both 0.
TEST(TextV4DictionaryBlocks, NoTermsWriteNoBlock) {
  SpoolTempFile spool = SpoolTempFile::create();
  SpoolTempFile out = SpoolTempFile::create();
  const auto result = write_dictionary_blocks(out, spool, 0, 128, 3, 4096, 4096);
  EXPECT_TRUE(result.sparse_dictionary.empty());
  EXPECT_EQ(out.file_length(), 0u);
}

TEST(TextV4DictionaryBlocks, RefusesDamagedSpoolsAndTooSmallBudgets) {
  const std::vector<TermDirectoryEntry> sorted = {entry_for("a", 1), entry_for("b", 1)};
  struct Case {
    const char* name;
    std::function<SpoolTempFile()> spool;
    uint64_t term_count;
    uint64_t workspace;
    uint64_t resident;
    const char* message;
  };
  const Case cases[] = {
      {"zero record length",
       [] {
         SpoolTempFile s = SpoolTempFile::create();
         // Eight zero bytes form a complete header with length 0, so the length check fires before
         // any checksum is compared.
         s.write_all(std::string(8, '\0'));
         return s;
       },
       1, 4096, 4096, "invariant violation: text v4 term spool record length is invalid"},
      {"checksum",
       [&] {
         SpoolTempFile s = spool_of(sorted);
         // The first record's header fills offsets 0 to 7, so offset 9 is the second byte of its
         // entry. The length stays valid and only the checksum can notice.
         s.write_at(9, "X");
         return s;
       },
       2, 4096, 4096, "invariant violation: text v4 term spool checksum mismatch"},
      {"unsorted",
       [&] {
         return spool_of({sorted[1], sorted[0]});
       },
       2, 4096, 4096, "invariant violation: text v4 term spool is not strictly sorted"},
      {"duplicate",
       [&] {
         return spool_of({sorted[0], sorted[0]});
       },
       2, 4096, 4096, "invariant violation: text v4 term spool is not strictly sorted"},
      {"trailing byte",
       [&] {
         SpoolTempFile s = spool_of(sorted);
         s.write_all("!");
         return s;
       },
       2, 4096, 4096, "invariant violation: text v4 term spool has trailing bytes"},
      {"entry filling the workspace", [] { return spool_of({entry_for("big", 72)}); }, 1,
       8 + 4 + 24 + 56 * 72, 4096,
       "precondition failed: text v4 dictionary block exceeds configured workspace"},
      {"resident budget", [&] { return spool_of(sorted); }, 2, 4096, 88 + 2 + 88,
       "precondition failed: text v4 sparse dictionary metadata exceeds configured resident "
       "budget"},
  };
  // Every case runs with one term per block. The unsorted and duplicate cases therefore meet the
  // order check across a block boundary, and the resident case charges 90 bytes for "a" and 180
  // after "b", against a budget of 178. The workspace case uses 8 + 4 + 24 + 56 * 72 = 4068 bytes:
  // the record's own length must still be accepted while the encoded block comes out larger.
  for (const Case& c : cases) {
    SpoolTempFile spool = c.spool();
    SpoolTempFile out = SpoolTempFile::create();
    EXPECT_THROW_MESSAGE(
        write_dictionary_blocks(out, spool, c.term_count, 1, 3, c.workspace, c.resident),
        StorageError, c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::text_v4
