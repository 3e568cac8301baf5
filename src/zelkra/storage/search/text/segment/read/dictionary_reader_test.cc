/*
 * Checks reads of dictionary blocks against segments built in memory, using the request counter of
 * a CountingRangeSource to tell a fetched block from a cached one. Most tests build a segment,
 * open it over that source with a budget of their choice and read blocks through the sparse
 * entries of the footer. The refusal test fills in a TextV4Segment by hand instead, so that wrong
 * content reaches the reader behind a valid frame.
 */
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using testing::CountingRangeSource;

// "apple" occurs three times but in two documents, so its document frequency is 2, while "banana"
// and "cherry" have 1. A count of occurrences would give 3 and be caught by the terms test.
std::vector<testing::CorpusDocument> three_term_corpus() {
  std::vector<testing::CorpusDocument> docs(2);
  docs[0].id = testing::corpus_node(1);
  docs[0].tokens = {"apple", "cherry"};
  docs[1].id = testing::corpus_node(2);
  docs[1].tokens = {"banana", "apple", "apple"};
  return docs;
}

TEST(TextV4DictionaryRead, SecondReadIsServedFromTheCache) {
  const auto built = testing::build_segment(testing::random_corpus(21, 400), {4, 16, {}});
  auto source = std::make_shared<CountingRangeSource>(built.object);
  auto budget = std::make_shared<DictionaryCacheBudget>(1 << 30);
  auto segment = open_segment(source, built.object.size(), built.state, built.segment, budget);
  ASSERT_GE(segment->footer.dictionary.size(), 3u);
  // Requests made by the open are taken off as a baseline, so the differences below count block
  // reads alone.
  const uint64_t after_open = source->single_reads;
  std::vector<TextV4Segment::DictionaryBlock> first;
  for (const auto& entry : segment->footer.dictionary) {
    first.push_back(read_dictionary_block(*segment, entry));
  }
  EXPECT_EQ(source->single_reads - after_open, segment->footer.dictionary.size());
  EXPECT_GT(budget->used(), 0u);
  // The handles themselves are compared, not the blocks they point to, so a block decoded again
  // with equal content would fail here.
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(read_dictionary_block(*segment, segment->footer.dictionary[i]), first[i])
        << "the same shared block, no copy";
  }
  EXPECT_EQ(source->single_reads - after_open, segment->footer.dictionary.size())
      << "a cached block makes no range request";
  // The weak pointer shows when the segment dies without keeping it alive. The test's own
  // reference to the budget lets the charge be read after that.
  std::weak_ptr<const TextV4Segment> gone = segment;
  first.clear();
  segment.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(budget->used(), 0u) << "a dropped segment gives its charge back";
}

TEST(TextV4DictionaryRead, TheBudgetBoundsWhatIsKept) {
  const auto built = testing::build_segment(testing::random_corpus(22, 300), {4, 16, {}});
  auto source = std::make_shared<CountingRangeSource>(built.object);
  // A block that does not fit is read, verified and returned, but not kept.
  const auto segment = open_segment(source, built.object.size(), built.state, built.segment,
                                    std::make_shared<DictionaryCacheBudget>(0));
  const auto& entry = segment->footer.dictionary.front();
  const uint64_t before = source->single_reads;
  const auto a = read_dictionary_block(*segment, entry);
  const auto b = read_dictionary_block(*segment, entry);
  // The contents are compared here, because with nothing kept the two reads decode two separate
  // blocks.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(source->single_reads - before, 2u) << "a zero budget keeps nothing";
}

TEST(TextV4DictionaryRead, TermsOfABlockAndTheDirectoryBound) {
  const auto built = testing::build_segment(three_term_corpus(), {4, 8, {}});
  const auto segment = open_segment(std::make_shared<CountingRangeSource>(built.object),
                                    built.object.size(), built.state, built.segment);
  ASSERT_EQ(segment->footer.dictionary.size(), 1u);
  using Terms = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(read_dictionary_terms(*segment, 0),
            (Terms{{"apple", 2}, {"banana", 1}, {"cherry", 1}}));
  // With one block in the directory, index 1 is the first one outside it.
  EXPECT_THROW_MESSAGE(read_dictionary_terms(*segment, 1), StorageError,
                       "precondition failed: text v4 dictionary block 1 leaves the 1-block "
                       "directory");
}

// A dictionary block whose bytes verify but whose content is wrong is refused and never cached.
TEST(TextV4DictionaryRead, ABadBlockIsRefusedAndNotCached) {
  const auto built = testing::build_segment(three_term_corpus(), {4, 8, {}});
  const auto& sparse = built.footer.dictionary.front();
  const std::string raw = read_block(built.object, sparse.block, "dictionary block");
  struct Case {
    const char* name;
    std::string raw;
    const char* message;
  };
  const std::vector<TermDirectoryEntry> entries = decode_dictionary_block(raw);
  std::vector<TermDirectoryEntry> renamed = entries;
  // "aardvark" still sorts before "banana", so the terms stay in order and only the sparse entry's
  // first term, "apple", is contradicted.
  renamed.front().term = "aardvark";
  const Case cases[] = {
      {"trailing byte", raw + "x",
       "invariant violation: text v4 dictionary block decode failed: Slice had bytes remaining "
       "after deserialization"},
      {"first term differs", encode_dictionary_block(renamed),
       "invariant violation: text v4 dictionary block disagrees with sparse directory"},
  };
  for (const Case& c : cases) {
    // The block re-framed in place of the original one, with a footer that names it.
    SpoolTempFile out = SpoolTempFile::create();
    // Everything before the block is copied unchanged, so the rewritten block starts at the offset
    // of the original.
    out.write_all(built.object.substr(0, sparse.block.offset));
    BlockRef block = write_block(out, c.raw, 3, "dictionary block");
    auto source = std::make_shared<CountingRangeSource>(testing::spool_contents(out));
    TextV4Segment segment;
    segment.source = source;
    segment.footer = built.footer;
    // The new reference describes the rewritten bytes, so verification passes and the read gets as
    // far as the content checks.
    segment.footer.dictionary.front().block = block;
    // The budget is large so that an empty cache afterwards comes from the refusal and not from a
    // lack of room.
    segment.dictionary_cache.budget = std::make_shared<DictionaryCacheBudget>(1 << 30);
    // The second attempt must fail in the same way and fetch again. If the first had left anything
    // behind, it would be answered without a request.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THROW_MESSAGE(read_dictionary_block(segment, segment.footer.dictionary.front()),
                           StorageError, c.message)
          << c.name;
    }
    EXPECT_EQ(source->single_reads, 2u) << c.name << ": nothing was cached";
    EXPECT_TRUE(segment.dictionary_cache.blocks.empty());
  }
}

// Readers of one segment may run at once: those that miss on the same block each fetch and
// verify it, and all of them get equal blocks.
TEST(TextV4DictionaryRead, ConcurrentReadersGetEqualBlocks) {
  const auto built = testing::build_segment(testing::random_corpus(23, 300), {4, 8, {}});
  auto budget = std::make_shared<DictionaryCacheBudget>(1 << 30);
  const auto segment = open_segment(std::make_shared<CountingRangeSource>(built.object),
                                    built.object.size(), built.state, built.segment, budget);
  const auto& directory = segment->footer.dictionary;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<TextV4Segment::DictionaryBlock>> seen(8);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < seen.size(); ++t) {
    readers.emplace_back([&, t] {
      for (const auto& entry : directory) seen[t].push_back(read_dictionary_block(*segment, entry));
    });
  }
  for (auto& r : readers) r.join();
  // Blocks are compared by content, since readers that miss together may each hold a block they
  // decoded themselves.
  for (size_t t = 1; t < seen.size(); ++t) {
    for (size_t b = 0; b < directory.size(); ++b) EXPECT_EQ(*seen[t][b], *seen[0][b]);
  }
  // However many readers missed on a block at once, one copy for each directory entry stays in the
  // cache.
  EXPECT_EQ(segment->dictionary_cache.blocks.size(), directory.size());
  EXPECT_EQ(budget->used(), segment->dictionary_cache.charged_bytes)
      << "each kept block is charged once";
}

}  // namespace
}  // namespace zelkra::storage::text_v4
