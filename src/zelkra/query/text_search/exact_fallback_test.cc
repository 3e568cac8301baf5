/*
 * Runs small hand-made node lists through the exact full-text fallback and compares the statistics
 * and the hits. run_fallback collects statistics over the whole list, derives the scoring setup
 * from them and only then ranks the same list, because the IDF map and the average length must be
 * final before the first score. The phrase test drives the matcher alone, and the cancellation
 * test calls the statistics pass directly under its own query limits. Nodes are told apart by one
 * id byte, which text_node sets and hit_ids reads back.
 */
#include "zelkra/query/text_search/exact_fallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/record/query_limits.h"

namespace zelkra::query::text {
namespace {

using storage::NodeRecord;
using storage::text::ScoredHit;

// The number goes into the last id byte alone, so a test can tell at most 256 nodes apart, and it
// decides the order of hits with equal scores.
NodeRecord text_node(uint8_t id, core::PropertyMap properties) {
  NodeRecord node;
  node.id.bytes[15] = id;
  node.properties = std::move(properties);
  return node;
}

core::Value str(std::string text) { return core::Value::str(std::move(text)); }

// Both passes over `nodes` as a search runs them; k bounds the hits.
struct FallbackRun {
  ExactFallbackStats stats;
  std::vector<ScoredHit> hits;
};

FallbackRun run_fallback(const std::vector<NodeRecord>& nodes, const std::string& query,
                         std::vector<std::string> properties, uint64_t k,
                         std::optional<ResidualFilter> filter = std::nullopt,
                         uint64_t max_bytes = 1 << 20) {
  // `properties` is copied here because it is moved into the scoring setup further down.
  FallbackRun run{
      ExactFallbackStats::start(storage::text::tokenize_query(query), properties, max_bytes), {}};
  for (const NodeRecord& node : nodes) exact_fallback_collect(run.stats, node);
  ExactFallbackScoring scoring;
  scoring.filter = filter;
  scoring.text_properties = std::move(properties);
  scoring.max_document_bytes = max_bytes;
  scoring.phrases = PhraseTables::build(run.stats.query.phrases);
  scoring.idf = run.stats.idf_map();
  scoring.avgdl = run.stats.average_length();
  scoring.cut = k;
  // Leaves room for 2k hits between cuts; the floor of 1 keeps the mark above zero when k is 0.
  scoring.high_water = std::max<uint64_t>(2 * k, 1);
  for (const NodeRecord& node : nodes) exact_fallback_filtered(scoring, node);
  // The buffer can end the pass with more than k hits in arrival order, so this last sort and cut
  // gives both the hit order and the bound.
  storage::text::sort_and_cut_hits(scoring.hits, k);
  run.hits = std::move(scoring.hits);
  return run;
}

std::vector<uint8_t> hit_ids(const std::vector<ScoredHit>& hits) {
  std::vector<uint8_t> ids;
  for (const ScoredHit& hit : hits) ids.push_back(hit.id.bytes[15]);
  return ids;
}

TEST(ExactFallback, DocumentsAreTheNodesWithTextAndPhrasesSpanProperties) {
  const std::vector<NodeRecord> nodes = {
      text_node(1, {{"title", str("Big Apple: New")}, {"body", str("York pizza")}}),
      text_node(2, {{"title", str("york new")}}),
      text_node(3, {{"title", core::Value::i64(7)}}),  // no string: not a document
      text_node(4, {{"other", str("new york")}}),      // no listed property: not a document
      text_node(5, {{"title", str("")}}),              // a document of no tokens
      text_node(6, {{"body", str("new york new york")}}),
  };
  const FallbackRun run = run_fallback(nodes, "\"new york\"", {"title", "body"}, 10);
  EXPECT_EQ(run.stats.documents, 4u);
  // Node 1 gives big, apple, new, york and pizza. Node 5 adds no length but still counts in N,
  // which lowers the average length.
  EXPECT_EQ(run.stats.total_length, 5u + 2 + 0 + 4);
  EXPECT_EQ(run.stats.scoring_terms, (std::vector<std::string>{"new", "york"}));
  // Frequencies count documents per word, not per phrase: nodes 1, 2 and 6 hold both words, and
  // the repeats in node 6 count once.
  EXPECT_EQ(run.stats.document_frequencies, (std::vector<uint64_t>{3, 3}));
  // Node 2 holds both words but not the phrase; node 6 scores higher (tf 2).
  EXPECT_EQ(hit_ids(run.hits), (std::vector<uint8_t>{6, 1}));
}

TEST(ExactFallback, PhrasesMatchAsRunsOfTokens) {
  struct Case {
    std::vector<std::string> phrase;
    std::vector<std::string> stream;
    bool found;
  };
  // In the first case the failure lengths are 0, 1, 0. After "a a" the third "a" is not the wanted
  // "b", so the match falls back to length 1, takes that "a" as its second token and then finds
  // "b". A restart from zero would miss the phrase.
  const std::vector<Case> cases = {
      {{"a", "a", "b"}, {"a", "a", "a", "b"}, true},  // the failure table restarts the match
      {{"a", "b", "a", "c"}, {"a", "b", "a", "b", "a", "c"}, true},
      {{"a", "b"}, {"a", "x", "b"}, false},
      {{"a", "b"}, {"b", "a"}, false},
      {{"x"}, {"y", "x"}, true},
      {{"a", "a"}, {"a"}, false},
  };
  for (const Case& c : cases) {
    // The matcher keeps a reference to the tables, so they need a named variable that outlives it.
    const PhraseTables tables = PhraseTables::build({c.phrase});
    PhraseMatcher matcher(tables);
    for (const std::string& token : c.stream) matcher.push_token(token);
    EXPECT_EQ(matcher.all_found(), c.found) << c.phrase.size() << " " << c.stream.size();
  }
}

TEST(ExactFallback, PrefixesExpandToTheSmallestSixtyFourTokens) {
  std::vector<NodeRecord> nodes;
  // 100 distinct tokens start with "ab" (seen in descending order), plus "ab" itself twice.
  for (int i = 99; i >= 0; --i) {
    // Descending order is the hard case: once 64 tokens are held, a smaller newcomer has to
    // displace the largest one.
    nodes.push_back(
        text_node(static_cast<uint8_t>(i), {{"t", str("ab" + std::to_string(100 + i))}}));
  }
  nodes.push_back(text_node(200, {{"t", str("ab zz ab101")}}));
  nodes.push_back(text_node(201, {{"t", str("AB")}}));
  const FallbackRun run = run_fallback(nodes, "ab*", {"t"}, 3);
  ASSERT_EQ(run.stats.expansions.size(), 1u);
  const auto& expansions = run.stats.expansions[0];
  ASSERT_EQ(expansions.size(), 64u);
  EXPECT_EQ(expansions.begin()->first, "ab");
  // Nodes 200 and 201 hold "ab", the latter through lowercasing; "ab101" below comes from nodes 1
  // and 200.
  EXPECT_EQ(expansions.begin()->second, 2u);
  EXPECT_EQ(expansions.at("ab101"), 2u);
  // "ab" and the 63 tokens from ab100 to ab162 make up the 64.
  EXPECT_EQ(std::prev(expansions.end())->first, "ab162");
  // The rarest expansions score highest; ties go to the smaller id.
  EXPECT_EQ(run.hits.size(), 3u);
}

TEST(ExactFallback, TiesKeepTheSmallerNodeId) {
  const std::vector<NodeRecord> nodes = {text_node(9, {{"t", str("x y")}}),
                                         text_node(4, {{"t", str("x z")}}),
                                         text_node(7, {{"t", str("w")}})};
  // With k = 1 the buffer is cut at two hits. Node 9 arrives first and node 4 ties with it, so the
  // cut must drop the earlier arrival.
  const FallbackRun run = run_fallback(nodes, "x", {"t"}, 1);
  EXPECT_EQ(hit_ids(run.hits), (std::vector<uint8_t>{4}));
}

TEST(ExactFallback, DocumentsAboveTheByteLimitFailTheSearch) {
  const std::vector<NodeRecord> exact = {text_node(1, {{"a", str("12345")}, {"b", str("678")}})};
  // The two strings hold 5 + 3 = 8 bytes, which a limit of 8 still admits. "123" only begins a
  // token and so finds nothing.
  EXPECT_EQ(run_fallback(exact, "123", {"a", "b"}, 5, std::nullopt, 8).hits.size(), 0u);
  EXPECT_EQ(run_fallback(exact, "12345", {"a", "b"}, 5, std::nullopt, 8).hits.size(), 1u);
  try {
    run_fallback(exact, "x", {"a", "b"}, 5, std::nullopt, 7);
    ADD_FAILURE() << "nothing thrown";
  } catch (const plan::ExecError& e) {
    EXPECT_EQ(std::string(e.what()),
              "storage: exact full-text fallback document contains 8 UTF-8 bytes across its "
              "configured string fields, exceeding ZELKRA_BM25_MAX_DOCUMENT_BYTES=7; raise both "
              "this limit and ZELKRA_SEARCH_WORKSPACE_MAX_BYTES with matching process headroom");
  }
}

TEST(ExactFallback, ResidualFilterPassesOnlyTrue) {
  const std::vector<NodeRecord> nodes = {
      text_node(1, {{"t", str("apple")}, {"n", core::Value::i64(1)}}),
      text_node(2, {{"t", str("apple pie")}, {"n", core::Value::i64(2)}}),
      text_node(3, {{"t", str("apple")}}),  // n is null
      text_node(4, {{"t", str("apple")}, {"n", core::Value::i64(5)}}),
  };
  struct Case {
    const char* predicate;
    std::vector<uint8_t> ids;
  };
  // Node 2 has two tokens where the others have one, so it ranks last wherever it passes; the
  // equal scores of the others fall back to id order.
  const Case cases[] = {
      {"node.n >= 2", {4, 2}},  // statistics still count every document
      {"node.n", {}},           // an integer is not true
      {"node.n > 0 OR node.n IS NULL", {1, 3, 4, 2}},
  };
  for (const Case& c : cases) {
    const parser::Expr predicate = exec::testing::parse_expression(c.predicate);
    const exec::Params params;
    // The filter holds bare pointers, so `predicate` and `params` must live until the run returns.
    const FallbackRun run =
        run_fallback(nodes, "apple", {"t"}, 10, ResidualFilter{&predicate, &params});
    EXPECT_EQ(run.stats.documents, 4u) << c.predicate;
    EXPECT_EQ(hit_ids(run.hits), c.ids) << c.predicate;
  }
}

// The passes count only the query's terms unless a prefix or a residual filter needs every token
// of a document: on random corpora both roads give the same statistics and the same hits, bit
// for bit.
TEST(ExactFallback, ListedTermRoadEqualsFullTokenCounts) {
  const parser::Expr always = exec::testing::parse_expression("true");
  const exec::Params params;
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(17);
  const std::vector<std::string> words = {"a", "b", "c", "new", "york", "Ünï", "東京都", "x1"};
  for (int round = 0; round < 20; ++round) {
    std::vector<NodeRecord> nodes;
    for (int i = 0; i < 60; ++i) {
      std::string title, body;
      // Zero to eight words per property, so empty strings and documents of no tokens occur too.
      for (unsigned w = rng() % 9; w > 0; --w) title += words[rng() % words.size()] + " ";
      for (unsigned w = rng() % 9; w > 0; --w) body += words[rng() % words.size()] + ", ";
      nodes.push_back(text_node(static_cast<uint8_t>(i), {{"t", str(title)}, {"b", str(body)}}));
    }
    for (const std::string query : {"a b", "\"new york\" c", "東京 ünï", "x1 \"a a\""}) {
      // With k from 1 to 8 the hit buffer is cut at 2 to 16 hits, fewer than the 60 documents, so
      // the cuts are compared as well.
      const uint64_t k = 1 + rng() % 8;
      const FallbackRun fast = run_fallback(nodes, query, {"t", "b"}, k);
      // No corpus word starts with "qqq" and the filter is true for each node, so both force full
      // counting without changing the expected result.
      const FallbackRun full =
          run_fallback(nodes, query + " qqq*", {"t", "b"}, k, ResidualFilter{&always, &params});
      EXPECT_EQ(fast.stats.documents, full.stats.documents) << query;
      EXPECT_EQ(fast.stats.total_length, full.stats.total_length) << query;
      EXPECT_EQ(fast.stats.document_frequencies, full.stats.document_frequencies) << query;
      EXPECT_EQ(fast.hits, full.hits) << query << " round " << round;
    }
  }
}

// A cancelled query stops within 4,096 tokens of one document.
TEST(ExactFallback, CancellationIsSeenWithinFourThousandTokens) {
  storage::QueryLimits limits;
  // The flag is set from the start, so the first poll throws and the test shows where that poll
  // happens.
  limits.cancel = std::make_shared<std::atomic<bool>>(true);
  const storage::QueryLimitsScope scope(limits);
  const auto words = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "w ";
    return text;
  };
  ExactFallbackStats stats =
      ExactFallbackStats::start(storage::text::tokenize_query("w"), {"t"}, 1 << 20);
  // One token short of a poll: the document is counted although the query is already cancelled.
  exact_fallback_collect(stats, text_node(1, {{"t", str(words(4095))}}));
  EXPECT_EQ(stats.documents, 1u);
  try {
    // The 4,096th token reaches the poll. The text is 8,192 bytes, far below the byte limit, so
    // only the cancellation can fail it.
    exact_fallback_collect(stats, text_node(2, {{"t", str(words(4096))}}));
    ADD_FAILURE() << "nothing thrown";
  } catch (const plan::ExecError& e) {
    EXPECT_EQ(std::string(e.what()), "query cancelled by administrator");
  }
  EXPECT_EQ(stats.documents, 1u);  // the failing document counted nothing
}

}  // namespace
}  // namespace zelkra::query::text
