// The Search-LSM text query over namespaces whose text v4 deltas the real search flush wrote:
// random corpora with updates and deletes over several flushes rank as the live documents do,
// hits of versions superseded in newer segments do not starve the top k, unflushed deletes are
// reconciled with the segments, and damaged or missing segments send the caller to the exact
// scan.
#include "zelkra/storage/search/read/text/text_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <thread>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/read/full_text_search.h"
#include "zelkra/storage/search/read/text/segment_fan_out.h"
#include "zelkra/storage/testing/text_index_session.h"

namespace zelkra::storage::search_lsm_read {
namespace {

using testing::TextIndexSession;

// Ids must match rank by rank, so the order of tied documents counts as well as the scores. A size
// mismatch leaves this helper before the loop can index past the shorter list, but only the
// helper: the calling test goes on with its next case.
void expect_same_hits(const std::vector<text::ScoredHit>& got,
                      const std::vector<text::ScoredHit>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << what << " rank " << i;
    // The tolerance is absolute up to a score of 1 and relative above it: a wanted score of 0.5
    // may differ by 1e-12, one of 20 by 2e-11. This leaves room for sums added up in another
    // order.
    EXPECT_NEAR(got[i].score, want[i].score, 1e-12 * std::max(1.0, std::abs(want[i].score)))
        << what << " rank " << i;
  }
}

// Builds a body of 1 to 14 words, never empty. About one word in ten comes from the fixed list;
// the others have a skewed spread, so that common and rare terms both occur.
std::string random_body(std::mt19937_64& rng) {
  static const char* const extra[] = {"fox", "red", "blue", "東京", "quick", "京都"};
  std::string text;
  const size_t length = 1 + rng() % 14;
  for (size_t i = 0; i < length; ++i) {
    if (!text.empty()) text += ' ';
    const uint64_t r = rng() % 100;
    // Squares modulo 41 reach only 21 of the 41 residues: r = 10 gives 100 % 41 = 18, hence "w18",
    // and r = 50 gives "w40". Words such as "w3", "w7" and "w11" never come out, which matters
    // when choosing queries for these corpora.
    text += r < 10 ? std::string(extra[rng() % 6]) : "w" + std::to_string((r * r) % 41);
  }
  return text;
}

// Several flushes of new, updated and deleted nodes; each flush adds one delta.
void write_history(TextIndexSession& fx, uint32_t seed, size_t flushes, size_t per_flush) {
  std::mt19937_64 rng(seed);
  uint64_t next = 1;
  for (size_t f = 0; f < flushes; ++f) {
    for (size_t i = 0; i < per_flush; ++i) fx.put(next++, random_body(rng));
    // The first batch skips the flush as well as the changes, so it goes out together with the
    // second. With 4 flushes of 160, ids 1 to 640 are written, and the loop flushes three times,
    // not four.
    if (f == 0) continue;
    // The modulo keeps ids within 1 to next - 1, the ones already handed out. Ids may repeat, and
    // an id removed earlier may be written again, so one node can change several times before the
    // flush that follows.
    for (size_t i = 0; i < per_flush / 4; ++i) fx.put(1 + rng() % (next - 1), random_body(rng));
    for (size_t i = 0; i < per_flush / 8; ++i) fx.remove(1 + rng() % (next - 1));
    for (size_t i = 0; i < per_flush / 16; ++i) {
      fx.put(1 + rng() % (next - 1), random_body(rng), "Other");
    }
    fx.flush();
  }
  // When flushes is 1 the loop never reaches its own flush, and this is the one that writes the
  // batch. With larger counts it follows the last round's flush with nothing written in between.
  fx.flush();
}

// Covers single terms, several terms, phrases, prefixes and mixtures of them. "w3*" matches words
// such as "w31" and "w36" although "w3" itself is never generated; the last query mixes words that
// occur (w2, w5) with ones that do not (w3, w7, w11); "absent" must rank nothing.
const char* const kHistoryQueries[] = {"w1",     "w4 w9",    "\"w0 w1\"",
                                       "w1*",    "fox w3*",  "\"red fox\" w2",
                                       "absent", "東京 w16", "w2 w3 w5 w7 w11"};

// Goes through legacy_full_text_search, the caller's entry point, and compares each answer with a
// ranking computed directly from the live documents. Any superseded version, lost document or
// wrong global statistic shows up as a different id or score.
TEST(SearchLsmTextQuery, RandomHistoriesRankLikeTheLiveDocuments) {
  std::map<FullTextRoad, int> roads;
  for (const uint32_t seed : {1u, 2u, 3u}) {
    TextIndexSession fx;
    write_history(fx, seed, 4, 160);
    ASSERT_EQ(fx.manifest().search_lsm.size(), 1u);
    // Versions can only supersede each other across segments when there are at least two; with
    // one, the comparison would pass without testing reconciliation.
    EXPECT_GE(fx.manifest().search_lsm[0].segments.size(), 2u);
    // Deleted again before a flush: its indexed winner is a suppression, or nothing.
    std::vector<uint64_t> gone;
    // Takes the first three ids that are not live. Ids 641 to 699 were never written, so three are
    // found even if the history removed hardly any.
    for (uint64_t n = 1; n < 700 && gone.size() < 3; ++n) {
      if (!fx.live.contains(TextIndexSession::id(n))) gone.push_back(n);
    }
    for (const uint64_t n : gone) fx.remove(n);
    // Commits without flushing, so these deletes are newer than every segment and the query has to
    // reconcile them itself.
    fx.commit();
    for (const char* q : kHistoryQueries) {
      for (const std::optional<uint64_t> k :
           {std::optional<uint64_t>(1), std::optional<uint64_t>(10), std::optional<uint64_t>(100),
            std::optional<uint64_t>()}) {
        const std::string what =
            "seed " + std::to_string(seed) + " " + q + " k=" + (k ? std::to_string(*k) : "all");
        // Starts from a value the test does not accept, so the check below proves that the call
        // set the road.
        FullTextRoad road = FullTextRoad::NoIndex;
        const auto got = legacy_full_text_search(*fx.snapshot(), k, fx.index, fx.label,
                                                 text::tokenize_query(q), road);
        ++roads[road];
        ASSERT_TRUE(got) << what << " road " << static_cast<int>(road);
        EXPECT_EQ(road, FullTextRoad::SearchLsm) << what;
        expect_same_hits(*got, testing::rank_documents(fx.live, text::tokenize_query(q), k), what);
      }
    }
  }
  // Exactly one key means that every query took the same road; an empty map, with no query run,
  // fails too.
  EXPECT_EQ(roads.size(), 1u);
}

// The 60 best documents of the first delta are re-indexed by the second without the term: the
// first fetches from the first delta find only superseded versions.
TEST(SearchLsmTextQuery, SupersededBestHitsDoNotStarveTheTopK) {
  TextIndexSession fx;
  // The first 60 documents hold the term three times in three words, the other 940 once in ten, so
  // BM25 ranks the 60 first. The 940 tie with each other, and the expected top 10 therefore also
  // depends on the tie order.
  for (uint64_t n = 1; n <= 1000; ++n) {
    fx.put(n, n <= 60 ? "apple apple apple" : "apple w1 w2 w3 w4 w5 w6 w7 w8 w9");
  }
  fx.flush();
  for (uint64_t n = 1; n <= 60; ++n) fx.put(n, "banana w1");
  fx.flush();
  const text::TextQuery query = text::tokenize_query("apple");
  // The request holds a span over this vector, not a copy, so it needs to be a named object that
  // outlives the call.
  const std::vector<core::NodeId> none;
  TextSearchTrace trace;
  const SearchTextOutcome outcome =
      text_search({*fx.snapshot(), fx.index, query, 10, {}, none}, &trace);
  ASSERT_EQ(outcome.kind, SearchTextOutcome::Kind::Hits);
  expect_same_hits(outcome.hits, testing::rank_documents(fx.live, query, 10), "apple top 10");
  EXPECT_EQ(outcome.hits.size(), 10u);
  EXPECT_EQ(trace.road, TextSearchTrace::Road::Exhaustive);
  // Without a repeated search the first fetch would already have reached past the superseded hits,
  // and the test would pass without covering its case. Change the corpus sizes with this in mind.
  EXPECT_GT(trace.repeated_searches, 0u);
}

// A segment searched again returns the hits of its first fetch once more; each document is
// counted once, whether the search has collected fewer ids than 32 or more.
TEST(SearchLsmTextQuery, RepeatedSearchesCountEachDocumentOnce) {
  struct Case {
    uint64_t superseded;
    uint64_t k;
  };
  // At least 360 live documents match in each case, so k is always filled. Take 5 superseded and k
  // 30: a fetch of 30 from the first delta would keep 25, and a larger second fetch would return
  // those 25 again. Counting them twice would end the search too early or duplicate hits.
  for (const Case c : {Case{20, 40}, Case{5, 30}, Case{40, 100}, Case{3, 200}}) {
    TextIndexSession fx;
    for (uint64_t n = 1; n <= 400; ++n) {
      fx.put(n, n <= c.superseded ? "apple apple apple" : "apple w1 w2 w3 w4 w5 w6 w7 w8 w9");
    }
    fx.flush();
    for (uint64_t n = 1; n <= c.superseded; ++n) fx.put(n, "banana w1");
    fx.flush();
    const text::TextQuery query = text::tokenize_query("apple");
    const std::vector<core::NodeId> none;
    TextSearchTrace trace;
    const SearchTextOutcome outcome =
        text_search({*fx.snapshot(), fx.index, query, c.k, {}, none}, &trace);
    const std::string what = std::to_string(c.superseded) + " superseded, k " + std::to_string(c.k);
    ASSERT_EQ(outcome.kind, SearchTextOutcome::Kind::Hits) << what;
    expect_same_hits(outcome.hits, testing::rank_documents(fx.live, query, c.k), what);
    EXPECT_EQ(trace.road, TextSearchTrace::Road::Exhaustive) << what;
    EXPECT_GT(trace.repeated_searches, 0u) << what;
  }
}

TEST(SearchLsmTextQuery, UnflushedDeletesAreReconciledWithTheSegments) {
  TextIndexSession fx;
  for (uint64_t n = 1; n <= 50; ++n) fx.put(n, "w1 w2");
  fx.flush();
  // Flushed on its own, this delete makes the second delta's entry for node 7 the newest indexed
  // one.
  fx.remove(7);
  fx.flush();
  struct Case {
    const char* name;
    uint64_t deleted;
    SearchTextOutcome::Kind kind;
  };
  // Excluding an id is harmless when the segments hold no live version of it, as with 7 and 5000.
  // Node 8 is still live in the first delta while the caller claims a newer version, so the
  // segments alone cannot give the right answer.
  const Case cases[] = {
      {"newest indexed version is a suppression", 7, SearchTextOutcome::Kind::Hits},
      {"never indexed", 5000, SearchTextOutcome::Kind::Hits},
      {"newest indexed version is live", 8, SearchTextOutcome::Kind::Unavailable},
  };
  for (const Case& c : cases) {
    const std::vector<core::NodeId> excluded = {TextIndexSession::id(c.deleted)};
    const text::TextQuery query = text::tokenize_query("w1");
    // A k of 0 would have no hits to return, yet node 8 must still give Unavailable: the
    // reconciliation cannot be skipped by a shortcut for empty answers.
    for (const uint64_t k : {0, 10}) {
      const SearchTextOutcome outcome =
          text_search({*fx.snapshot(), fx.index, query, k, {}, excluded});
      EXPECT_EQ(outcome.kind, c.kind) << c.name << " k=" << k;
    }
  }
}

TEST(SearchLsmTextQuery, TrivialQueriesAnswerEmpty) {
  TextIndexSession fx;
  for (uint64_t n = 1; n <= 20; ++n) fx.put(n, "w1 w2");
  fx.flush();
  const std::vector<core::NodeId> none;
  // The outcome must be Hits with an empty list, not Unavailable, which would send the caller into
  // a needless scan. "w1" matches all twenty documents but none is asked for; no term begins with
  // "zz"; and the phrase fails on "absent" although "w1" is everywhere.
  for (const auto& [query, k] : {std::pair<const char*, std::optional<uint64_t>>{"", 10},
                                 {"w1", 0},
                                 {"zz*", 10},
                                 {"\"w1 absent\"", 10}}) {
    const text::TextQuery q = text::tokenize_query(query);
    const SearchTextOutcome outcome = text_search({*fx.snapshot(), fx.index, q, k, {}, none});
    ASSERT_EQ(outcome.kind, SearchTextOutcome::Kind::Hits) << query;
    EXPECT_TRUE(outcome.hits.empty()) << query;
  }
}

// Seventy words begin with "p", spread over two deltas: the query uses the 64 smallest.
TEST(SearchLsmTextQuery, APrefixOfMoreThan64TermsUsesTheSmallest64) {
  TextIndexSession fx;
  // The zero padding makes byte order equal numeric order, "p02" before "p10", so the 64 smallest
  // words are exactly p00 to p63.
  const auto word = [](uint64_t i) {
    return "p" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  };
  // The second word runs from p69 down to p40 and starts over at i = 30, so this delta alone holds
  // all seventy words. The next delta repeats p40 to p69, and a word found in both must take only
  // one of the 64 places.
  for (uint64_t i = 0; i < 40; ++i) fx.put(i + 1, word(i) + " " + word(69 - i % 30) + " w1");
  fx.flush();
  for (uint64_t i = 40; i < 70; ++i) fx.put(i + 1, word(i) + " w2");
  fx.flush();
  const std::vector<core::NodeId> none;
  // "p*" loses p64 to p69, so documents 65 to 70 drop out and 64 hits remain. "p6*" has ten terms
  // and is not cut. In "w2 p*" those six documents come back through "w2".
  for (const char* q : {"p*", "p6*", "w2 p*"}) {
    const text::TextQuery query = text::tokenize_query(q);
    const SearchTextOutcome outcome = text_search({*fx.snapshot(), fx.index, query, 100, {}, none});
    ASSERT_EQ(outcome.kind, SearchTextOutcome::Kind::Hits) << q;
    expect_same_hits(outcome.hits, testing::rank_documents(fx.live, query, 100), q);
  }
}

// The native filter of a query must be answerable by every segment.
TEST(SearchLsmTextQuery, NativeFiltersTheSegmentsCannotAnswerAreUnavailable) {
  TextIndexSession fx;
  for (uint64_t n = 1; n <= 10; ++n) fx.put(n, "w1");
  fx.flush();
  const text::TextQuery query = text::tokenize_query("w1");
  const std::vector<core::NodeId> none;
  const std::vector<std::pair<std::string, std::vector<core::Value>>> filters[] = {
      {{"colour", {core::Value::str("red")}}},  // no segment indexes it
      {{"colour", {core::Value::null()}}},      // no filter form
  };
  for (const auto& filter : filters) {
    // All ten documents match "w1", so a search that ignored the filter would return hits here
    // instead of failing visibly.
    const SearchTextOutcome outcome =
        text_search({*fx.snapshot(), fx.index, query, 10, filter, none});
    EXPECT_EQ(outcome.kind, SearchTextOutcome::Kind::Unavailable);
  }
}

// The caller's deadline and cancellation reach the per-segment tasks on the pool threads, and a
// cancelled query fails instead of falling back.
TEST(SearchLsmTextQuery, QueryLimitsReachSegmentTasksAndFailTheQuery) {
  QueryLimits limits;
  limits.cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // The scope ends with this block, so the session below can write and flush without the
    // cancelled limits in force.
    const QueryLimitsScope scope(limits);
    const std::vector<bool> seen =
        fan_out_ordered<bool>(40, [](size_t) { return installed_query_limits() != nullptr; });
    EXPECT_EQ(seen, std::vector<bool>(40, true));
    limits.cancel->store(true);
    // The tasks themselves never look at the limits, so the exception has to come from the
    // fan-out.
    EXPECT_THROW(fan_out_ordered<bool>(40, [](size_t) { return true; }), core::StorageError);
  }
  TextIndexSession fx;
  for (uint64_t n = 1; n <= 10; ++n) fx.put(n, "w1");
  fx.flush();
  const text::TextQuery query = text::tokenize_query("w1");
  const std::vector<core::NodeId> none;
  // Taken before the limits are installed and outside the try, so a Cancelled error caught below
  // can only come from text_search.
  const auto snapshot = fx.snapshot();
  const QueryLimitsScope scope(limits);
  try {
    text_search({*snapshot, fx.index, query, 10, {}, none});
    ADD_FAILURE() << "a cancelled query answered";
  } catch (const core::StorageError& e) {
    // Cancellation must be thrown: returned as Unavailable, it would start an exact scan for a
    // query the caller has given up.
    EXPECT_EQ(e.kind(), core::StorageError::Kind::Cancelled);
  }
}

// Every task runs once and its result lands at its index; when all fit in flight at once the
// calling thread runs the last one (the others may run on the pool or, not yet started when
// their turn comes, on the caller), and the first failure in index order is the one rethrown
// whichever thread ran it.
TEST(SearchLsmTextQuery, FanOutRunsTheLastTaskOnTheCallerAndKeepsIndexOrder) {
  const std::thread::id caller = std::this_thread::get_id();
  // Which thread picks up a task varies between runs, so the check is repeated to meet different
  // schedules.
  for (int round = 0; round < 20; ++round) {
    for (const size_t count : {size_t{1}, size_t{2}, kSegmentTasksInFlight, size_t{40}}) {
      std::vector<std::thread::id> ran_on(count);
      const std::vector<size_t> got = fan_out_ordered<size_t>(count, [&](size_t i) {
        // Each task writes only its own element, so the threads need no lock. The vector is read
        // after the fan-out has returned.
        ran_on[i] = std::this_thread::get_id();
        return i * 10;
      });
      ASSERT_EQ(got.size(), count) << count;
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(got[i], i * 10) << count << " task " << i;
      if (count <= kSegmentTasksInFlight) {
        EXPECT_EQ(ran_on.back(), caller) << count;
      }
    }
  }
  struct Case {
    size_t count;
    std::vector<size_t> failing;
    size_t rethrown;
  };
  // In {3, {0, 2}, 0} the caller runs task 2 and may fail first, yet task 0's error must win. In
  // {40, {39, 5}, 5} the lower index wins whatever order the failures are listed in.
  const Case cases[] = {{1, {0}, 0}, {3, {2}, 2}, {3, {1, 2}, 1}, {3, {0, 2}, 0}, {40, {39, 5}, 5}};
  for (const Case& c : cases) {
    try {
      fan_out_ordered<bool>(c.count, [&](size_t i) {
        if (std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end()) {
          throw core::StorageError::invariant("task " + std::to_string(i));
        }
        return true;
      });
      ADD_FAILURE() << c.count << ": no failure";
    } catch (const core::StorageError& e) {
      EXPECT_NE(e.text().find("task " + std::to_string(c.rethrown)), std::string::npos)
          << c.count << ": " << e.text();
    }
  }
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The variable is process-wide, so other threads see it too. The destructor unsets it and does
  // not bring back an earlier value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
};

TEST(SearchLsmTextQuery, ResultLimitBoundsSearchesWithoutK) {
  TextIndexSession fx;
  for (uint64_t n = 1; n <= 6; ++n) fx.put(n, "w1 w" + std::to_string(n));
  for (uint64_t n = 7; n <= 12; ++n) fx.put(n, "w2");
  fx.flush();
  // Node 3 now matches "w1" in both segments: seven indexed hits for six live documents. The
  // superseded one must not count against the limit of six.
  fx.put(3, "w1 w1");
  fx.flush();
  // At 320 bytes a hit, 1920 bytes allow six hits. The limit has to be in place before the
  // searches below.
  const ScopedEnv limit("ZELKRA_SEARCH_MAX_RESULT_BYTES", std::to_string(6 * 320));
  const std::vector<core::NodeId> none;
  const text::TextQuery six = text::tokenize_query("w1");
  const SearchTextOutcome exactly = text_search({*fx.snapshot(), fx.index, six, {}, {}, none});
  ASSERT_EQ(exactly.kind, SearchTextOutcome::Kind::Hits);
  expect_same_hits(exactly.hits, testing::rank_documents(fx.live, six, {}), "six hits");
  const text::TextQuery twelve = text::tokenize_query("w1 w2");
  try {
    text_search({*fx.snapshot(), fx.index, twelve, {}, {}, none});
    ADD_FAILURE() << "twelve hits passed a six-hit limit";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::SearchResultLimitExceeded);
    EXPECT_NE(std::string(e.what()).find("full-text search without a finite k requires"),
              std::string::npos)
        << e.what();
  }
  // k above cap + 1 (when the index holds that many documents) cannot be answered here.
  const SearchTextOutcome large = text_search({*fx.snapshot(), fx.index, six, 8, {}, none});
  EXPECT_EQ(large.kind, SearchTextOutcome::Kind::Unavailable);
  // Seven is cap + 1 and still accepted; only six documents match, so the result stays within the
  // limit.
  const SearchTextOutcome seven_k = text_search({*fx.snapshot(), fx.index, six, 7, {}, none});
  EXPECT_EQ(seven_k.kind, SearchTextOutcome::Kind::Hits);
}

TEST(SearchLsmTextQuery, DamagedOrMissingSegmentsAreUnavailable) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;  // none: the object is removed
  };
  const Case cases[] = {
      {"removed", nullptr},
      {"shorter than 28 bytes", [](std::string) { return std::string(20, 'x'); }},
      {"wrong magic",
       [](std::string b) {
         b[0] = 'X';
         return b;
       }},
      {"flipped footer byte",
       [](std::string b) {
         // Changes a single bit just ahead of the last 28 bytes, leaving the object's size and its
         // ending as they were.
         b[b.size() - 30] ^= 1;
         return b;
       }},
      {"zero footer length",
       [](std::string b) {
         // Clears the eight bytes from size - 12 to size - 5; the last four stay intact, so only
         // the length is wrong.
         for (size_t i = 0; i < 8; ++i) b[b.size() - 12 + i] = 0;
         return b;
       }},
  };
  for (const Case& c : cases) {
    TextIndexSession fx;
    for (uint64_t n = 1; n <= 20; ++n) fx.put(n, "w1 w2");
    fx.flush();
    fx.put(21, "w1");
    fx.flush();
    const catalog::SearchLsmState& state = fx.manifest().search_lsm.at(0);
    // Only one segment is damaged. The others stay readable, but answering from them alone would
    // miss documents and skew the statistics, so the whole query has to give up.
    const core::Uuid victim = state.segments.back().sst_id;
    for (const catalog::SstDescriptor& d : fx.manifest().ssts) {
      if (d.id != victim) continue;
      // The state names a segment by id only; the manifest's descriptor supplies the path, which
      // is joined to the index store's prefix to form the object key.
      const ObjectPath key = MakeHandle(fx.store, "fts").paths.join({d.path});
      if (!c.damage) {
        fx.store->remove(key);
      } else {
        fx.store->put(key, c.damage(fx.store->get(key).bytes));
      }
    }
    FullTextRoad road = FullTextRoad::NoIndex;
    EXPECT_FALSE(legacy_full_text_search(*fx.snapshot(), 10, fx.index, fx.label,
                                         text::tokenize_query("w1"), road))
        << c.name;
    // The empty result alone does not say why there is no answer; the road shows that the
    // Search-LSM index was found but could not be used.
    EXPECT_EQ(road, FullTextRoad::SearchLsmUnavailable) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::search_lsm_read
