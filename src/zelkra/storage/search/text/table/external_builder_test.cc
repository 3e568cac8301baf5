/*
 * Builds segments under different memory budgets and compares them, byte by byte or record by
 * record, with an in-memory inverted index of the same documents. The budget is the main lever: a
 * few kilobytes or less force spills and merges, while 64 MiB holds a corpus in one buffer until
 * finish. The usual path runs from corpus to object to bytes to an opened segment, which
 * expect_segment_holds then walks. Refusals are checked by message, and as one failure poisons a
 * builder for good, each scope starts a fresh one.
 */
#include "zelkra/storage/search/text/table/external_builder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/table/segment_format.h"
#include "zelkra/storage/search/text/table/text_v3_test_corpus.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::storage::text_v3 {
namespace {

using core::StorageError;
using testing_corpus::Document;

constexpr uint64_t kDefaultBudget = 64ull << 20;

// The corpus must be non-empty and ascending by id, because its first and last documents supply
// the expected bounds. A failed ASSERT leaves only this helper, so the calling test runs on.
void expect_segment_holds(const Segment& segment, const std::vector<Document>& corpus) {
  const auto expected = testing_corpus::inverted_index(corpus);
  const Footer& footer = segment.footer();
  uint64_t tokens = 0;
  for (const Document& d : corpus) tokens += d.tokens.size();
  EXPECT_EQ(footer.document_count, corpus.size());
  EXPECT_EQ(footer.total_tokens, tokens);
  EXPECT_EQ(footer.term_count, expected.size());
  EXPECT_EQ(footer.min_node_id, corpus.front().id);
  EXPECT_EQ(footer.max_node_id, corpus.back().id);
  const std::vector<DocumentRecord> documents = segment.documents();
  ASSERT_EQ(documents.size(), corpus.size());
  for (size_t i = 0; i < corpus.size(); ++i) {
    EXPECT_EQ(documents[i].node_id, corpus[i].id);
    EXPECT_EQ(documents[i].token_count, corpus[i].tokens.size());
  }
  const std::vector<DictionaryEntry> terms = segment.all_terms();
  ASSERT_EQ(terms.size(), expected.size());
  auto want = expected.begin();
  // Both sequences are walked in step, so a term out of order fails as surely as a wrong one; the
  // size check above keeps `want` from passing the end.
  for (const DictionaryEntry& entry : terms) {
    ASSERT_EQ(entry.term, want->first);
    EXPECT_EQ(segment.postings(entry, documents), want->second) << entry.term;
    ++want;
  }
  // Lookups by term find each term's entry and nothing for absent terms.
  for (const auto& [term, postings] : expected) {
    const std::optional<DictionaryEntry> found = segment.find_term(term);
    ASSERT_TRUE(found) << term;
    EXPECT_EQ(found->document_frequency, postings.size());
  }
  // No corpus given to this helper may contain these terms. Against "common" and "own1000"
  // onwards, "a" sorts before the first term and "t" and "zzzz" after the last, so lookups beyond
  // both ends are covered.
  for (const char* absent : {"", "a", "t", "zzzz", "t1a"}) EXPECT_FALSE(segment.find_term(absent));
}

TEST(TextV3ExternalBuilder, AnyBudgetBuildsTheSameObjectHoldingTheInvertedIndex) {
  const std::vector<Document> corpus = testing_corpus::random_corpus(7, 1'500, 400, 40);
  std::optional<TextV3Object> small = testing_corpus::build_object(corpus, 4'096);
  ASSERT_TRUE(small);
  // More than eight spills carry a run up to level 3 at least, so the byte comparison below covers
  // repeated merging and not just a single carry.
  EXPECT_GT(small->stats.runs_spilled, 8u);
  EXPECT_GT(small->stats.merges, 0u);
  EXPECT_LE(small->stats.peak_accounted_bytes, 4'096u);
  std::optional<TextV3Object> large = testing_corpus::build_object(corpus, kDefaultBudget);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->stats.runs_spilled, 1u);
  EXPECT_EQ(large->stats.merges, 0u);
  const std::string bytes = testing_corpus::object_bytes(*small);
  ASSERT_EQ(bytes, testing_corpus::object_bytes(*large));
  EXPECT_EQ(bytes.size(), small->length);

  expect_segment_holds(Segment::open_bytes(bytes), corpus);
  testing_paged::StringRangeSource source(bytes);
  testing_paged::CountingRangeSource counted(source);
  // Both read counters are checked before expect_segment_holds, whose own reads through `counted`
  // would raise them.
  const Segment ranged = Segment::open(counted, bytes.size());
  EXPECT_EQ(counted.batched_reads, 1u);  // the magic and the trailer together
  EXPECT_EQ(counted.single_reads, 1u);   // then the footer
  expect_segment_holds(ranged, corpus);
}

TEST(TextV3ExternalBuilder, BlocksFollowDocumentFrequenciesAndTermCounts) {
  struct Case {
    size_t documents;  // every document holds "common" once
    size_t distinct;   // plus one term of its own, of this many distinct terms
    size_t posting_blocks;
    size_t dictionary_blocks;
  };
  // A posting block takes 256 documents and a dictionary block 128 terms, and "common" adds one
  // term to the distinct ones. So 257 documents need a second posting block, 127 distinct terms
  // fill one dictionary block exactly, 128 make 129 terms and push one into a second block, and
  // 300 make 301 terms in blocks of 128, 128 and 45.
  const Case cases[] = {{256, 1, 1, 1},   {257, 1, 2, 1},   {512, 1, 2, 1},
                        {127, 127, 1, 1}, {128, 128, 1, 2}, {300, 300, 2, 3}};
  for (const Case& c : cases) {
    std::vector<Document> corpus;
    for (size_t i = 0; i < c.documents; ++i) {
      // Adding 1000 gives every suffix four digits, so byte order equals numeric order and
      // "common" sorts ahead of them all.
      corpus.push_back({testing_corpus::node_id(1, i),
                        {"common", "own" + std::to_string(1000 + i % c.distinct)}});
    }
    const std::string bytes = testing_corpus::build_bytes(corpus, kDefaultBudget);
    const Segment segment = Segment::open_bytes(bytes);
    const std::optional<DictionaryEntry> common = segment.find_term("common");
    ASSERT_TRUE(common);
    EXPECT_EQ(common->posting_blocks.size(), c.posting_blocks) << c.documents;
    EXPECT_EQ(common->posting_blocks.front().first_ordinal, 0u);
    // Every document holds "common", so its ordinals have no gaps and the 257th document, ordinal
    // 256, opens the second block.
    if (c.posting_blocks > 1) {
      EXPECT_EQ(common->posting_blocks[1].first_ordinal, 256u);
    }
    EXPECT_EQ(segment.footer().dictionary.size(), c.dictionary_blocks) << c.distinct;
    const DirectoryEntry& last = segment.footer().dictionary.back();
    if (c.distinct == 128) {
      EXPECT_EQ(last.first_term, last.last_term);
    }
    expect_segment_holds(segment, corpus);
  }
}

TEST(TextV3ExternalBuilder, DocumentsWithoutTokensAndBuildsWithoutDocuments) {
  EXPECT_FALSE(testing_corpus::build_object({}, kDefaultBudget));
  const std::vector<Document> silent = {{testing_corpus::node_id(0, 1), {}},
                                        {testing_corpus::node_id(0, 2), {}}};
  const std::string bytes = testing_corpus::build_bytes(silent, kDefaultBudget);
  const Segment segment = Segment::open_bytes(bytes);
  EXPECT_EQ(segment.footer().term_count, 0u);
  EXPECT_TRUE(segment.footer().dictionary.empty());
  // With no terms, nothing lies between the document records and the footer, which therefore
  // starts after 8 bytes and two records.
  EXPECT_EQ(segment.footer_start(), 8u + 2 * kDocumentRecordBytes);
  EXPECT_EQ(segment.documents().size(), 2u);
  EXPECT_TRUE(segment.all_terms().empty());
}

TEST(TextV3ExternalBuilder, PushesAreRefusedWithTheirTexts) {
  const core::NodeId a = testing_corpus::node_id(0, 1), b = testing_corpus::node_id(0, 2);
  {
    // A budget of exactly one occurrence: every push after the first spills first.
    TextV3ExternalBuilder builder(40 + 3, std::nullopt);
    // An occurrence is charged 40 bytes plus its term, so "abc" fills the 43 exactly. The second
    // and third token each spill the one before, which leaves two runs and the last token still in
    // the buffer.
    builder.push_tokens(a, std::vector<std::string>{"abc", "abc", "abc"});
    EXPECT_EQ(builder.stats().runs_spilled, 2u);
    // At 44 bytes "abcd" would not fit even an empty buffer, so spilling cannot help and the push
    // fails.
    EXPECT_THROW_MESSAGE(
        builder.push_tokens(b, std::vector<std::string>{"abcd"}), StorageError,
        "precondition failed: one text occurrence requires 44 logical bytes, exceeding "
        "ZELKRA_INDEX_BUILD_MEMORY_BYTES=43");
    EXPECT_TRUE(builder.poisoned());
    EXPECT_THROW_MESSAGE(
        builder.push_tokens(b, std::vector<std::string>{"x"}), StorageError,
        "precondition failed: text external builder is poisoned by an earlier push failure");
    EXPECT_THROW_MESSAGE(std::move(builder).finish(), StorageError,
                         "precondition failed: cannot finish a poisoned text external builder");
  }
  {
    TextV3ExternalBuilder builder(kDefaultBudget, std::nullopt);
    builder.push_tokens(b, std::vector<std::string>{"x"});
    EXPECT_THROW_MESSAGE(
        builder.push_tokens(b, std::vector<std::string>{"y"}), StorageError,
        "precondition failed: text external builder requires strictly ascending NodeIds");
    // This id ascends and brings no tokens, so the poisoned state alone is the reason for the
    // refusal.
    EXPECT_THROW_MESSAGE(
        builder.push_tokens(testing_corpus::node_id(0, 9), {}), StorageError,
        "precondition failed: text external builder is poisoned by an earlier push failure");
  }
  {
    // The same token twice at one position is caught at the spill.
    TextV3ExternalBuilder builder(kDefaultBudget, std::nullopt);
    uint64_t position = 0;
    builder.push_document("dup", 0, position, 2);
    // The first push moved the position to 1; setting it back gives both occurrences the same
    // term, ordinal and position.
    position = 0;
    builder.push_document("dup", 0, position, 2);
    EXPECT_THROW_MESSAGE(builder.spill_occurrences(), StorageError,
                         "invariant violation: text tokenizer emitted a duplicate "
                         "term/doc/position occurrence");
  }
}

// The streaming push cuts the text itself: it builds the same object as pushing the tokens the
// tokenizer gives, and refuses what push_tokens refuses.
TEST(TextV3ExternalBuilder, StreamedTextsBuildTheObjectOfTheirTokens) {
  std::mt19937_64 rng(11);
  const char* pieces[] = {"Hello",  "WORLD", "abc",      "東京都", "東", "abc東京",
                          "e-mail", "x.y",   "İstanbul", "ΣΑΣ",    "  ", ",",
                          "42",     "²",     "",         "Straße"};
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Draws 0 to 7 pieces, so a text can stay empty and make a document without tokens. The modulo
    // 16 must match the number of entries in `pieces`.
    for (uint64_t n = rng() % 8; n > 0; --n) text += std::string(pieces[rng() % 16]) + " ";
    texts.push_back(text);
  }
  // At 40 bytes plus the term, at most 12 occurrences fit into 512 bytes, so that round spills
  // often while the other stays in the buffer.
  for (uint64_t budget : {uint64_t{512}, kDefaultBudget}) {
    TextV3ExternalBuilder streamed(budget, std::nullopt);
    TextV3ExternalBuilder tokens(budget, std::nullopt);
    for (size_t i = 0; i < texts.size(); ++i) {
      streamed.push_text(testing_corpus::node_id(1, i), texts[i]);
      tokens.push_tokens(testing_corpus::node_id(1, i), text::tokenize(texts[i]));
    }
    std::optional<TextV3Object> a = std::move(streamed).finish();
    std::optional<TextV3Object> b = std::move(tokens).finish();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->stats.total_tokens, b->stats.total_tokens);
    EXPECT_EQ(testing_corpus::object_bytes(*a), testing_corpus::object_bytes(*b)) << budget;
  }

  TextV3ExternalBuilder builder(kDefaultBudget, std::nullopt);
  builder.push_text(testing_corpus::node_id(0, 2), "Hello World abc");
  EXPECT_EQ(builder.stats().total_tokens, 3u);
  EXPECT_THROW_MESSAGE(
      builder.push_text(testing_corpus::node_id(0, 2), "again"), StorageError,
      "precondition failed: text external builder requires strictly ascending NodeIds");
  EXPECT_THROW_MESSAGE(
      builder.push_text(testing_corpus::node_id(0, 9), "later"), StorageError,
      "precondition failed: text external builder is poisoned by an earlier push failure");
}

TEST(TextV3ExternalBuilder, SpillsCascadeAsABaseTwoCounter) {
  TextV3ExternalBuilder builder(kDefaultBudget, std::nullopt);
  // Entry i is the state after spill i + 1, level 0 first: 1 spill is binary 1, 2 is 10, where the
  // carry empties level 0, and 3 is 11.
  const std::vector<std::vector<bool>> after = {{true}, {false, true}, {true, true}};
  for (size_t i = 0; i < after.size(); ++i) {
    builder.push_tokens(testing_corpus::node_id(0, i + 1), std::vector<std::string>{"w", "v"});
    builder.spill_occurrences();
    EXPECT_EQ(builder.occupied_levels(), after[i]) << i;
  }
  EXPECT_EQ(builder.stats().merges, 1u);
  std::optional<TextV3Object> object = std::move(builder).finish();
  ASSERT_TRUE(object);
  // The two runs left on levels 0 and 1 are merged by finish, the second merge in total; the
  // buffer is empty by then and adds no run.
  EXPECT_EQ(object->stats.merges, 2u);
  EXPECT_EQ(object->stats.term_count, 2u);
  const std::string bytes = testing_corpus::object_bytes(*object);
  EXPECT_EQ(Segment::open_bytes(bytes).footer().total_tokens, 6u);
}

}  // namespace
}  // namespace zelkra::storage::text_v3
