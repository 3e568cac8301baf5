// The searches of opened text v4 segments against an independent brute-force BM25 over the
// corpus the segment was built from: terms, phrases, prefixes and native filters, exact and
// block-max, and the edge cases of the dictionary lookups, the filter postings, the cursors
// and the document records.
#include "zelkra/storage/search/text/segment/search/segment_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/external_builder_testing.h"
#include "zelkra/storage/search/text/segment/read/dictionary_cache_budget.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"
#include "zelkra/storage/search/text/segment/search/document_records.h"
#include "zelkra/storage/search/text/segment/search/native_filter.h"
#include "zelkra/storage/search/text/segment/search/posting_cursors.h"
#include "zelkra/storage/search/text/segment/search/query_support.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using search::FilterValue;
using testing::BuiltSegment;
using testing::CorpusDocument;
using testing::CountingRangeSource;

struct Opened {
  BuiltSegment built;
  std::shared_ptr<CountingRangeSource> source;
  std::shared_ptr<TextV4Segment> segment;
  std::vector<CorpusDocument> sorted;  // by ordinal
};

Opened open_corpus(std::vector<CorpusDocument> corpus, const testing::SegmentOptions& options) {
  Opened out;
  out.built = testing::build_segment(corpus, options);
  out.source = std::make_shared<CountingRangeSource>(out.built.object);
  out.segment = open_segment(out.source, out.built.object.size(), out.built.state,
                             out.built.segment, std::make_shared<DictionaryCacheBudget>(1 << 30));
  std::sort(corpus.begin(), corpus.end(), [](auto& a, auto& b) { return a.id < b.id; });
  out.sorted = std::move(corpus);
  return out;
}

std::set<std::string> vocabulary(const std::vector<CorpusDocument>& docs) {
  std::set<std::string> out;
  for (const auto& d : docs) out.insert(d.tokens.begin(), d.tokens.end());
  return out;
}

// Statistics of the corpus itself, or inflated as if other segments held more documents.
GlobalBm25Stats corpus_stats(const std::vector<CorpusDocument>& docs, uint64_t extra_docs) {
  GlobalBm25Stats stats;
  stats.document_count = docs.size() + extra_docs;
  for (const auto& d : docs) {
    stats.total_length += d.tokens.size();
    for (const std::string& t : std::set<std::string>(d.tokens.begin(), d.tokens.end())) {
      ++stats.document_frequencies[t];
    }
  }
  stats.total_length += 7 * extra_docs;
  return stats;
}

// The scored terms of a query over a vocabulary, each prefix standing for its 64 smallest terms.
std::vector<std::string> oracle_terms(const text::TextQuery& q,
                                      const std::set<std::string>& vocab) {
  std::set<std::string> terms(q.terms.begin(), q.terms.end());
  for (const auto& p : q.phrases) terms.insert(p.begin(), p.end());
  for (const std::string& prefix : q.prefixes) {
    size_t taken = 0;
    for (auto it = vocab.lower_bound(prefix);
         it != vocab.end() && it->compare(0, prefix.size(), prefix) == 0 && taken < 64;
         ++it, ++taken) {
      terms.insert(*it);
    }
  }
  return {terms.begin(), terms.end()};
}

// Every term the query can score gets a frequency in the statistics (0 when no document has it).
void name_terms(GlobalBm25Stats& stats, const std::vector<std::string>& terms) {
  for (const std::string& t : terms) stats.document_frequencies.try_emplace(t, 0);
}

bool holds_phrase(const std::vector<std::string>& tokens, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return true;
  for (size_t p = 0; p + phrase.size() <= tokens.size(); ++p) {
    if (std::equal(phrase.begin(), phrase.end(), tokens.begin() + static_cast<ptrdiff_t>(p))) {
      return true;
    }
  }
  return false;
}

// Brute-force BM25 over the documents by ordinal: the hits the exact search must return.
std::vector<TextV4Hit> brute_force(const std::vector<CorpusDocument>& docs,
                                   const text::TextQuery& q, const NativeFilter& filter,
                                   const std::set<std::string>& indexed,
                                   const GlobalBm25Stats& stats, uint64_t k) {
  const std::set<std::string> vocab = vocabulary(docs);
  const std::vector<std::string> terms = oracle_terms(q, vocab);
  for (const auto& phrase : q.phrases) {
    for (const auto& t : phrase) {
      if (!vocab.contains(t)) return {};
    }
  }
  const double n = static_cast<double>(stats.document_count);
  const double avgdl = static_cast<double>(stats.total_length) / n;
  struct Scored {
    double score;
    size_t ordinal;
  };
  std::vector<Scored> scored;
  for (size_t i = 0; i < docs.size(); ++i) {
    const CorpusDocument& d = docs[i];
    bool passes = true;
    for (const auto& [property, values] : filter) {
      if (!indexed.contains(property)) continue;
      const auto it = d.filters.find(property);
      passes = passes && it != d.filters.end() &&
               std::find(values.begin(), values.end(), it->second) != values.end();
    }
    for (const auto& phrase : q.phrases) passes = passes && holds_phrase(d.tokens, phrase);
    if (!passes) continue;
    double score = 0.0;
    bool candidate = false;
    for (const std::string& t : terms) {
      const double tf = static_cast<double>(std::count(d.tokens.begin(), d.tokens.end(), t));
      if (tf == 0) continue;
      candidate = true;
      const double df = static_cast<double>(stats.document_frequencies.at(t));
      const double idf = std::log(1.0 + (n - df + 0.5) / (df + 0.5));
      const double norm = 0.25 + 0.75 * static_cast<double>(d.tokens.size()) / std::max(avgdl, 1.0);
      score += idf * tf * 2.5 / (tf + 1.5 * norm);
    }
    if (candidate && score > 0) scored.push_back({score, i});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.ordinal < b.ordinal;
  });
  if (scored.size() > k) scored.resize(k);
  std::vector<TextV4Hit> out;
  for (const Scored& s : scored) {
    out.push_back({docs[s.ordinal].id, docs[s.ordinal].lsn, 7 + s.ordinal, s.score});
  }
  return out;
}

void expect_same_hits(const std::vector<TextV4Hit>& got, const std::vector<TextV4Hit>& want,
                      const std::string& context, bool fingerprints = true) {
  ASSERT_EQ(got.size(), want.size()) << context;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].node_id, want[i].node_id) << context << " rank " << i;
    EXPECT_EQ(got[i].lsn, want[i].lsn) << context << " rank " << i;
    if (fingerprints) {
      EXPECT_EQ(got[i].payload_fingerprint, want[i].payload_fingerprint) << context;
    }
    EXPECT_NEAR(got[i].score, want[i].score, 1e-12) << context << " rank " << i;
  }
}

// Random queries over the corpus's vocabulary ("t0" .. "t119"): terms, a phrase cut from a
// document, prefixes (one of them over all 120 terms) and filters, some on a property the
// segment does not index.
struct RandomQuery {
  text::TextQuery query;
  NativeFilter filter;
};

RandomQuery random_query(std::mt19937_64& rng, const std::vector<CorpusDocument>& docs) {
  RandomQuery out;
  std::set<std::string> terms;
  const int term_count = static_cast<int>(rng() % 4);
  for (int i = 0; i < term_count; ++i) terms.insert("t" + std::to_string(rng() % 130));
  out.query.terms.assign(terms.begin(), terms.end());
  if (rng() % 3 == 0) {
    const CorpusDocument& d = docs[rng() % docs.size()];
    if (d.tokens.size() >= 2) {
      const size_t at = rng() % (d.tokens.size() - 1);
      const size_t len = std::min<size_t>(2 + rng() % 2, d.tokens.size() - at);
      out.query.phrases.push_back({d.tokens.begin() + static_cast<ptrdiff_t>(at),
                                   d.tokens.begin() + static_cast<ptrdiff_t>(at + len)});
    }
  }
  if (rng() % 3 == 0) {
    static const char* kPrefixes[] = {"t1", "t", "t11", "t9", "u"};
    out.query.prefixes.push_back(kPrefixes[rng() % 5]);
  }
  switch (rng() % 5) {
    case 0:
      out.filter.push_back({"colour", {FilterValue::str("red")}});
      break;
    case 1:
      out.filter.push_back({"colour", {FilterValue::str("blue"), FilterValue::str("red")}});
      out.filter.push_back({"rank", {FilterValue::i64(-3), FilterValue::i64(4)}});
      break;
    case 2:
      out.filter.push_back({"shape", {FilterValue::str("round")}});
      break;
    default:
      break;
  }
  return out;
}

bool filter_indexed(const NativeFilter& filter, const std::set<std::string>& indexed) {
  return std::all_of(filter.begin(), filter.end(),
                     [&](const auto& f) { return indexed.contains(f.first); });
}

TEST(TextV4SegmentSearch, ExactAndBlockMaxSearchesEqualBruteForceBm25) {
  struct Case {
    uint64_t seed;
    size_t documents;
    uint64_t block_docs;
    uint64_t dictionary_terms;
    uint64_t extra_docs;  // statistics of a larger index than this segment
  };
  const std::set<std::string> indexed = {"colour", "rank"};
  SearchWorkspacePool pool(64 << 20);
  for (const Case c : {Case{11, 400, 4, 8, 0}, Case{12, 900, 16, 32, 300}, Case{13, 60, 1, 2, 5},
                       Case{14, 1500, 128, 64, 0}}) {
    const Opened o = open_corpus(testing::random_corpus(c.seed, c.documents),
                                 {c.block_docs, c.dictionary_terms, {"colour", "rank"}});
    const std::set<std::string> vocab = vocabulary(o.sorted);
    std::mt19937_64 rng(c.seed * 31);
    for (int round = 0; round < 60; ++round) {
      const RandomQuery q = random_query(rng, o.sorted);
      GlobalBm25Stats stats = corpus_stats(o.sorted, c.extra_docs);
      name_terms(stats, oracle_terms(q.query, vocab));
      for (const uint64_t k : {1u, 10u, 100u, 5000u}) {
        const std::string context = "seed " + std::to_string(c.seed) + " round " +
                                    std::to_string(round) + " k " + std::to_string(k);
        const auto want = brute_force(o.sorted, q.query, q.filter, indexed, stats, k);
        const TextV4SearchResult exact =
            exact_search(*o.segment, q.query, q.filter, stats, k, pool);
        expect_same_hits(exact.hits, want, context + " exact");
        // A search that read postings counts every filter property the segment indexes.
        if (exact.fetched_posting_blocks > 0) {
          EXPECT_EQ(exact.applied_filter_properties,
                    static_cast<uint64_t>(
                        std::count_if(q.filter.begin(), q.filter.end(),
                                      [&](const auto& f) { return indexed.contains(f.first); })))
              << context;
        }
        const BlockMaxSearchResult fast =
            block_max_search(*o.segment, q.query, q.filter, stats, k, pool);
        if (filter_indexed(q.filter, indexed)) {
          expect_same_hits(fast.hits, exact.hits, context + " block-max");
          for (size_t i = 0; i < std::min(fast.hits.size(), exact.hits.size()); ++i) {
            EXPECT_EQ(fast.hits[i].score, exact.hits[i].score) << context << " same sum order";
          }
          EXPECT_LE(fast.fetched_posting_blocks, exact.fetched_posting_blocks) << context;
        } else {
          EXPECT_TRUE(fast.hits.empty()) << context << ": the base does not index the filter";
        }
        EXPECT_FALSE(fast.exact_reason.has_value()) << context;
      }
    }
    EXPECT_EQ(pool.counters().bytes_in_use, 0u) << "every reservation is returned";
  }
}

// Documents of a few frequent tokens written in runs ("a a a b"), so phrases of repeated tokens
// and phrase tokens far apart in frequency are common, with rare tokens among them.
std::vector<CorpusDocument> repetitive_corpus(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  static const char* kFrequent[] = {"a", "b", "c"};
  std::vector<CorpusDocument> docs;
  for (size_t d = 0; d < count; ++d) {
    CorpusDocument doc;
    doc.id = testing::corpus_node(d + 1);
    const size_t length = 1 + rng() % 24;
    while (doc.tokens.size() < length) {
      const std::string token =
          rng() % 5 == 0 ? "r" + std::to_string(rng() % 12) : kFrequent[rng() % 3];
      for (uint64_t run = 1 + rng() % 3; run > 0 && doc.tokens.size() < length; --run) {
        doc.tokens.push_back(token);
      }
    }
    if (rng() % 3) doc.filters["colour"] = FilterValue::str(rng() % 2 ? "red" : "blue");
    docs.push_back(std::move(doc));
  }
  return docs;
}

// A phrase query (one or two phrases cut from documents or made of frequent tokens, some
// repeated), sometimes with other terms and a filter.
RandomQuery random_phrase_query(std::mt19937_64& rng, const std::vector<CorpusDocument>& docs) {
  RandomQuery out;
  const int phrases = 1 + static_cast<int>(rng() % 4 == 0);
  for (int i = 0; i < phrases; ++i) {
    if (rng() % 2) {
      const CorpusDocument& d = docs[rng() % docs.size()];
      const size_t at = rng() % d.tokens.size();
      const size_t len = std::min<size_t>(1 + rng() % 3, d.tokens.size() - at);
      out.query.phrases.push_back({d.tokens.begin() + static_cast<ptrdiff_t>(at),
                                   d.tokens.begin() + static_cast<ptrdiff_t>(at + len)});
    } else {
      static const char* kTokens[] = {"a", "b", "c", "r1", "r2"};
      std::vector<std::string> phrase;
      for (uint64_t n = 2 + rng() % 2; n > 0; --n) phrase.push_back(kTokens[rng() % 5]);
      out.query.phrases.push_back(std::move(phrase));
    }
  }
  if (rng() % 2) out.query.terms = {rng() % 2 ? "a" : "r3"};
  if (rng() % 4 == 0) out.filter.push_back({"colour", {FilterValue::str("red")}});
  return out;
}

// The phrase road (the intersection of the phrase tokens' postings, seeking across blocks of
// every size down to one posting) and the floor given by a caller's collected hits keep the
// exact hits: compared with brute force over random documents full of repeated tokens.
TEST(TextV4SegmentSearch, PhraseIntersectionAndScoreFloorKeepTheBruteForceHits) {
  SearchWorkspacePool pool(64 << 20);
  for (const uint64_t block_docs : {1u, 3u, 16u, 128u}) {
    const Opened o = open_corpus(repetitive_corpus(block_docs, 900), {block_docs, 8, {"colour"}});
    const std::set<std::string> vocab = vocabulary(o.sorted);
    std::mt19937_64 rng(block_docs * 7 + 1);
    for (int round = 0; round < 50; ++round) {
      const RandomQuery q =
          round % 5 == 4 ? random_query(rng, o.sorted) : random_phrase_query(rng, o.sorted);
      GlobalBm25Stats stats = corpus_stats(o.sorted, round % 3 == 0 ? 200 : 0);
      name_terms(stats, oracle_terms(q.query, vocab));
      for (const uint64_t k : {1u, 3u, 10u, 1000u}) {
        const std::string context = "blocks of " + std::to_string(block_docs) + " round " +
                                    std::to_string(round) + " k " + std::to_string(k);
        const std::vector<TextV4Hit> want =
            brute_force(o.sorted, q.query, q.filter, {"colour"}, stats, k);
        const TextV4SearchResult exact =
            exact_search(*o.segment, q.query, q.filter, stats, k, pool);
        expect_same_hits(exact.hits, want, context + " exact");
        if (!filter_indexed(q.filter, {"colour"})) continue;
        const BlockMaxSearchResult fast =
            block_max_search(*o.segment, q.query, q.filter, stats, k, pool);
        expect_same_hits(fast.hits, exact.hits, context + " block-max");
        for (size_t i = 0; i < std::min(fast.hits.size(), exact.hits.size()); ++i) {
          EXPECT_EQ(fast.hits[i].score, exact.hits[i].score) << context << " same sum order";
        }
        EXPECT_LE(fast.fetched_posting_blocks, exact.fetched_posting_blocks) << context;
        if (want.size() < 2) continue;
        // A floor at a hit's score: every hit scoring at least that much is still returned,
        // in the same order.
        const double floor = want[want.size() / 2].score;
        const BlockMaxSearchResult floored = block_max_search(
            *o.segment, q.query, q.filter, stats, k, pool, installed_query_limits(), floor);
        std::vector<TextV4Hit> kept;
        for (const TextV4Hit& h : want) {
          if (h.score >= floor) kept.push_back(h);
        }
        ASSERT_GE(floored.hits.size(), kept.size()) << context;
        expect_same_hits({floored.hits.begin(), floored.hits.begin() + kept.size()}, kept,
                         context + " floored");
        EXPECT_LE(floored.fetched_posting_blocks, fast.fetched_posting_blocks) << context;
      }
    }
  }
  EXPECT_EQ(pool.counters().bytes_in_use, 0u);
}

TEST(TextV4SegmentSearch, BaseFromTheExternalBuilderAnswersLikeBruteForce) {
  // The builder the search flush uses, from text and filter values, with small blocks.
  const std::vector<CorpusDocument> corpus = testing::random_corpus(71, 700);
  std::vector<CorpusDocument> sorted = corpus;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.id < b.id; });
  catalog::SearchLsmState state = testing::text_context();
  TextV4ExternalLimits limits = testing::text_limits(64 << 20);
  limits.posting_block_docs = 8;
  limits.dictionary_block_terms = 8;
  TextV4ExternalBuilder builder(state, testing::text_generation({"colour", "rank"}), limits, false,
                                std::nullopt);
  for (const CorpusDocument& d : sorted) {
    std::string text;
    for (const std::string& t : d.tokens) text += (text.empty() ? "" : " ") + t;
    search::FilterValueMap filters(d.filters.begin(), d.filters.end());
    builder.push({std::nullopt, TextV4PayloadSource{text, filters}, d.id, d.lsn});
  }
  std::optional<TextV4Artifact> artifact = std::move(builder).finish();
  ASSERT_TRUE(artifact.has_value());
  const std::string object = testing::read_object(artifact->file);
  state.segments = {artifact->segment};
  const auto segment =
      open_segment(std::make_shared<CountingRangeSource>(object), object.size(), state,
                   artifact->segment, std::make_shared<DictionaryCacheBudget>(1 << 30));
  const std::set<std::string> indexed = {"colour", "rank"};
  const std::set<std::string> vocab = vocabulary(sorted);
  SearchWorkspacePool pool(64 << 20);
  std::mt19937_64 rng(71);
  for (int round = 0; round < 80; ++round) {
    const RandomQuery q = random_query(rng, sorted);
    GlobalBm25Stats stats = corpus_stats(sorted, 40);
    name_terms(stats, oracle_terms(q.query, vocab));
    for (const uint64_t k : {1u, 10u, 100u}) {
      const std::string context = "round " + std::to_string(round) + " k " + std::to_string(k);
      const auto exact = exact_search(*segment, q.query, q.filter, stats, k, pool);
      expect_same_hits(exact.hits, brute_force(sorted, q.query, q.filter, indexed, stats, k),
                       context, false);
      if (filter_indexed(q.filter, indexed)) {
        expect_same_hits(block_max_search(*segment, q.query, q.filter, stats, k, pool).hits,
                         exact.hits, context + " block-max");
      }
    }
  }
}

// Documents whose scores spread widely: a few long ones repeat the query terms, most mention
// them once among many other words, so the top 10 is decided early.
std::vector<CorpusDocument> skewed_corpus(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<CorpusDocument> docs;
  for (size_t d = 0; d < count; ++d) {
    CorpusDocument doc;
    doc.id = testing::corpus_node(d + 1);
    const bool strong = rng() % 100 == 0;
    const int length = strong ? 4 : 40 + static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) {
      if (strong || rng() % 40 == 0) {
        doc.tokens.push_back(rng() % 2 ? "alpha" : "beta");
      } else {
        doc.tokens.push_back("w" + std::to_string(rng() % 300));
      }
    }
    if (rng() % 2) doc.filters["colour"] = FilterValue::str(rng() % 2 ? "red" : "blue");
    docs.push_back(std::move(doc));
  }
  return docs;
}

TEST(TextV4SegmentSearch, BlockMaxSkipsBlocksAndKeepsTheExactHits) {
  const Opened o = open_corpus(skewed_corpus(3, 6000), {64, 32, {"colour"}});
  SearchWorkspacePool pool(64 << 20);
  struct Case {
    text::TextQuery query;
    NativeFilter filter;
    uint64_t k;
  };
  const std::vector<Case> cases = {
      {{{"alpha"}, {}, {}}, {}, 10},
      {{{"alpha", "beta"}, {}, {}}, {}, 10},
      {{{"alpha", "beta"}, {}, {}}, {{"colour", {FilterValue::str("red")}}}, 3},
      {{{"beta"}, {{"alpha", "beta"}}, {}}, {}, 1},
      {{{}, {}, {"alph", "bet"}}, {}, 10},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    GlobalBm25Stats stats = corpus_stats(o.sorted, 0);
    name_terms(stats, oracle_terms(c.query, vocabulary(o.sorted)));
    const TextV4SearchResult exact = exact_search(*o.segment, c.query, c.filter, stats, c.k, pool);
    const BlockMaxSearchResult fast =
        block_max_search(*o.segment, c.query, c.filter, stats, c.k, pool);
    expect_same_hits(fast.hits, exact.hits, "case " + std::to_string(i));
    expect_same_hits(exact.hits, brute_force(o.sorted, c.query, c.filter, {"colour"}, stats, c.k),
                     "case " + std::to_string(i) + " oracle");
    EXPECT_EQ(exact.hits.size(), c.k);
    EXPECT_GT(fast.skipped_posting_blocks, 0u) << "case " << i;
    EXPECT_LT(fast.fetched_posting_blocks, exact.fetched_posting_blocks) << "case " << i;
    EXPECT_LT(fast.decoded_postings, exact.decoded_postings) << "case " << i;
  }
}

// A phrase whose rare token has no posting in a window skips the window unread, even while the
// top is not full (so no score bound could skip it).
TEST(TextV4SegmentSearch, BlockMaxSkipsWindowsWithoutAPhraseToken) {
  std::vector<CorpusDocument> corpus;
  for (uint64_t d = 0; d < 3000; ++d) {
    CorpusDocument doc;
    doc.id = testing::corpus_node(d + 1);
    doc.tokens = {"common", d % 500 == 7 ? "rare" : "w" + std::to_string(d % 37), "common"};
    if (d % 900 == 3) doc.tokens.push_back("rare");
    corpus.push_back(std::move(doc));
  }
  const Opened o = open_corpus(corpus, {16, 32, {}});
  SearchWorkspacePool pool(64 << 20);
  for (const text::TextQuery& query : {text::TextQuery{{}, {{"common", "rare"}}, {}},
                                       text::TextQuery{{"w3"}, {{"rare", "common"}}, {}}}) {
    GlobalBm25Stats stats = corpus_stats(o.sorted, 0);
    name_terms(stats, oracle_terms(query, vocabulary(o.sorted)));
    const auto want = brute_force(o.sorted, query, {}, {}, stats, 1000);
    ASSERT_GE(want.size(), 6u);
    const TextV4SearchResult exact = exact_search(*o.segment, query, {}, stats, 1000, pool);
    const BlockMaxSearchResult fast = block_max_search(*o.segment, query, {}, stats, 1000, pool);
    expect_same_hits(exact.hits, want, "exact");
    expect_same_hits(fast.hits, want, "block-max");
    EXPECT_GT(fast.skipped_posting_blocks, 0u);
    EXPECT_LT(fast.fetched_posting_blocks, exact.fetched_posting_blocks);
  }
}

TEST(TextV4SegmentSearch, UnsafeBlockBoundsSendTheBaseToTheExactSearch) {
  const Opened o = open_corpus(testing::random_corpus(21, 300), {8, 8, {"colour", "rank"}});
  SearchWorkspacePool pool(64 << 20);
  const text::TextQuery query{{"t1", "t2"}, {}, {}};
  GlobalBm25Stats stats = corpus_stats(o.sorted, 0);
  // A total length of 0 gives an average document length of 0: no block bound can be computed.
  stats.total_length = 0;
  const BlockMaxSearchResult fast = block_max_search(*o.segment, query, {}, stats, 10, pool);
  EXPECT_EQ(fast.exact_reason, "unsafe_block_bound");
  EXPECT_EQ(fast.skipped_posting_blocks, 0u);
  const TextV4SearchResult exact = exact_search(*o.segment, query, {}, stats, 10, pool);
  expect_same_hits(fast.hits, exact.hits, "fallback");
  EXPECT_EQ(fast.fetched_posting_blocks, exact.fetched_posting_blocks);
  EXPECT_EQ(fast.hits.size(), 10u);
}

TEST(TextV4SegmentSearch, PrefixExpansionStopsAtSixtyFourTerms) {
  // 70 terms "p00" .. "p69", one document each, spread over dictionary blocks of 4 terms, with
  // other terms on both sides.
  std::vector<CorpusDocument> docs;
  for (int i = 0; i < 70; ++i) {
    CorpusDocument d;
    d.id = testing::corpus_node(static_cast<uint64_t>(i + 1));
    char term[4];
    std::snprintf(term, sizeof term, "p%02d", i);
    d.tokens = {term, "a", "z"};
    docs.push_back(d);
  }
  const Opened o = open_corpus(docs, {4, 4, {}});
  std::vector<std::string> expected;
  for (int i = 0; i < 64; ++i) {
    char term[4];
    std::snprintf(term, sizeof term, "p%02d", i);
    expected.push_back(term);
  }
  EXPECT_EQ(expand_prefix(*o.segment, "p"), expected);
  EXPECT_EQ(expand_prefix(*o.segment, "p0"),
            std::vector<std::string>(expected.begin(), expected.begin() + 10));
  EXPECT_EQ(expand_prefix(*o.segment, "p07"), std::vector<std::string>{"p07"})
      << "a prefix equal to a term";
  EXPECT_EQ(expand_prefix(*o.segment, "q"), std::vector<std::string>{});
  EXPECT_EQ(expand_prefix(*o.segment, "b"), std::vector<std::string>{});
  const auto cold = open_corpus(docs, {4, 4, {}});
  const uint64_t cold_reads = cold.source->single_reads + cold.source->batched_reads;
  EXPECT_TRUE(expand_prefix(*cold.segment, "zz").empty());
  EXPECT_EQ(cold.source->single_reads + cold.source->batched_reads, cold_reads)
      << "a prefix after the last term reads no block";

  SearchWorkspacePool pool(16 << 20);
  const text::TextQuery query{{}, {}, {"p"}};
  GlobalBm25Stats stats = corpus_stats(o.sorted, 0);
  const auto hits = exact_search(*o.segment, query, {}, stats, 100, pool).hits;
  ASSERT_EQ(hits.size(), 64u) << "documents of p64 .. p69 are not found";
  std::set<core::NodeId> found;
  for (const auto& h : hits) found.insert(h.node_id);
  for (int i = 64; i < 70; ++i) EXPECT_FALSE(found.contains(testing::corpus_node(i + 1)));
  expect_same_hits(block_max_search(*o.segment, query, {}, stats, 100, pool).hits, hits,
                   "block-max");
}

TEST(TextV4SegmentSearch, LookupTermAndEmptyAnswers) {
  const Opened o = open_corpus(testing::random_corpus(31, 200), {4, 8, {"colour", "rank"}});
  const std::set<std::string> vocab = vocabulary(o.sorted);
  for (const std::string& t :
       {std::string("t0"), std::string("t119"), *vocab.begin(), *vocab.rbegin()}) {
    if (!vocab.contains(t)) continue;
    const auto info = lookup_term(*o.segment, t);
    ASSERT_TRUE(info.has_value()) << t;
    EXPECT_EQ(info->term, t);
    EXPECT_EQ(static_cast<size_t>(info->df), o.built.postings.at(t).size());
  }
  for (const char* absent : {"", "a", "t", "t1000", "zz"}) {
    EXPECT_FALSE(lookup_term(*o.segment, absent).has_value()) << absent;
  }

  SearchWorkspacePool pool(16 << 20);
  GlobalBm25Stats stats = corpus_stats(o.sorted, 0);
  name_terms(stats, {"nothing", "t0", "t1"});
  struct Case {
    const char* name;
    text::TextQuery query;
    uint64_t k;
  };
  for (const Case& c : {Case{"absent term", {{"nothing"}, {}, {}}, 10},
                        Case{"phrase token absent", {{"t0"}, {{"t1", "nothing"}}, {}}, 10},
                        Case{"empty query", {}, 10}, Case{"k 0", {{"t0"}, {}, {}}, 0}}) {
    const auto result = exact_search(*o.segment, c.query, {}, stats, c.k, pool);
    EXPECT_TRUE(result.hits.empty()) << c.name;
    EXPECT_EQ(result.fetched_posting_blocks, 0u) << c.name;
    if (c.k > 0) {
      EXPECT_TRUE(block_max_search(*o.segment, c.query, {}, stats, c.k, pool).hits.empty())
          << c.name;
    }
  }
  EXPECT_EQ(pool.counters().granted, 0u) << "no reservation for a query that cannot match";

  // k above the document count returns every match, at most D.
  const auto all =
      exact_search(*o.segment, {{"t0", "t1", "t2"}, {}, {}}, {}, stats, 1'000'000, pool);
  EXPECT_LE(all.hits.size(), o.sorted.size());
  EXPECT_EQ(all.hits.size(),
            brute_force(o.sorted, {{"t0", "t1", "t2"}, {}, {}}, {}, {}, stats, 1'000'000).size());

  // Statistics that leave out a scored term, or that are inconsistent, fail the search.
  GlobalBm25Stats partial = corpus_stats(o.sorted, 0);
  partial.document_frequencies.erase("t0");
  EXPECT_THROW_MESSAGE(exact_search(*o.segment, {{"t0"}, {}, {}}, {}, partial, 5, pool),
                       StorageError,
                       "invariant violation: global BM25 statistics omit query term t0");
  GlobalBm25Stats empty;
  EXPECT_THROW_MESSAGE(exact_search(*o.segment, {{"t0"}, {}, {}}, {}, empty, 5, pool), StorageError,
                       "invariant violation: global BM25 statistics are inconsistent");
}

// A lookup from kept dictionary blocks alone answers as lookup_term does once the block is
// kept, gives up before, and never reads.
TEST(TextV4SegmentSearch, KeptTermLookupsAnswerAsLookupsOrGiveUp) {
  const Opened o = open_corpus(testing::random_corpus(37, 300), {4, 8, {}});
  std::vector<std::string> terms;
  for (const std::string& t : vocabulary(o.sorted)) terms.push_back(t);
  for (const char* absent : {"", "a", "t", "t1000", "zz"}) terms.push_back(absent);
  const auto reads = [&] { return o.source->single_reads + o.source->batched_reads; };
  const auto df_of = [&](const std::string& t) {
    const auto info = lookup_term(*o.segment, t);
    return info ? std::optional<int64_t>(info->df) : std::nullopt;
  };
  const uint64_t cold = reads();
  size_t gave_up = 0;
  for (const std::string& t : terms) {
    const auto kept = kept_term_df(*o.segment, t);
    if (!kept) ++gave_up;
  }
  EXPECT_GT(gave_up, 0u) << "nothing is kept before a lookup";
  EXPECT_EQ(reads(), cold);
  std::vector<std::optional<int64_t>> looked_up;
  for (const std::string& t : terms) looked_up.push_back(df_of(t));
  const uint64_t warm = reads();
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto kept = kept_term_df(*o.segment, terms[i]);
    ASSERT_TRUE(kept) << terms[i];
    EXPECT_EQ(*kept, looked_up[i]) << terms[i];
  }
  EXPECT_EQ(reads(), warm);
}

TEST(TextV4SegmentSearch, PhrasesNeedConsecutivePositionsAndTiesGoToTheLowerOrdinal) {
  // a at 3 and b at 4 matches "a b"; a at 3 and b at 5 does not. Documents 3 and 4 are equal
  // and shorter, so they rank first.
  std::vector<CorpusDocument> docs(5);
  docs[0].tokens = {"x", "y", "z", "a", "b", "c"};
  docs[1].tokens = {"x", "y", "z", "a", "c", "b"};
  docs[2].tokens = {"b", "a", "x", "y", "z", "c"};
  docs[3].tokens = {"a", "b", "q"};
  docs[4].tokens = {"a", "b", "q"};
  for (size_t i = 0; i < docs.size(); ++i) docs[i].id = testing::corpus_node(i + 1);
  const Opened o = open_corpus(docs, {2, 2, {}});
  SearchWorkspacePool pool(16 << 20);
  GlobalBm25Stats stats = corpus_stats(o.sorted, 0);
  const text::TextQuery phrase{{}, {{"a", "b"}}, {}};
  for (const uint64_t k : {1u, 10u}) {
    const auto exact = exact_search(*o.segment, phrase, {}, stats, k, pool).hits;
    expect_same_hits(exact, brute_force(o.sorted, phrase, {}, {}, stats, k), "phrase");
    ASSERT_EQ(exact.size(), std::min<uint64_t>(k, 3));
    EXPECT_EQ(exact[0].node_id, testing::corpus_node(4)) << "the lower of two equal ordinals";
    if (k > 1) {
      EXPECT_EQ(exact[1].node_id, testing::corpus_node(5));
      EXPECT_EQ(exact[1].score, exact[0].score);
      EXPECT_EQ(exact[2].node_id, testing::corpus_node(1));
    }
    expect_same_hits(block_max_search(*o.segment, phrase, {}, stats, k, pool).hits, exact,
                     "phrase block-max");
  }
}

TEST(TextV4SegmentSearch, SearchesPollTheirLimitsEvery1024Documents) {
  SearchWorkspacePool pool(64 << 20);
  QueryLimits late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (const size_t count : {1023u, 1024u}) {
    std::vector<CorpusDocument> docs(count);
    for (size_t i = 0; i < count; ++i) {
      docs[i].id = testing::corpus_node(i + 1);
      docs[i].tokens = {"w", "v" + std::to_string(i % 7)};
    }
    const Opened o = open_corpus(docs, {128, 8, {}});
    const GlobalBm25Stats stats = corpus_stats(o.sorted, 0);
    const text::TextQuery query{{"w"}, {}, {}};
    if (count < 1024) {
      EXPECT_EQ(exact_search(*o.segment, query, {}, stats, 5, pool, &late).hits.size(), 5u);
    } else {
      EXPECT_THROW_MESSAGE(exact_search(*o.segment, query, {}, stats, 5, pool, &late), StorageError,
                           StorageError::timeout().what());
    }
  }
}

TEST(TextV4NativeFilter, SetsSwitchFormAndIntersect) {
  // D = 100: bitmaps of 16 bytes. p: value "a" on document 3, "b" on 7 (one sparse posting
  // each). q: "odd" on the odd documents from 5 (a dense posting).
  std::vector<CorpusDocument> docs(100);
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].id = testing::corpus_node(i + 1);
    docs[i].tokens = {"w"};
    if (i == 3) docs[i].filters["p"] = FilterValue::str("a");
    if (i == 7) docs[i].filters["p"] = FilterValue::str("b");
    if (i >= 5 && i % 2 == 1) docs[i].filters["q"] = FilterValue::str("odd");
  }
  const Opened o = open_corpus(docs, {16, 8, {"p", "q"}});
  const auto a = FilterValue::str("a"), b = FilterValue::str("b"), odd = FilterValue::str("odd");
  using search::OrdinalFilter;
  std::string bits_3_7(16, '\0');
  bits_3_7[0] = static_cast<char>(1 << 3 | 1 << 7);
  struct Case {
    const char* name;
    NativeFilter filter;
    std::optional<OrdinalFilter> want;
    uint64_t applied;
  };
  const std::vector<Case> cases = {
      {"no filter", {}, std::nullopt, 0},
      {"one posting stays sparse", {{"p", {a}}}, OrdinalFilter::sparse({3}), 1},
      {"a second posting turns the union dense",
       {{"p", {a, b}}},
       OrdinalFilter::dense(bits_3_7),
       1},
      {"dense and dense sharing one bit become sparse",
       {{"p", {a, b}}, {"q", {odd}}},
       OrdinalFilter::sparse({7}),
       2},
      {"no stored value selects nothing",
       {{"p", {FilterValue::str("c")}}, {"q", {odd}}},
       OrdinalFilter::sparse({}),
       2},
      {"a property the segment lacks is skipped",
       {{"colour", {a}}, {"p", {a}}},
       OrdinalFilter::sparse({3}),
       1},
  };
  for (const Case& c : cases) {
    const NativeFilterEvaluation got = evaluate_native_filter(*o.segment, c.filter, nullptr);
    EXPECT_EQ(got.filter, c.want) << c.name;
    EXPECT_EQ(got.applied_properties, c.applied) << c.name;
  }
}

TEST(TextV4NativeFilter, ReadsAtMost64BlocksPerRequest) {
  // 65 values of one property, each on its own document: two requests of 64 and 1 blocks.
  std::vector<CorpusDocument> docs(65);
  NativeFilter filter{{"n", {}}};
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i].id = testing::corpus_node(i + 1);
    docs[i].tokens = {"w"};
    docs[i].filters["n"] = FilterValue::i64(static_cast<int64_t>(i));
    filter[0].second.push_back(FilterValue::i64(static_cast<int64_t>(i)));
  }
  const Opened o = open_corpus(docs, {16, 8, {"n"}});
  const uint64_t before = o.source->batched_reads;
  const NativeFilterEvaluation got = evaluate_native_filter(*o.segment, filter, nullptr);
  EXPECT_EQ(o.source->batched_reads - before, 2u);
  ASSERT_TRUE(got.filter.has_value());
  EXPECT_TRUE(got.filter->contains(0) && got.filter->contains(64));
  EXPECT_GT(got.peak_modeled_bytes, 0u);

  QueryLimits cancelled;
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_THROW_MESSAGE(evaluate_native_filter(*o.segment, filter, &cancelled), StorageError,
                       StorageError::cancelled().what());
}

TEST(TextV4DocumentRecords, ReadInBatchesInTheGivenOrder) {
  const Opened o = open_corpus(testing::random_corpus(41, 600), {16, 8, {}});
  std::vector<uint64_t> ordinals;
  for (uint64_t i = 0; i < 513; ++i) ordinals.push_back((i * 37) % 600);
  const uint64_t before = o.source->batched_reads;
  const auto records = read_document_records(*o.segment, ordinals);
  EXPECT_EQ(o.source->batched_reads - before, 2u) << "512 and 1";
  ASSERT_EQ(records.size(), ordinals.size());
  for (size_t i = 0; i < ordinals.size(); ++i) {
    EXPECT_EQ(records[i].node_id, o.sorted[ordinals[i]].id);
    EXPECT_EQ(records[i].payload_fingerprint, 7 + ordinals[i]);
  }
  EXPECT_TRUE(read_document_records(*o.segment, {}).empty());
  EXPECT_EQ(o.source->batched_reads - before, 2u) << "an empty list reads nothing";
  const std::vector<uint64_t> past = {0, 600};
  EXPECT_THROW_MESSAGE(read_document_records(*o.segment, past), StorageError,
                       "invariant violation: text v4 document ordinal leaves table");
  EXPECT_EQ(o.source->batched_reads - before, 2u) << "fails before its batch is read";
}

TEST(TextV4DocumentRecords, IdfCacheFromGlobalStatistics) {
  GlobalBm25Stats stats{10, 55, {{"x", 10}, {"y", 0}, {"z", 11}}};
  const std::vector<std::string> xy = {"x", "y"};
  const auto [avgdl, cache] = build_idf_cache(stats, xy);
  EXPECT_EQ(avgdl, 5.5);
  EXPECT_EQ(cache.at("x"), std::log(0.5 / 10.5 + 1));
  EXPECT_EQ(cache.at("y"), std::log(10.5 / 0.5 + 1));
  const std::vector<std::string> w = {"w"}, z = {"z"};
  EXPECT_THROW_MESSAGE(build_idf_cache(stats, w), StorageError,
                       "invariant violation: global BM25 statistics omit query term w");
  EXPECT_THROW_MESSAGE(build_idf_cache(stats, z), StorageError,
                       "invariant violation: global BM25 df for z exceeds document count");
  const GlobalBm25Stats none{0, 0, {{"y", 0}}};
  const std::vector<std::string> y = {"y"};
  const auto [one, ln2] = build_idf_cache(none, y);
  EXPECT_EQ(one, 1.0);
  EXPECT_EQ(ln2.at("y"), std::log(2.0));

  struct Check {
    GlobalBm25Stats stats;
    bool passes;
  };
  for (const Check& c : {Check{{0, 0, {}}, false}, Check{{5, 9, {{"a", 5}}}, true},
                         Check{{5, 9, {{"a", 6}}}, false}}) {
    if (c.passes) {
      EXPECT_NO_THROW(c.stats.check());
    } else {
      EXPECT_THROW_MESSAGE(c.stats.check(), StorageError,
                           "invariant violation: global BM25 statistics are inconsistent");
    }
  }
}

TextV4PostingCursor cursor_with(std::string term, std::vector<PostingBlockRef> refs,
                                std::vector<double> bounds) {
  TextV4PostingCursor c;
  c.term = std::move(term);
  c.block_refs = std::move(refs);
  c.block_bounds = std::move(bounds);
  return c;
}

PostingBlockRef block_of(uint64_t first, uint64_t last) {
  PostingBlockRef ref;
  ref.first_ordinal = first;
  ref.last_ordinal = last;
  return ref;
}

// A decoded block holding `postings` (ascending ordinals, positions below their lengths).
std::shared_ptr<const DecodedPostingBlock> decoded_block(const std::vector<Posting>& postings) {
  PostingBlockRef ref = block_of(postings.front().ordinal, postings.back().ordinal);
  ref.posting_count = static_cast<uint32_t>(postings.size());
  ref.min_document_length = UINT32_MAX;
  for (const Posting& p : postings) {
    ref.max_term_frequency =
        std::max(ref.max_term_frequency, static_cast<uint32_t>(p.positions.size()));
    ref.min_document_length = std::min(ref.min_document_length, p.document_length);
  }
  return std::make_shared<const DecodedPostingBlock>(
      decode_search_posting_block(encode_posting_block(postings), ref));
}

TEST(TextV4PostingCursors, BlockBoundsAndWindows) {
  const double tiny = 4.9406564584124654e-324;
  // Bounds: computable only for positive finite avgdl, non-negative finite idf, tf and dl > 0.
  EXPECT_FALSE(block_score_bound(1.0, 5.0, 0, 3).has_value());
  EXPECT_FALSE(block_score_bound(1.0, 5.0, 2, 0).has_value());
  EXPECT_FALSE(block_score_bound(1.0, 0.0, 2, 3).has_value());
  EXPECT_FALSE(block_score_bound(-1.0, 5.0, 2, 3).has_value());
  EXPECT_EQ(block_score_bound(0.0, 5.0, 2, 3), tiny);
  const double raw = text::bm25_term_score(2, 3, 5.0, 1.0);
  EXPECT_EQ(block_score_bound(1.0, 5.0, 2, 3), std::nextafter(raw, 1e300));

  // Windows: never skipped for a threshold of 0, below 0 or NaN, nor when the sum equals it.
  std::vector<TextV4PostingCursor> cursors = {
      cursor_with("a", {block_of(0, 9), block_of(10, 19)}, {0.0, 0.0}),
      cursor_with("b", {block_of(5, 30)}, {1.0})};
  uint64_t skipped = 0;
  for (const double t : {0.0, -1.0, std::nan("")}) {
    EXPECT_FALSE(block_max_window(cursors, t, 3, skipped));
  }
  EXPECT_FALSE(block_max_window(cursors, 1.0, 0, skipped)) << "no hits yet";
  // Window [0, 9]: a's first block (bound 0 -> tiny) and b's block starting at 5.
  const double sum = std::nextafter(std::nextafter(0.0, 1.0) + 1.0, 2.0);
  EXPECT_FALSE(block_max_window(cursors, sum, 3, skipped)) << "a sum equal to the threshold";
  EXPECT_EQ(skipped, 0u);
  EXPECT_TRUE(block_max_window(cursors, 2.0, 3, skipped));
  EXPECT_EQ(skipped, 1u) << "a's block [0, 9] passed; b's block ends later";
  EXPECT_EQ(cursors[0].next_block, 1u);
  EXPECT_FALSE(cursors[0].resume);
  EXPECT_EQ(cursors[1].next_block, 0u);
  EXPECT_TRUE(cursors[1].resume);
  EXPECT_EQ(cursors[1].resume_ordinal, 9u);
  // A window of bound-0 blocks only: one cursor's sum is the smallest subnormal.
  std::vector<TextV4PostingCursor> zero = {cursor_with("z", {block_of(0, 4)}, {0.0})};
  EXPECT_TRUE(block_max_window(zero, 2 * tiny, 1, skipped));
  std::vector<TextV4PostingCursor> gone = {cursor_with("z", {block_of(0, 4)}, {0.5})};
  gone[0].resume = true;
  gone[0].resume_ordinal = UINT64_MAX;
  EXPECT_FALSE(block_max_window(gone, 1.0, 1, skipped)) << "an exhausted cursor takes no part";
}

TEST(TextV4PostingCursors, HeapsPhrasesAndRefillChecks) {
  PostingMergeHeap merge;
  merge.push(5, 0);
  merge.push(7, 1);
  merge.push(5, 2);
  EXPECT_EQ(merge.pop(), (std::pair<uint64_t, size_t>{5, 0}));
  EXPECT_EQ(merge.pop(), (std::pair<uint64_t, size_t>{5, 2}));
  EXPECT_EQ(merge.pop(), (std::pair<uint64_t, size_t>{7, 1}));

  RankedOrdinalHeap top;
  top.push({4, 1.0});
  top.push({2, 1.0});
  top.push({9, 3.0});
  top.pop_worst();
  auto kept = top.take();
  sort_ranked_ordinals(kept);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ordinal, 9u);
  EXPECT_EQ(kept[1].ordinal, 2u) << "the higher of two equal ordinals leaves first";
  const double nan_pos = std::bit_cast<double>(0x7ff8000000000000ull);
  const double nan_neg = std::bit_cast<double>(0xfff8000000000000ull);
  std::vector<RankedOrdinal> order = {{1, 1.0}, {2, nan_neg}, {3, nan_pos}, {4, -0.0}, {5, 0.0}};
  sort_ranked_ordinals(order);
  EXPECT_EQ(ranked_ordinals(order), (std::vector<uint64_t>{3, 1, 5, 4, 2}));

  // Phrases: none is true; a first term without a cursor is false.
  std::vector<TextV4PostingCursor> cursors = {cursor_with("a", {block_of(0, 0)}, {}),
                                              cursor_with("b", {block_of(0, 0)}, {})};
  cursors[0].postings = decoded_block({{0, 9, {3}}});
  cursors[1].postings = decoded_block({{0, 9, {5}}});
  EXPECT_TRUE(phrase_matches(0, {}, cursors));
  const std::vector<std::vector<std::string>> ab = {{"a", "b"}}, c = {{"c"}}, a = {{"a"}};
  EXPECT_FALSE(phrase_matches(0, ab, cursors));
  EXPECT_FALSE(phrase_matches(0, c, cursors));
  EXPECT_TRUE(phrase_matches(0, a, cursors));
  cursors[1].postings = decoded_block({{0, 9, {1, 4}}});
  EXPECT_TRUE(phrase_matches(0, ab, cursors));

  EXPECT_EQ(estimate_exact_search_reservation({}, {}, {}, 0), 65'552u);

  const Opened o = open_corpus(testing::random_corpus(51, 50), {4, 8, {}});
  uint64_t fetched = 0, decoded = 0;
  std::vector<TextV4PostingCursor> three(4);
  for (const std::vector<size_t>& bad : {std::vector<size_t>{3, 2}, std::vector<size_t>{1, 1}}) {
    EXPECT_THROW_MESSAGE(
        refill_cursors(three, bad, *o.segment, fetched, decoded), StorageError,
        "invariant violation: text v4 posting cursor batch is not strictly increasing");
  }
  const std::vector<size_t> out_of_plan = {4};
  EXPECT_THROW_MESSAGE(refill_cursors(three, out_of_plan, *o.segment, fetched, decoded),
                       StorageError,
                       "invariant violation: text v4 posting cursor index leaves query plan");
  const std::vector<size_t> exhausted = {0, 1};
  EXPECT_EQ(refill_cursors(three, exhausted, *o.segment, fetched, decoded), 0u)
      << "cursors without blocks stay empty and read nothing";
  EXPECT_EQ(fetched, 0u);
}

TEST(TextV4FilterProperties, IncompleteWhenASegmentLacksAProperty) {
  const Opened o = open_corpus(testing::random_corpus(61, 40), {4, 8, {"colour", "rank"}});
  ResolvedSegment listed{o.built.segment, o.segment};
  ResolvedSegment unlisted = listed;
  unlisted.segment.complete_filter_properties = {"rank"};
  ResolvedSegment claims_more = listed;
  claims_more.segment.complete_filter_properties = {"colour", "rank", "size"};
  const NativeFilter colour{{"colour", {FilterValue::str("red")}}};
  const NativeFilter size{{"size", {FilterValue::i64(1)}}};
  struct Case {
    const char* name;
    NativeFilter filter;
    std::vector<ResolvedSegment> segments;
    bool incomplete;
  };
  for (const Case& c : std::vector<Case>{
           {"no filter", {}, {listed, unlisted}, false},
           {"no segment", colour, {}, false},
           {"listed everywhere", colour, {listed, claims_more}, false},
           {"one segment does not list it", colour, {listed, unlisted}, true},
           {"listed but without filter postings", size, {claims_more}, true},
       }) {
    EXPECT_EQ(search_lsm_read::filter_properties_incomplete(c.filter, c.segments), c.incomplete)
        << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::text_v4
