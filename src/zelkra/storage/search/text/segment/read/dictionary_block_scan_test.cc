/*
 * Holds DictionaryBlockScan to the answers of the whole decode, and tests how segments cache its
 * raw bytes. The first tests build real segments or encode altered entries, run both paths on the
 * same bytes and compare entries or error messages. decode_whole is the reference path and
 * scan_whole the scanned one; BlockContext carries what both need beyond the bytes. The later
 * tests open segments over a source that counts reads, so that a cache hit shows as an unchanged
 * count, and compare the budget's use with the weights of what is kept.
 */
#include "zelkra/storage/search/text/segment/read/dictionary_block_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using testing::CountingRangeSource;

// The region and kind a block is checked against.
struct BlockContext {
  // Gives the block's location as well as the terms and term count that its entries must agree
  // with.
  search::DictionaryDirectoryEntry sparse;
  uint64_t region_offset = 0;
  uint64_t region_length = 0;
  bool delta = false;
};

// What the whole decode of a block answers: its entries, or the message it throws.
struct WholeAnswer {
  // Left empty when the answer is an error, so that two failures compare equal on entries and
  // differ only by message.
  std::vector<TermDirectoryEntry> entries;
  std::string error;
};

WholeAnswer decode_whole(const std::string& raw, const BlockContext& c) {
  WholeAnswer out;
  try {
    out.entries = decode_dictionary_entries(raw);
    // The decode and the checks run in this order, which decides the message when a block has
    // several faults.
    check_dictionary_block(out.entries, c.sparse, c.region_offset, c.region_length, c.delta);
  } catch (const StorageError& e) {
    // The decode may have filled the entries before the check threw, so they are dropped.
    out.entries.clear();
    out.error = e.what();
  }
  return out;
}

// The scan's answer in the same form: every entry decoded one by one from the kept bytes.
WholeAnswer scan_whole(const std::string& raw, const BlockContext& c) {
  WholeAnswer out;
  try {
    const DictionaryBlockScan scan =
        DictionaryBlockScan::check(raw, c.sparse, c.region_offset, c.region_length, c.delta);
    for (size_t i = 0; i < scan.size(); ++i) out.entries.push_back(scan.entry(i));
  } catch (const StorageError& e) {
    out.entries.clear();
    out.error = e.what();
  }
  return out;
}

// Compares both paths with each other and not with a written expectation, so it suits inputs whose
// right answer is tedious to list by hand.
void expect_same_answer(const std::string& raw, const BlockContext& c, const std::string& what) {
  const WholeAnswer whole = decode_whole(raw, c);
  const WholeAnswer scanned = scan_whole(raw, c);
  EXPECT_EQ(scanned.error, whole.error) << what;
  EXPECT_EQ(scanned.entries, whole.entries) << what;
}

BlockContext context_of(const testing::BuiltSegment& built, size_t block) {
  return {built.footer.dictionary[block], built.footer.postings_region.offset,
          built.footer.postings_region.length, false};
}

// Terms outside every block and between the terms of one: before, after, and each term with a
// byte that sorts before every other appended, or cut by its last byte.
std::vector<std::string> absent_neighbours(const std::vector<TermDirectoryEntry>& entries) {
  std::vector<std::string> out = {"", "!", "~~~~", std::string(1, '\x7f')};
  for (const TermDirectoryEntry& e : entries) {
    out.push_back(e.term + "!");
    out.push_back(e.term.substr(0, e.term.size() - 1));
    out.push_back(e.term + "\xC3\xA9");
  }
  return out;
}

std::vector<testing::CorpusDocument> scan_unicode_corpus() {
  std::vector<testing::CorpusDocument> docs = testing::random_corpus(31, 120);
  const char* words[] = {"café", "naïve", "日本", "straße", "ωmega", "zz\xF0\x9F\x98\x80"};
  // Each word has bytes above 0x7F, so a block holding one is turned down by walk_ascii and
  // accepted through walk_exact. The remainder by 6 spreads the words over the documents.
  for (size_t i = 0; i < docs.size(); ++i) docs[i].tokens.push_back(words[i % 6]);
  return docs;
}

TEST(TextV4DictionaryBlockScan, FindsEveryTermAsTheWholeDecodeDoes) {
  const std::vector<std::vector<testing::CorpusDocument>> corpora = {
      testing::random_corpus(30, 500), scan_unicode_corpus()};
  for (const auto& docs : corpora) {
    // Different block sizes move the block borders, so that the search meets single-entry blocks,
    // where low and high start one apart, as well as longer ones.
    for (const uint64_t block_terms : {1, 3, 16, 128}) {
      const auto built = testing::build_segment(docs, {4, block_terms, {}});
      for (size_t b = 0; b < built.footer.dictionary.size(); ++b) {
        const BlockContext c = context_of(built, b);
        const std::string raw = read_block(built.object, c.sparse.block, "dictionary block");
        const std::vector<TermDirectoryEntry> entries = decode_dictionary_entries(raw);
        const DictionaryBlockScan scan =
            DictionaryBlockScan::check(raw, c.sparse, c.region_offset, c.region_length, false);
        // Asserted, not expected, because the loop below indexes both sides up to the decoded
        // count.
        ASSERT_EQ(scan.size(), entries.size());
        EXPECT_EQ(scan.decode_all(), entries);
        for (size_t i = 0; i < entries.size(); ++i) {
          EXPECT_EQ(scan.find(entries[i].term), std::optional<size_t>(i)) << entries[i].term;
          EXPECT_EQ(scan.entry(i), entries[i]);
          EXPECT_EQ(scan.df(i), entries[i].df);
        }
        for (const std::string& term : absent_neighbours(entries)) {
          // A linear search over the decoded entries gives the expected answer without relying on
          // their order, independently of the binary search under test.
          const bool held = std::any_of(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.term == term; });
          EXPECT_EQ(scan.find(term).has_value(), held) << term;
        }
      }
    }
  }
}

// A block of three entries built from a real segment, so that its references are valid.
struct SmallBlock {
  // Kept with the entries because a later test copies the object's leading bytes and the footer
  // from it.
  testing::BuiltSegment built;
  std::vector<TermDirectoryEntry> entries;
  BlockContext context;
};

// In term order the entries are apple (documents 0 and 1), banana (document 1) and cherry
// (documents 0 and 2). The tests rely on these positions when they alter e[0], e[1] or e[2].
SmallBlock scan_small_block() {
  std::vector<testing::CorpusDocument> docs(3);
  for (size_t i = 0; i < docs.size(); ++i) docs[i].id = testing::corpus_node(i + 1);
  docs[0].tokens = {"apple", "cherry"};
  docs[1].tokens = {"banana", "apple", "apple"};
  docs[2].tokens = {"cherry"};
  SmallBlock out{testing::build_segment(docs, {4, 8, {}}), {}, {}};
  // Filled in after construction, since both the context and the entries are read from the segment
  // that out already owns.
  out.context = context_of(out.built, 0);
  out.entries = decode_dictionary_entries(
      read_block(out.built.object, out.context.sparse.block, "dictionary block"));
  return out;
}

// Overwrites 8 bytes in place, lowest byte first whatever the host order: 1000 is written as E8 03
// and six zero bytes. The string must already reach at + 8.
void put_u64_at(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// The bytes of entry 0 start at 8: u64 5 | "apple" at 16 | df at 21 | live_df at 29 | count at
// 37 | its one reference at 45. The last entry ends with its count and its one reference.
TEST(TextV4DictionaryBlockScan, ADamagedBlockGivesTheWholeDecodesMessage) {
  const SmallBlock small = scan_small_block();
  ASSERT_EQ(small.entries.size(), 3u);
  ASSERT_EQ(small.entries[0].posting_blocks.size(), 1u);
  const std::string good = encode_dictionary_block(small.entries);
  // Alters decoded entries and encodes them again, so the bytes stay well formed and the fault is
  // met by the checks after the decode. Faults in the bytes themselves are made on copies of the
  // encoded block instead.
  const auto entries_with = [&](std::function<void(std::vector<TermDirectoryEntry>&)> change) {
    std::vector<TermDirectoryEntry> e = small.entries;
    change(e);
    return encode_dictionary_block(e);
  };
  struct Case {
    const char* name;
    std::string raw;
    // Changes what the block is checked against, for faults that lie outside its bytes.
    std::function<void(BlockContext&)> context;
    std::string message;  // after "invariant violation: "
  };
  const auto none = [](BlockContext&) {};
  const std::string decode = "text v4 dictionary block decode failed: ";
  std::string long_term = good, bad_utf8 = good, short_count = good, long_count = good,
              many_refs = good, huge_refs = good;
  put_u64_at(long_term, 8, 1000);
  // Replaces the "a" of "apple" with a lead byte that the following "p" cannot continue. This
  // makes walk_ascii give up, and walk_exact supplies the UTF-8 message.
  bad_utf8[16] = '\xC3';
  // With two entries counted, the walk ends before the third, whose bytes are then left over; with
  // four, it runs out of bytes after the third.
  put_u64_at(short_count, 0, 2);
  put_u64_at(long_count, 0, 4);
  // The last entry's count sits just before its single reference, so claiming 2 asks for one
  // reference more than the bytes hold.
  put_u64_at(many_refs, good.size() - kPostingBlockRefBytes - 8, 2);
  // Large enough that multiplying by the reference size would wrap, so this case fails to give the
  // expected message if the size is computed before the division test.
  put_u64_at(huge_refs, 37, std::numeric_limits<uint64_t>::max() / 7);
  // Two faults in one block: the terms are out of order and a byte is left over. The decode
  // message must win, because the order is looked at only after the bytes are fully walked.
  std::string unsorted_then_trailing = entries_with([](auto& e) { std::swap(e[0], e[1]); });
  unsorted_then_trailing += "x";
  const Case cases[] = {
      {"empty", "", none, "text v4 dictionary block length is invalid"},
      {"count cut", good.substr(0, 5), none, decode + "io error: unexpected end of file"},
      {"term length cut", good.substr(0, 12), none, decode + "io error: unexpected end of file"},
      {"term past the end", long_term, none, decode + "io error: "},
      {"term not utf-8", bad_utf8, none,
       decode + "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"df cut", good.substr(0, 25), none, decode + "io error: unexpected end of file"},
      {"reference cut", good.substr(0, 60), none, decode + "io error: unexpected end of file"},
      {"more references than bytes", many_refs, none, decode + "io error: unexpected end of file"},
      {"reference count overflows", huge_refs, none, decode + "io error: unexpected end of file"},
      {"fewer entries counted", short_count, none,
       decode + "Slice had bytes remaining after deserialization"},
      {"more entries counted", long_count, none, decode + "io error: unexpected end of file"},
      {"trailing byte", good + "x", none,
       decode + "Slice had bytes remaining after deserialization"},
      {"a decode fault before an unsorted block", unsorted_then_trailing, none,
       decode + "Slice had bytes remaining after deserialization"},
      {"unsorted", entries_with([](auto& e) { std::swap(e[1], e[2]); }), none,
       "text v4 dictionary block disagrees with sparse directory"},
      {"duplicate term", entries_with([](auto& e) { e[1].term = e[0].term; }), none,
       "text v4 dictionary block disagrees with sparse directory"},
      {"first term differs", entries_with([](auto& e) { e[0].term = "aardvark"; }), none,
       "text v4 dictionary block disagrees with sparse directory"},
      {"last term differs", entries_with([](auto& e) { e[2].term = "date"; }), none,
       "text v4 dictionary block disagrees with sparse directory"},
      {"term count differs", good, [](BlockContext& c) { c.sparse.term_count = 4; },
       "text v4 dictionary block disagrees with sparse directory"},
      {"no entries", entries_with([](auto& e) { e.clear(); }), none,
       "text v4 dictionary block disagrees with sparse directory"},
      {"unsorted before bad statistics", entries_with([](auto& e) {
         // The swap and the wrong df are both present; the directory message is expected, since
         // terms are compared before statistics.
         std::swap(e[1], e[2]);
         e[0].df = 7;
       }),
       none, "text v4 dictionary block disagrees with sparse directory"},
      {"region overflows before bad statistics", entries_with([](auto& e) { e[0].df = 7; }),
       [](BlockContext& c) { c.region_offset = std::numeric_limits<uint64_t>::max(); },
       "text v4 postings region overflows"},
      {"df differs from the postings", entries_with([](auto& e) { e[1].df = 7; }), none,
       "text v4 term entry statistics are inconsistent"},
      {"live_df differs from the references", entries_with([](auto& e) { e[2].live_df += 1; }),
       none, "text v4 term entry statistics are inconsistent"},
      {"a base term without documents", entries_with([](auto& e) {
         // Zeroing all three fields keeps live_df in line with the references, so what is refused
         // is the base entry with no documents at all.
         e[1].df = 0;
         e[1].live_df = 0;
         e[1].posting_blocks.clear();
       }),
       none, "text v4 term entry statistics are inconsistent"},
      {"reference outside the region", good, [](BlockContext& c) { c.region_length = 1; },
       "text v4 posting directory is inconsistent"},
      {"reference range overflows", entries_with([](auto& e) {
         // At the largest offset, adding the block's length leaves the 64-bit range, which must be
         // reported as an overflow and not as a reference outside the region.
         e[0].posting_blocks[0].block.offset = std::numeric_limits<uint64_t>::max();
       }),
       none, "text v4 block range overflows"},
      {"reference without a digest",
       entries_with([](auto& e) { e[1].posting_blocks[0].block.xxh3 = 0; }), none,
       "text v4 block reference exceeds wire limits"},
      {"references out of order", entries_with([](auto& e) {
         // The same reference twice breaks the order of references. Both statistics are doubled to
         // match, or the check would stop at them before reaching the order.
         e[0].posting_blocks.push_back(e[0].posting_blocks[0]);
         e[0].live_df *= 2;
         e[0].df *= 2;
       }),
       none, "text v4 posting directory is inconsistent"},
  };
  for (const Case& c : cases) {
    // Each case alters its own copy, so a changed region or term count does not reach the next
    // case.
    BlockContext context = small.context;
    c.context(context);
    // The whole decode is held to the written message first and the scan then to the whole decode,
    // so a failure tells which of the two moved.
    const WholeAnswer whole = decode_whole(c.raw, context);
    EXPECT_EQ(whole.error, "invariant violation: " + std::string(c.message)) << c.name;
    EXPECT_THROW_MESSAGE(DictionaryBlockScan::check(c.raw, context.sparse, context.region_offset,
                                                    context.region_length, context.delta),
                         StorageError, whole.error)
        << c.name;
  }
}

// A delta's entries may remove documents: a negative or zero df passes where a base's fails.
TEST(TextV4DictionaryBlockScan, DeltaStatisticsAreCheckedAsTheWholeDecodeChecksThem) {
  const SmallBlock small = scan_small_block();
  struct Case {
    const char* name;
    int64_t df;
    // When false, live_df and the references are cleared together, which keeps them consistent and
    // leaves df as the value in question.
    bool keep_postings;
  };
  const Case cases[] = {
      {"removes documents", -2, true},
      {"cancels out with postings", 0, true},
      {"cancels out without postings", 0, false},
  };
  for (const Case& c : cases) {
    // The same bytes are checked as a base and as a delta, so only the flag can account for a
    // different answer.
    for (const bool delta : {false, true}) {
      std::vector<TermDirectoryEntry> e = small.entries;
      e[1].df = c.df;
      if (!c.keep_postings) {
        e[1].live_df = 0;
        e[1].posting_blocks.clear();
      }
      BlockContext context = small.context;
      context.delta = delta;
      expect_same_answer(encode_dictionary_block(e), context,
                         std::string(c.name) + (delta ? " in a delta" : " in a base"));
    }
  }
}

// Every cut and every byte changed to a few values: the scan and the whole decode agree on each,
// whether they throw (the same message) or answer (the same entries).
TEST(TextV4DictionaryBlockScan, EveryCutAndEveryChangedByteAnswersAlike) {
  // Not const, as the context's term count is set below.
  SmallBlock small = scan_small_block();
  std::vector<TermDirectoryEntry> entries = small.entries;
  // "bän" still sorts between "apple" and "cherry", so the block's order and its first and last
  // terms stay as the sparse entry has them.
  entries[1].term = "bän";  // one term beyond ASCII, so that both walks are met
  small.context.sparse.term_count = 3;
  const std::string good = encode_dictionary_block(entries);
  // The range includes the full length, so the undamaged block is compared too; a cut at 0 gives
  // the empty block, which fails on its length.
  for (size_t n = 0; n <= good.size(); ++n) {
    expect_same_answer(good.substr(0, n), small.context, "cut at " + std::to_string(n));
  }
  for (size_t at = 0; at < good.size(); ++at) {
    // 0x7F and 0x80 lie on either side of the ASCII limit, 0xC3 opens a two-byte UTF-8 sequence,
    // and 0xFF occurs in no valid UTF-8. In length and count fields the same values make small and
    // very large numbers.
    for (const int v : {0x00, 0x01, 0x7F, 0x80, 0xC3, 0xFF}) {
      std::string damaged = good;
      damaged[at] = static_cast<char>(v);
      expect_same_answer(damaged, small.context,
                         "byte " + std::to_string(at) + " = " + std::to_string(v));
    }
  }
}

TEST(TextV4DictionaryBlockScan, KeptBytesServeLaterLookupsAndTheWholeRead) {
  const auto built = testing::build_segment(testing::random_corpus(32, 300), {4, 16, {}});
  auto source = std::make_shared<CountingRangeSource>(built.object);
  auto budget = std::make_shared<DictionaryCacheBudget>(1 << 30);
  auto segment = open_segment(source, built.object.size(), built.state, built.segment, budget);
  // Refers into the segment, so it must not be used once the segment is reset at the end.
  const auto& directory = segment->footer.dictionary;
  ASSERT_GE(directory.size(), 3u);
  // Opening the segment may read and charge too, so later figures are taken relative to these two.
  const uint64_t after_open = source->single_reads;
  const uint64_t used_at_open = budget->used();
  const auto scan = scan_dictionary_block(*segment, directory[1]);
  EXPECT_EQ(source->single_reads - after_open, 1u);
  // Compares pointers: the second call must hand out the very scan that was kept, not an equal
  // one.
  EXPECT_EQ(scan_dictionary_block(*segment, directory[1]), scan) << "kept, not read again";
  EXPECT_EQ(kept_dictionary(*segment, directory[1], true).scan, scan);
  // Block 0 was not scanned, which shows that entries are kept by block and that asking does not
  // load anything.
  EXPECT_EQ(kept_dictionary(*segment, directory[0], true).scan, nullptr);
  EXPECT_EQ(kept_dictionary_block(*segment, directory[1]), nullptr) << "nothing decoded whole";
  EXPECT_EQ(budget->used() - used_at_open, scan->weight());
  EXPECT_EQ(source->single_reads - after_open, 1u);

  // The whole read decodes the kept bytes, and the decoded block takes their place.
  const auto block = read_dictionary_block(*segment, directory[1]);
  EXPECT_EQ(source->single_reads - after_open, 1u) << "decoded from the kept bytes";
  // The local pointer keeps the scan alive although the cache lets go of it in the read above.
  EXPECT_EQ(*block, scan->decode_all());
  EXPECT_EQ(kept_dictionary(*segment, directory[1], true).scan, nullptr);
  EXPECT_EQ(kept_dictionary_block(*segment, directory[1]), block);
  // Only the decoded weight remains charged, so the raw bytes' charge must have been returned in
  // the exchange.
  EXPECT_EQ(budget->used() - used_at_open, dictionary_block_weight(*block));
  EXPECT_EQ(budget->used(), segment->dictionary_cache.charged_bytes);

  // Leaves one scan kept beside one decoded block, so that dropping the segment has to return
  // charges of both kinds.
  scan_dictionary_block(*segment, directory[2]);
  EXPECT_EQ(budget->used(), segment->dictionary_cache.charged_bytes);
  segment.reset();
  EXPECT_EQ(budget->used(), 0u) << "a dropped segment gives both charges back";
}

// With a capacity of 0 any charge is refused, as a scan weighs at least 64. Readers must still get
// their block, at the price of one read per call.
TEST(TextV4DictionaryBlockScan, TheBudgetBoundsTheKeptBytes) {
  const auto built = testing::build_segment(testing::random_corpus(33, 300), {4, 16, {}});
  auto source = std::make_shared<CountingRangeSource>(built.object);
  const auto segment = open_segment(source, built.object.size(), built.state, built.segment,
                                    std::make_shared<DictionaryCacheBudget>(0));
  const auto& entry = segment->footer.dictionary.front();
  const uint64_t before = source->single_reads;
  const auto a = scan_dictionary_block(*segment, entry);
  const auto b = scan_dictionary_block(*segment, entry);
  EXPECT_EQ(a->decode_all(), b->decode_all());
  EXPECT_EQ(source->single_reads - before, 2u) << "a zero budget keeps nothing";
  EXPECT_TRUE(segment->dictionary_cache.scans.empty());
}

// A damaged block is refused by the lookup as by the whole read, and never kept.
TEST(TextV4DictionaryBlockScan, ABadBlockIsRefusedAndNotKept) {
  const SmallBlock small = scan_small_block();
  std::vector<TermDirectoryEntry> renamed = small.entries;
  // "aardvark" still sorts before "banana", so the terms are in order and the block fails only
  // because its first term is not the sparse entry's.
  renamed.front().term = "aardvark";
  const std::string raw = encode_dictionary_block(renamed);
  const auto& sparse = small.context.sparse;
  SpoolTempFile out = SpoolTempFile::create();
  out.write_all(small.built.object.substr(0, sparse.block.offset));
  // The new block gets its own reference, so the stored bytes match it and the refusal comes from
  // the scan's checks and not from verify_block.
  const BlockRef block = write_block(out, raw, 3, "dictionary block");
  auto source = std::make_shared<CountingRangeSource>(testing::spool_contents(out));
  TextV4Segment segment;
  segment.source = source;
  segment.footer = small.built.footer;
  segment.footer.dictionary.front().block = block;
  segment.dictionary_cache.budget = std::make_shared<DictionaryCacheBudget>(1 << 30);
  // The second attempt shows that a failure leaves nothing behind: it must read the source again,
  // which makes two reads, and throw the same message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW_MESSAGE(scan_dictionary_block(segment, segment.footer.dictionary.front()),
                         StorageError,
                         "invariant violation: text v4 dictionary block disagrees with sparse "
                         "directory");
  }
  EXPECT_EQ(source->single_reads, 2u);
  EXPECT_TRUE(segment.dictionary_cache.scans.empty());
  EXPECT_EQ(segment.dictionary_cache.budget->used(), 0u);
}

}  // namespace
}  // namespace zelkra::storage::text_v4
