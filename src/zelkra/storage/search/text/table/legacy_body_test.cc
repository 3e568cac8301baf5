/*
 * Checks the v2 text index body by round trips, by comparison with reference hits and by feeding
 * it damaged bytes. body_of turns a small corpus into a body, which the tests search directly or
 * pass through encode and decode first. One search test runs each query on a v3 segment of the
 * same corpus as well, so both formats are held to one answer. The remaining tests pin the result
 * limit, the prefix cap and the messages for broken bodies, then flip random bytes to see that
 * failures stay StorageErrors.
 */
#include "zelkra/storage/search/text/table/legacy_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <random>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/table/text_v3_test_corpus.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v3 {
namespace {

using core::StorageError;
using testing_corpus::Document;
using BodyHits = std::vector<std::pair<core::NodeId, double>>;

// Far above what these corpora need: at 320 bytes a hit, 64 MiB leaves room for 209,715 hits, so
// only tests that pass their own limit can run into it.
constexpr uint64_t kResultLimit = 64ull << 20;

// A document's ordinal is its place in the corpus, so node_ids and doc_lengths are filled in that
// order and the postings' ordinals index both.
TextIndexBody body_of(const std::vector<Document>& corpus) {
  TextIndexBody body;
  body.doc_count = static_cast<uint32_t>(corpus.size());
  for (const Document& d : corpus) {
    body.node_ids.push_back(d.id);
    body.doc_lengths.push_back(static_cast<uint32_t>(d.tokens.size()));
    body.total_len += d.tokens.size();
  }
  // The binding is not const so that each position list can be moved out of the temporary index.
  for (auto& [term, list] : testing_corpus::inverted_index(corpus)) {
    for (Posting& p : list) {
      body.postings[term].push_back({p.ordinal, p.term_frequency, std::move(p.positions)});
    }
  }
  return body;
}

// Ids and their order must match exactly, while scores may differ by rounding. The size assertion
// leaves this helper early, which keeps the loop from indexing past the shorter list.
void expect_near_hits(const BodyHits& got, const BodyHits& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << what << " hit " << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-12) << what << " hit " << i;
  }
}

// The same queries over a v2 body and over a v3 segment of one corpus give the hits of reading
// every document.
TEST(TextIndexBody, BodyAndSegmentAnswerLikeReadingEveryDocument) {
  const std::vector<Document> corpus = testing_corpus::random_corpus(9, 900, 300, 25);
  // Encoding and decoding first makes the queries below exercise the codec as well as the search.
  const TextIndexBody body = TextIndexBody::decode(encode_text_index_body(body_of(corpus)));
  auto source = std::make_shared<testing_paged::StringRangeSource>(
      testing_corpus::build_bytes(corpus, 1 << 20));
  const TextV3Reader reader = TextV3Reader::open(source, source->bytes().size());
  SearchWorkspacePool pool(256ull << 20);
  std::mt19937_64 rng(23);
  for (int q = 0; q < 40; ++q) {
    TextQuery query;
    query.terms = {"t" + std::to_string(rng() % 80)};
    // The phrase is copied from the start of a real document, so it has at least one match.
    // Queries 9, 21 and 33 carry a phrase and a prefix together, since they satisfy both this test
    // and the one on q % 4.
    if (q % 3 == 0) {
      const auto& tokens = corpus[rng() % corpus.size()].tokens;
      if (tokens.size() >= 3) query.phrases.push_back({tokens[0], tokens[1], tokens[2]});
    }
    if (q % 4 == 1) query.prefixes = {"t" + std::to_string(1 + rng() % 9)};
    // Running without k keeps all hits, and k = 5 forces the ranking to discard some.
    for (std::optional<uint64_t> k : {std::optional<uint64_t>{}, std::optional<uint64_t>{5}}) {
      const BodyHits want = testing_corpus::expected_hits(corpus, query, k);
      const std::string what = "query " + std::to_string(q);
      expect_near_hits(body.search(k, query, kResultLimit, pool), want, what);
      TextV3SearchStats stats;
      expect_near_hits(reader.search(k, query, stats, kResultLimit, pool), want, what);
    }
  }
  // Zero is a set limit that asks for no hits, unlike an empty optional, which asks for all of
  // them.
  EXPECT_TRUE(body.search(0, TextQuery{{"t1"}, {}, {}}, kResultLimit, pool).empty());
}

TEST(TextIndexBody, ResultLimitAndPrefixCap) {
  std::vector<Document> corpus;
  for (uint64_t i = 0; i < 100; ++i) {
    corpus.push_back({testing_corpus::node_id(0, i + 1), {"q" + std::to_string(100 + i), "all"}});
  }
  const TextIndexBody body = body_of(corpus);
  SearchWorkspacePool pool(256ull << 20);
  // The prefix matches 100 terms, each in a document of its own, but expansion stops after 64
  // terms and so yields 64 hits.
  EXPECT_EQ(body.search({}, TextQuery{{}, {}, {"q"}}, kResultLimit, pool).size(), 64u);
  std::vector<Document> ten(corpus.begin(), corpus.begin() + 10);
  // Ten hits come to 10 * 320 = 3200 bytes, which equals the limit and is allowed; the eleventh
  // raises the estimate to 3520.
  EXPECT_EQ(body_of(ten).search({}, TextQuery{{"all"}, {}, {}}, 3'200, pool).size(), 10u);
  std::vector<Document> eleven(corpus.begin(), corpus.begin() + 11);
  EXPECT_THROW_MESSAGE(
      body_of(eleven).search({}, TextQuery{{"all"}, {}, {}}, 3'200, pool), StorageError,
      "full-text search without a finite k requires an estimated 3520 result bytes, exceeding "
      "ZELKRA_SEARCH_MAX_RESULT_BYTES=3200; provide k, raise the limit, or use a streaming result "
      "API");
  // Equal scores: the smaller NodeId first, and the only one kept with k = 1.
  const BodyHits one = body.search(1, TextQuery{{"all"}, {}, {}}, kResultLimit, pool);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, corpus[0].id);
}

TEST(TextIndexBody, DamagedBodiesAreRefused) {
  const std::vector<Document> corpus = {{testing_corpus::node_id(0, 1), {"a", "b"}},
                                        {testing_corpus::node_id(0, 2), {"b"}}};
  // The bytes come from a function so that they are built inside the try block of the loop below.
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string message;
  };
  // Each call damages a fresh body, so cases cannot affect each other. The returned lambda copies
  // f, a parameter that is gone by the time it runs, and refers to corpus, which outlives the
  // cases.
  const auto changed = [&](std::function<void(TextIndexBody&)> f) {
    return [&corpus, f] {
      TextIndexBody body = body_of(corpus);
      f(body);
      return encode_text_index_body(body);
    };
  };
  // Term a is in document 0 and term b in documents 0 and 1. Ordinal 2 is therefore the first one
  // outside the body, and swapping b's two postings gives the descending order 1, 0.
  const Case cases[] = {
      {"short", [] { return std::string("ZELK"); }, "text index body too short for magic"},
      {"magic", [] { return std::string("ZELKFT09xxxx"); }, "text index magic mismatch: ZELKFT09"},
      {"truncated", [&] { return encode_text_index_body(body_of(corpus)).substr(0, 30); },
       "text index v2 decode failed: "},
      {"ordinal past the documents", changed([](TextIndexBody& b) { b.postings["a"][0].doc = 2; }),
       "text index v2 body is inconsistent: a posting names a document outside the body"},
      {"postings out of order",
       changed([](TextIndexBody& b) { std::swap(b.postings["b"][0], b.postings["b"][1]); }),
       "text index v2 body is inconsistent: a posting list is not ascending"},
      {"positions out of order", changed([](TextIndexBody& b) {
         b.postings["a"][0].positions = {3, 1};
       }),
       "text index v2 body is inconsistent: a position list is not ascending"},
  };
  for (const Case& c : cases) {
    try {
      TextIndexBody::decode(c.bytes());
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const StorageError& e) {
      // Calling rfind with start 0 tests for a prefix, so a case may give just the fixed beginning
      // of a message, as the truncated one does.
      EXPECT_EQ(std::string(e.what()).rfind("invariant violation: " + c.message, 0), 0u)
          << c.name << ": " << e.what();
    }
  }
  // A term listed twice keeps its later list.
  TextIndexBody body = body_of(corpus);
  // A map cannot hold one key twice, so the repeated term has to be written by hand. Clearing the
  // postings leaves the count as the last 8 bytes, ready to be replaced.
  body.postings.clear();
  std::string bytes = encode_text_index_body(body);
  bytes.resize(bytes.size() - 8);  // the empty term map's count
  core::BinaryWriter terms;
  terms.count(2);
  for (uint32_t doc : {0u, 1u}) {
    terms.string("b");
    terms.count(1);
    terms.u32(doc);
    terms.u32(1);
    terms.count(1);
    terms.u32(0);
  }
  const TextIndexBody twice = TextIndexBody::decode(bytes + terms.data());
  // A size of one shows that the lists are not merged, and document 1 shows that the second list
  // won.
  ASSERT_EQ(twice.postings.at("b").size(), 1u);
  EXPECT_EQ(twice.postings.at("b")[0].doc, 1u);
}

// Random byte flips: decoding and searching either work or report a StorageError. What decodes
// is consistent (every posting names one of its documents, in ascending order), and a search
// over it answers with the body's own documents.
TEST(TextIndexBody, MutatedBodiesFailCleanly) {
  const std::vector<Document> corpus = testing_corpus::random_corpus(4, 200, 40, 10);
  const std::string object = encode_text_index_body(body_of(corpus));
  SearchWorkspacePool pool(256ull << 20);
  const TextQuery query{{"t1", "t2"}, {{"t0", "t1"}}, {"t3"}};
  std::mt19937_64 rng(5);
  int refused = 0;
  int searched = 0;
  for (int round = 0; round < 500; ++round) {
    std::string bytes = object;
    // The bound is drawn anew at each check, so a round changes one to three bytes.
    for (int f = 0; f < 1 + static_cast<int>(rng() % 3); ++f) {
      // The mask is 1 to 255 and never zero, so each flip alters its byte, though a second flip on
      // the same byte can undo the first.
      bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    }
    const std::string what = "round " + std::to_string(round);
    try {
      const TextIndexBody body = TextIndexBody::decode(bytes);
      // Taking the shorter list means that an ordinal below it is valid in both.
      const size_t documents = std::min(body.node_ids.size(), body.doc_lengths.size());
      for (const auto& [term, list] : body.postings) {
        for (size_t i = 0; i < list.size(); ++i) {
          ASSERT_LT(list[i].doc, documents) << what << " term " << term;
          if (i > 0) {
            ASSERT_LT(list[i - 1].doc, list[i].doc) << what << " term " << term;
          }
        }
      }
      const BodyHits hits = body.search({}, query, kResultLimit, pool);
      ++searched;
      EXPECT_LE(hits.size(), documents) << what;
      for (const auto& [id, score] : hits) {
        EXPECT_NE(std::find(body.node_ids.begin(), body.node_ids.end(), id), body.node_ids.end())
            << what << ": a hit outside the body";
      }
    } catch (const StorageError&) {
      // Counts errors from decoding and from searching alike; a round that fails in search has not
      // yet reached ++searched.
      ++refused;
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": failed with a non-storage error: " << e.what();
    }
  }
  // Both roads were taken: damage was detected, and damage that leaves a consistent body was
  // searched.
  EXPECT_GT(refused, 0);
  EXPECT_GT(searched, 0);
}

}  // namespace
}  // namespace zelkra::storage::text_v3
