/*
 * Checks searching, node id lookup and posting loads of a text v3 reader against a corpus held in
 * memory. A test turns documents into index bytes and opens a reader over them through a source
 * that counts reads. Hits are then compared with those worked out directly from the documents, and
 * the read counters show how much a call fetched. Searches share a workspace pool, which must have
 * nothing in use once the random queries are done.
 */
#include "zelkra/storage/search/text/table/legacy_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/table/text_v3_test_corpus.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v3 {
namespace {

using core::StorageError;
using testing_corpus::Document;
using Hits = std::vector<std::pair<core::NodeId, double>>;

constexpr uint64_t kLimit = 64ull << 20;

// Node ids must agree exactly and in order, while scores may differ by 1e-12. The size assertion
// ends this helper before the loop can index past the shorter list, but the calling test goes on.
void expect_same_hits(const Hits& got, const Hits& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << what << " hit " << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-12) << what << " hit " << i;
  }
}

// The documents stay beside the reader because the expected hits are computed from them, and the
// counting source stays reachable so that a test can compare its counters before and after a call.
struct Fixture {
  std::vector<Document> corpus;
  std::shared_ptr<testing_paged::StringRangeSource> source;
  std::shared_ptr<testing_paged::CountingRangeSource> counted;
  TextV3Reader reader;
};

Fixture open_corpus(std::vector<Document> corpus) {
  auto source = std::make_shared<testing_paged::StringRangeSource>(
      testing_corpus::build_bytes(corpus, 1 << 20));
  auto counted = std::make_shared<testing_paged::CountingRangeSource>(*source);
  const uint64_t length = source->bytes().size();
  TextV3Reader reader = TextV3Reader::open(counted, length);
  // The corpus is moved only here, after its bytes have been built from it.
  return Fixture{std::move(corpus), source, counted, std::move(reader)};
}

TEST(TextV3Search, RandomQueriesGiveTheHitsOfReadingEveryDocument) {
  Fixture f = open_corpus(testing_corpus::random_corpus(5, 1'200, 500, 30));
  SearchWorkspacePool pool(256ull << 20);
  std::mt19937_64 rng(17);
  const auto word = [&] { return "t" + std::to_string(rng() % 120); };
  for (int q = 0; q < 60; ++q) {
    TextQuery query;
    // The bound is drawn again on each pass, so the loop runs one to three times: i = 0 always
    // passes, i = 1 needs a draw of 1 or 2, i = 2 needs a 2, and i = 3 can never pass.
    for (int i = 0; i < 1 + static_cast<int>(rng() % 3); ++i) query.terms.push_back(word());
    if (q % 3 == 0) {
      // A phrase lifted from a document, so that it matches something.
      const auto& tokens = f.corpus[rng() % f.corpus.size()].tokens;
      // A phrase needs two neighbouring tokens. The check also keeps the modulus below from being
      // zero; with 5 tokens, at falls in 0 to 3, so at + 1 is still a valid index.
      if (tokens.size() >= 2) {
        const size_t at = rng() % (tokens.size() - 1);
        query.phrases.push_back({tokens[at], tokens[at + 1]});
      }
    }
    if (q % 4 == 1) query.prefixes.push_back("t" + std::to_string(1 + rng() % 9));
    // The word helper makes only t followed by a number, so it can never draw this term itself.
    if (q % 5 == 2) query.terms.push_back("absent");
    // Random draws can repeat a word. Sorting puts equal terms side by side, which std::unique
    // needs in order to drop the repeats.
    std::sort(query.terms.begin(), query.terms.end());
    query.terms.erase(std::unique(query.terms.begin(), query.terms.end()), query.terms.end());
    // Each query runs without a limit, with the smallest useful limit and with a limit of ten, all
    // against the same expected ranking.
    for (std::optional<uint64_t> k :
         {std::optional<uint64_t>{}, std::optional<uint64_t>{1}, std::optional<uint64_t>{10}}) {
      TextV3SearchStats stats;
      const Hits got = f.reader.search(k, query, stats, kLimit, pool);
      expect_same_hits(got, testing_corpus::expected_hits(f.corpus, query, k),
                       "query " + std::to_string(q));
      if (k) {
        // With a limit the search may not hold more than k hits at its peak, even when far more
        // documents match.
        EXPECT_LE(stats.peak_retained_hits, *k);
      }
    }
  }
  // Whatever the searches took from the pool has to be given back by now.
  EXPECT_EQ(pool.counters().bytes_in_use, 0u);
}

TEST(TextV3Search, EdgesOfThePlanAndTheResultLimit) {
  std::vector<Document> corpus;
  for (uint64_t i = 0; i < 40; ++i) {
    std::vector<std::string> tokens = {"new", "city", "york"};
    // Even values of i put york directly after new, odd ones put city between them. All 40
    // documents hold the same three words, so only word order tells them apart.
    if (i % 2 == 0) tokens = {"new", "york", "city"};
    corpus.push_back({testing_corpus::node_id(0, i + 1), tokens});
  }
  Fixture f = open_corpus(corpus);
  SearchWorkspacePool pool(256ull << 20);
  TextV3SearchStats stats;
  const uint64_t reads = f.counted->reads();
  EXPECT_TRUE(f.reader.search(0, TextQuery{{"new"}, {}, {}}, stats, kLimit, pool).empty());
  EXPECT_EQ(f.counted->reads(), reads);  // k = 0 reads nothing
  EXPECT_TRUE(f.reader.search({}, TextQuery{{"missing"}, {}, {}}, stats, kLimit, pool).empty());
  // The word new is in every document, yet the result is empty: a phrase that cannot match rules
  // out hits that the plain term would give.
  EXPECT_TRUE(f.reader.search({}, TextQuery{{"new"}, {{"new", "absent"}}, {}}, stats, kLimit, pool)
                  .empty());
  // Only the documents holding york right after new are hits, all with one score.
  const Hits phrase =
      f.reader.search({}, TextQuery{{}, {{"new", "york"}}, {}}, stats, kLimit, pool);
  // Of i = 0 to 39, the 20 even ones have the two words adjacent.
  ASSERT_EQ(phrase.size(), 20u);
  EXPECT_EQ(phrase,
            testing_corpus::expected_hits(corpus, TextQuery{{}, {{"new", "york"}}, {}}, {}));
  // Equal scores come out in NodeId order; k = 1 keeps the smallest.
  const Hits one = f.reader.search(1, TextQuery{{"city"}, {}, {}}, stats, kLimit, pool);
  ASSERT_EQ(one.size(), 1u);
  // Each document has three tokens and city once, so all 40 scores tie and the id decides.
  EXPECT_EQ(one[0].first, corpus[0].id);
  // Without k the hits are held to the result byte limit at 320 bytes each.
  EXPECT_EQ(f.reader.search({}, TextQuery{{"city"}, {}, {}}, stats, 40 * 320, pool).size(), 40u);
  // The limit is inclusive: 40 hits need 40 x 320 = 12800 bytes, which just passed above, while 39
  // x 320 = 12480 is one hit short.
  EXPECT_THROW_MESSAGE(
      f.reader.search({}, TextQuery{{"city"}, {}, {}}, stats, 39 * 320, pool), StorageError,
      "full-text search without a finite k requires an estimated 12800 result bytes, exceeding "
      "ZELKRA_SEARCH_MAX_RESULT_BYTES=12480; provide k, raise the limit, or use a streaming result "
      "API");
}

TEST(TextV3Search, PrefixesExpandToSixtyFourTermsWithinTwoBlocks) {
  std::vector<Document> corpus;
  for (uint64_t i = 0; i < 300; ++i) {
    // Every document has one term of its own, p1000 to p1299, so the number of hits equals the
    // number of terms a prefix expanded to.
    corpus.push_back({testing_corpus::node_id(0, i + 1), {"p" + std::to_string(1000 + i)}});
  }
  Fixture f = open_corpus(corpus);
  SearchWorkspacePool pool(256ull << 20);
  TextV3SearchStats stats;
  // 100 terms p1000..p1099 match, the first 64 of them within the first block.
  const Hits some = f.reader.search({}, TextQuery{{}, {}, {"p10"}}, stats, kLimit, pool);
  EXPECT_EQ(some.size(), 64u);
  EXPECT_EQ(some, testing_corpus::expected_hits(corpus, TextQuery{{}, {}, {"p10"}}, {}));
  // "p1" matches 300 terms over three blocks, but 64 are found in the first.
  EXPECT_EQ(f.reader.search({}, TextQuery{{}, {}, {"p1"}}, stats, kLimit, pool).size(), 64u);
  // Matches that straddle a block boundary continue in the next block.
  const Hits straddle = f.reader.search({}, TextQuery{{}, {}, {"p112"}}, stats, kLimit, pool);
  EXPECT_EQ(straddle, testing_corpus::expected_hits(corpus, TextQuery{{}, {}, {"p112"}}, {}));
  // The prefix p112 covers p1120 to p1129, ten terms, and none may be lost at the boundary.
  EXPECT_EQ(straddle.size(), 10u);
}

TEST(TextV3Search, DocumentSpansAndBlockLoadsFollowTheirRules) {
  std::vector<Document> corpus;
  for (uint64_t i = 0; i < 600; ++i) corpus.push_back({testing_corpus::node_id(0, i + 1), {"w"}});
  Fixture f = open_corpus(corpus);
  const uint64_t batched = f.counted->batched_reads;
  // The ordinals are unsorted and 3 appears twice, so five inputs give four ids, all fetched in
  // one batched read.
  const std::vector<uint32_t> ordinals = {20, 3, 9, 8, 3};
  const auto ids = f.reader.resolve_node_ids(ordinals);
  EXPECT_EQ(f.counted->batched_reads, batched + 1);
  ASSERT_EQ(ids.size(), 4u);
  for (uint32_t o : {3u, 8u, 9u, 20u}) EXPECT_EQ(ids.at(o), corpus[o].id);
  std::vector<uint32_t> spread;
  // Ordinals 0, 10, up to 160 lie too far apart to be joined, which makes 17 separate spans.
  for (uint32_t i = 0; i < 17; ++i) spread.push_back(i * 10);
  EXPECT_EQ(f.reader.resolve_node_ids(spread).size(), 17u);
  EXPECT_EQ(f.counted->batched_reads, batched + 3);  // 16 spans, then 1
  // With 600 documents the last valid ordinal is 599, so 600 is the first one past the table.
  const std::vector<uint32_t> past = {600};
  EXPECT_THROW_MESSAGE(f.reader.resolve_node_ids(past), StorageError,
                       "invariant violation: text v3 result ordinal exceeds the document table");

  DictionaryCache cache;
  std::optional<PlannedTerm> w = f.reader.lookup_term(cache, "w");
  ASSERT_TRUE(w);
  // Taken after the lookup of w, so that any read made for that term is not counted against the
  // next one.
  const uint64_t singles = f.counted->single_reads;
  EXPECT_FALSE(f.reader.lookup_term(cache, "v"));  // below every term: no read
  EXPECT_EQ(f.counted->single_reads, singles);
  PostingCursor cursor;
  cursor.term = "w";
  cursor.blocks = w->blocks;
  cursor.doc_freq = w->doc_freq;
  std::vector<PostingCursor> cursors = {cursor};
  TextV3SearchStats stats;
  // Naming cursor 0 twice in one call asks for the same block again, which breaks the rule that a
  // cursor's blocks arrive in order.
  const std::vector<size_t> twice = {0, 0};
  EXPECT_THROW_MESSAGE(f.reader.load_posting_blocks(cursors, twice, stats), StorageError,
                       "invariant violation: text v3 cursor for w received an out-of-order block");
  // Start again from the untouched cursor, since the failed call may have changed the one in the
  // list.
  cursors = {cursor};
  // One less than the 600 postings w really has, so decoding must run past the declared count.
  cursors[0].doc_freq = 599;
  const std::vector<size_t> first = {0};
  EXPECT_THROW_MESSAGE(
      [&] {
        // Clearing the block lets the next call load the one after it. The error is due once the
        // decoded total passes 599, within three loads.
        for (int i = 0; i < 3; ++i) {
          f.reader.load_posting_blocks(cursors, first, stats);
          cursors[0].block.clear();
        }
      }(),
      StorageError, "invariant violation: text v3 term w declares df 599, decoded at least 600");
}

}  // namespace
}  // namespace zelkra::storage::text_v3
