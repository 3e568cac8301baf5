// The full-text search of a snapshot over namespaces made by the real writer and flush: its
// memtable exclusions, the legacy objects behind the barrier (a text v3 segment read on demand
// with membership probes, a version 2 body in memory) and the decisions that send the caller to
// the exact scan.
#include "zelkra/storage/search/read/full_text_search.h"

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <random>

#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/text/table/legacy_body.h"
#include "zelkra/storage/search/text/table/text_v3_test_corpus.h"
#include "zelkra/storage/testing/text_index_session.h"

namespace zelkra::storage {
namespace {

using testing::TextIndexSession;

// Compares ids exactly and scores with a tolerance that is relative above 1 and absolute below it:
// a score of 20 may differ by 2e-11, a score of 0.5 by 1e-12. The size check returns from this
// helper at once, so the loop never indexes past the end of want.
void expect_same_ranking(const std::vector<text::ScoredHit>& got,
                         const std::vector<text::ScoredHit>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << what << " rank " << i;
    EXPECT_NEAR(got[i].score, want[i].score, 1e-12 * std::max(1.0, std::abs(want[i].score)))
        << what << " rank " << i;
  }
}

// Random texts over a small Zipf-like vocabulary; "w1" prefixes a dozen words.
std::string random_text(std::mt19937_64& rng) {
  // The engine's output is fixed by the standard and is reduced with % instead of a library
  // distribution, so a seed gives the same texts on every platform.
  static const char* const extra[] = {"fox", "red", "blue", "東京", "quick"};
  std::string text;
  // Between 1 and 12 words, so no text is empty.
  const size_t length = 1 + rng() % 12;
  for (size_t i = 0; i < length; ++i) {
    if (!text.empty()) text += ' ';
    const uint64_t r = rng() % 100;
    if (r < 8) {
      text += extra[rng() % 5];
    } else {
      // Squares modulo 37 take only 19 different values. For r = 10 this is 100 % 37 = 26, so
      // "w26", while "w2" never comes out.
      text += "w" + std::to_string((r * r) % 37);
    }
  }
  return text;
}

// Covers single and several terms, phrases, prefixes and mixtures of them. The word "nothing"
// occurs in no generated text, so that query must give an empty answer, not a refusal.
const char* const kLegacyQueries[] = {"w1",      "w4 w9",          "\"w0 w1\"", "w1*",
                                      "fox w3*", "\"red fox\" w2", "nothing",   "東京 w16"};

enum class LegacyKind { V3, V2 };

// Adds the legacy table of the index over the session's live documents (as a build before the
// Search-LSM existed made them), and declares the index; no Search-LSM state is made. A `stale`
// table records an LSN older than the node tables of its label.
void add_legacy_table(TextIndexSession& fx, LegacyKind kind, bool stale = false) {
  std::vector<text_v3::testing_corpus::Document> corpus;
  uint64_t total = 0;
  for (const auto& [id, body] : fx.live) {
    corpus.push_back({id, text::tokenize(body)});
    total += corpus.back().tokens.size();
  }
  std::string object;
  if (kind == LegacyKind::V3) {
    object = text_v3::testing_corpus::build_bytes(corpus, 1 << 20);
  } else {
    // node_ids and doc_lengths grow in step, so that index i of both belongs to the document with
    // ordinal i in the postings.
    text_v3::TextIndexBody body;
    body.doc_count = static_cast<uint32_t>(corpus.size());
    body.total_len = total;
    for (const auto& d : corpus) {
      body.node_ids.push_back(d.id);
      body.doc_lengths.push_back(static_cast<uint32_t>(d.tokens.size()));
    }
    for (auto& [term, list] : text_v3::testing_corpus::inverted_index(corpus)) {
      for (text_v3::Posting& p : list) {
        body.postings[term].push_back({p.ordinal, p.term_frequency, p.positions});
      }
    }
    object = text_v3::encode_text_index_body(body);
  }
  const auto terms = text_v3::testing_corpus::inverted_index(corpus).size();
  catalog::SstDescriptor d;
  d.id = core::Uuid::new_v7();
  d.kind = catalog::SstKind::TextIndex;
  d.scope = fx.index;
  d.path = "sst/level0/" + d.id.to_string() + (kind == LegacyKind::V3 ? ".ft3" : ".ft2");
  d.size_bytes = object.size();
  d.row_count = corpus.size();
  // Taking the ends of the corpus as the key range needs at least one live document and ids in
  // ascending order.
  d.min_key = corpus.front().id.bytes;
  d.max_key = corpus.back().id.bytes;
  d.min_lsn = 1;
  for (const catalog::SstDescriptor& s : fx.manifest().ssts)
    d.max_lsn = std::max(d.max_lsn, s.max_lsn);
  // Lowers the upper bound to min_lsn, so the range becomes 1 to 1 and is still well formed.
  if (stale) d.max_lsn = 1;
  d.kind_specific.variant = catalog::TextIndexStats{corpus.size(), terms, total};
  // The object is stored before the manifest that names it is published, so no published manifest
  // points to a missing object.
  fx.store->put(MakeHandle(fx.store, "fts").paths.join({d.path}), object);
  fx.session->publish_manifest_change([&](catalog::Manifest& next) {
    // The declaration and the table go into one manifest change. Without the declaration a search
    // would stop at NoIndex and never reach the table.
    next.text_indexes.push_back({fx.index, fx.label, {fx.property}});
    next.ssts.push_back(d);
  });
}

// Ids 100.. are written and flushed; the legacy table holds them.
void write_legacy_namespace(TextIndexSession& fx, LegacyKind kind, uint32_t seed, size_t nodes,
                            bool stale = false) {
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < nodes; ++i) fx.put(100 + i, random_text(rng));
  // Must come before the table is added, which takes its max_lsn from the flushed tables.
  // Unflushed, these nodes would also make each search end at UnflushedNode.
  fx.flush();
  add_legacy_table(fx, kind, stale);
}

// Uses the overload that reports the road, so a test can tell which step refused as well as that
// there was no answer.
std::optional<std::vector<text::ScoredHit>> search(const TextIndexSession& fx,
                                                   std::optional<uint64_t> k,
                                                   const std::string& query, FullTextRoad& road,
                                                   const std::string& label = "Doc") {
  return legacy_full_text_search(*fx.snapshot(), k, fx.index, label, text::tokenize_query(query),
                                 road);
}

TEST(LegacyFullTextSearch, LegacyObjectsRankLikeTheLiveDocuments) {
  // Two object kinds, eight queries and four values of k make 64 searches, each compared with a
  // ranking computed directly from the live documents.
  for (const LegacyKind kind : {LegacyKind::V3, LegacyKind::V2}) {
    TextIndexSession fx(false);
    write_legacy_namespace(fx, kind, 7, 300);
    for (const char* q : kLegacyQueries) {
      for (const std::optional<uint64_t> k :
           {std::optional<uint64_t>(1), std::optional<uint64_t>(10), std::optional<uint64_t>(100),
            std::optional<uint64_t>()}) {
        const std::string what = std::string(kind == LegacyKind::V3 ? "v3 " : "v2 ") + q +
                                 " k=" + (k ? std::to_string(*k) : "all");
        // Starts at a value other than the expected one, so the check below passes only if the
        // search set it.
        FullTextRoad road = FullTextRoad::NoIndex;
        const auto got = search(fx, k, q, road);
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(road, FullTextRoad::Legacy) << what;
        expect_same_ranking(*got, testing::rank_documents(fx.live, text::tokenize_query(q), k),
                            what);
      }
    }
  }
}

TEST(LegacyFullTextSearch, MemtableWritesExcludeOrRefuse) {
  struct Case {
    const char* name;
    // Runs after the namespace was flushed, so what it writes is still unflushed when the search
    // runs.
    std::function<void(TextIndexSession&)> unflushed;
    FullTextRoad road;
  };
  const Case cases[] = {
      {"nothing unflushed", [](TextIndexSession&) {}, FullTextRoad::Legacy},
      {"only an edge",
       [](TextIndexSession& fx) { fx.session->upsert_edge("LINKS", fx.id(100), fx.id(101), {}); },
       FullTextRoad::Legacy},
      {"a live node of the label, even one that matches nothing",
       [](TextIndexSession& fx) { fx.put(5000, "zzz"); }, FullTextRoad::UnflushedNode},
      {"a deleted node the object holds", [](TextIndexSession& fx) { fx.remove(150); },
       FullTextRoad::LegacyRefused},
      {"a node of the object that left the label",
       [](TextIndexSession& fx) { fx.put(120, "w1 w1", "Other"); }, FullTextRoad::LegacyRefused},
      {"deleted nodes outside the object's id range",
       [](TextIndexSession& fx) {
         // The object holds ids 100 to 299. These two lie on either side, so they are excluded but
         // not held, and the object may still answer.
         fx.remove(1);
         fx.remove(9000);
       },
       FullTextRoad::Legacy},
      {"a node of another label only", [](TextIndexSession& fx) { fx.put(7000, "w1", "Other"); },
       FullTextRoad::Legacy},
  };
  for (const LegacyKind kind : {LegacyKind::V3, LegacyKind::V2}) {
    for (const Case& c : cases) {
      TextIndexSession fx(false);
      write_legacy_namespace(fx, kind, 11, 200);
      c.unflushed(fx);
      // Commits without flushing, which leaves the writes where the memtable walk finds them.
      fx.commit();
      FullTextRoad road = FullTextRoad::NoIndex;
      const auto got = search(fx, 10, "w1 w2", road);
      EXPECT_EQ(road, c.road) << c.name;
      // An answer must come with the Legacy road and with no other, for both object kinds.
      EXPECT_EQ(got.has_value(), c.road == FullTextRoad::Legacy) << c.name;
      if (got) {
        expect_same_ranking(
            *got, testing::rank_documents(fx.live, text::tokenize_query("w1 w2"), 10), c.name);
      }
    }
  }
}

TEST(LegacyFullTextSearch, IndexLookupAndTrivialAnswers) {
  TextIndexSession fx(false);
  write_legacy_namespace(fx, LegacyKind::V3, 3, 50);
  FullTextRoad road = FullTextRoad::Legacy;
  // The name exists but is declared for another label; the next call has the right label and an
  // unknown name.
  EXPECT_FALSE(search(fx, 10, "w1", road, "Other"));
  EXPECT_EQ(road, FullTextRoad::NoIndex);
  EXPECT_FALSE(
      legacy_full_text_search(*fx.snapshot(), 10, "nope", "Doc", text::tokenize_query("w1"), road));
  EXPECT_EQ(road, FullTextRoad::NoIndex);
  // An answer with no hits is an answer; so is k = 0.
  for (const auto& [k, query] :
       {std::pair<std::optional<uint64_t>, const char*>{10, "absent"}, {0, "w1"}}) {
    const auto got = search(fx, k, query, road);
    ASSERT_TRUE(got) << query;
    EXPECT_TRUE(got->empty()) << query;
    EXPECT_EQ(road, FullTextRoad::Legacy);
  }
}

TEST(LegacyFullTextSearch, AStaleLegacyTableHasNoBarrier) {
  TextIndexSession fx(false);
  write_legacy_namespace(fx, LegacyKind::V3, 5, 50, true);
  FullTextRoad road = FullTextRoad::Legacy;
  EXPECT_FALSE(search(fx, 10, "w1", road));
  // NoBarrier, not LegacyRefused, shows that the table was turned down before its object was
  // opened.
  EXPECT_EQ(road, FullTextRoad::NoBarrier);
}

// A text v3 object in memory that records the size of every batched read.
class RecordingSource : public RangeSource {
 public:
  explicit RecordingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // The end is exclusive: a read from 10 to 14 returns four bytes. Single reads are not recorded;
  // only read_ranges adds to batches.
  Bytes read_range(uint64_t start, uint64_t end) override {
    return arrow::Buffer::FromString(bytes_.substr(start, end - start));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    batches.push_back(ranges.size());
    std::vector<Bytes> out;
    for (const ByteRange& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }
  // One entry per read_ranges call, holding its number of ranges, so size() is the number of
  // passes a probe made.
  std::vector<size_t> batches;

 private:
  std::string bytes_;
};

TEST(TextV3MembershipProbe, BinarySearchesStepTogetherOverDocumentTableSlices) {
  const auto corpus = text_v3::testing_corpus::random_corpus(4, 1000, 30, 3);
  ASSERT_EQ(corpus.size(), 1000u);
  const std::string bytes = text_v3::testing_corpus::build_bytes(corpus, 1 << 20);
  auto source = std::make_shared<RecordingSource>(bytes);
  const text_v3::TextV3Reader reader = text_v3::TextV3Reader::open(source, bytes.size());
  const auto probe = [&](std::vector<core::NodeId> ids) {
    // Cleared for each probe, so the counts checked afterwards belong to that probe alone.
    source->batches.clear();
    return reader.probe_membership(ids);
  };
  // Steps through 28 documents, from the first (0) to the last (27 * 37 = 999), so both ends of
  // the table are searched.
  for (size_t i = 0; i < corpus.size(); i += 37) {
    EXPECT_TRUE(probe({corpus[i].id})) << i;
    // Ten halvings are enough for 1000 documents, since 2^10 = 1024. An absent id is allowed one
    // pass more below.
    EXPECT_LE(source->batches.size(), 10u) << i;
  }
  // Ids between documents are searched to the end; ids outside [min, max] are not probed.
  core::NodeId between = corpus[500].id;
  // Changes the lowest bit to get an id next to a real one. Should that be a document as well, a
  // bit of the byte before it is changed too.
  between.bytes[15] ^= 1;
  if (std::binary_search(corpus.begin(), corpus.end(),
                         text_v3::testing_corpus::Document{between, {}},
                         [](const auto& a, const auto& b) { return a.id < b.id; })) {
    between.bytes[14] ^= 1;
  }
  EXPECT_FALSE(probe({between}));
  EXPECT_LE(source->batches.size(), 11u);
  const core::NodeId below;  // all zero; the corpus ids begin with the seed
  core::NodeId above;
  above.bytes.fill(0xff);
  EXPECT_FALSE(probe({below, above}));
  // Both ids are turned down by the range check, without a single batched read.
  EXPECT_TRUE(source->batches.empty());
  EXPECT_FALSE(probe({}));
  // Two candidates share the first midpoint: one slice is read for both in that pass.
  EXPECT_TRUE(probe({between, corpus[900].id, between}));
  ASSERT_FALSE(source->batches.empty());
  EXPECT_EQ(source->batches[0], 1u);
}

}  // namespace
}  // namespace zelkra::storage
