#include "zelkra/storage/search/vector/base/base_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <limits>
#include <numeric>
#include <random>
#include <set>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/score_order.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/vector/base/segment_test_data.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::vector_v5 {
namespace {

using catalog::VectorMetric;
using core::StorageError;
using core::Value;
using testing_paged::CountingRangeSource;
using testing_paged::StringRangeSource;
using testing_v5::build_rows;
using testing_v5::built_bytes;
using testing_v5::exact_knn;
using testing_v5::open_bytes;
using testing_v5::rows_of;
using testing_v5::test_descriptor;
using testing_v5::test_vectors;
using testing_v5::TestRow;

std::string build_object(const std::vector<TestRow>& rows, uint32_t dim, VectorMetric metric,
                         VectorV5BuildOptions options = {}) {
  TestTempDir dir;
  auto built =
      build_rows(rows, {dir.path(), 268'435'456, 16384}, test_descriptor(dim, metric), options);
  return built_bytes(*built);
}

VectorV5SearchResult run(std::shared_ptr<const VectorV5Segment> segment, std::span<const float> q,
                         size_t k, size_t initial, size_t maximum, size_t multiplier,
                         std::span<const NativeFilterTerm> terms = {},
                         SearchWorkspacePool* pool = nullptr) {
  return search(VectorV5Query{std::move(segment), q, terms, k, initial, maximum, multiplier, pool});
}

// Opens an object through a read counter.
struct CountedSegment {
  std::shared_ptr<StringRangeSource> bytes;
  std::shared_ptr<CountingRangeSource> counter;
  std::shared_ptr<const VectorV5Segment> segment;
};
CountedSegment open_counted(std::string object) {
  CountedSegment s;
  const uint64_t length = object.size();
  s.bytes = std::make_shared<StringRangeSource>(std::move(object));
  s.counter = std::make_shared<CountingRangeSource>(*s.bytes);
  s.segment = std::make_shared<const VectorV5Segment>(open_segment(s.counter, length));
  return s;
}

// The best pages by centroid key are the prefix of a full sort by the total order of the keys
// (larger first, ties by page), for every count, on keys with many ties, both zeros, infinities
// and NaNs of either sign; from trial 20 on every key is a widened float (as a leaf's score is),
// which takes the integer ranking.
TEST(VectorV5BaseQuery, BestPagesArePrefixOfTheFullRanking) {
  std::mt19937 rng(8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN whose payload a float does not hold.
  const double narrow_nan = std::bit_cast<double>(uint64_t{0xFFF8000000000001});
  const double values[] = {0.5,  -0.5, 0.0,  -0.0, 1e-300,     -1e-300, inf,
                           -inf, nan,  -nan, 0.25, narrow_nan, 1e-40};
  for (const size_t n : {0, 1, 2, 5, 40, 333}) {
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<uint32_t> pages(n);
      std::iota(pages.begin(), pages.end(), 0u);
      std::shuffle(pages.begin(), pages.end(), rng);
      std::vector<double> keys(n);
      std::uniform_int_distribution<size_t> pick(0, std::size(values) - 1);
      std::normal_distribution<double> normal;
      for (double& key : keys) key = trial % 2 == 0 ? values[pick(rng)] : normal(rng);
      if (trial >= 20) {
        for (double& key : keys) key = static_cast<float>(key);
      }
      std::vector<size_t> order(n);
      std::iota(order.begin(), order.end(), size_t{0});
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const auto c = std::strong_order(keys[a], keys[b]);
        if (c != 0) return c > 0;
        return pages[a] < pages[b];
      });
      for (size_t count = 0; count <= n + 1; count += (count < 8 ? 1 : 37)) {
        std::vector<uint32_t> want;
        for (size_t i = 0; i < std::min(count, n); ++i) want.push_back(pages[order[i]]);
        EXPECT_EQ(best_pages(pages, keys, count), want) << "n " << n << " count " << count;
      }
    }
  }
}

// Every page visited and every row reranked: the navigated query is exact search.
TEST(VectorV5BaseQuery, EveryPageWithFullRerankEqualsBruteForce) {
  const size_t n = 2500, dim = 24, k = 10;
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    for (size_t clusters : {0, 12}) {
      const std::vector<TestRow> rows = rows_of(test_vectors(n, dim, 31 + clusters, clusters));
      const auto segment = open_bytes(build_object(rows, dim, metric, {128, 4, 3}));
      const size_t pages = segment->footer.pages.size();
      ASSERT_GT(pages, 10u);
      const auto queries = test_vectors(12, dim, 99 + clusters, clusters);
      for (const auto& q : queries) {
        const VectorV5SearchResult r = run(segment, q, k, pages, pages, n);
        EXPECT_EQ(r.pages_visited, pages);
        EXPECT_EQ(r.eligible_rows, n);
        EXPECT_EQ(r.hits, exact_knn(rows, q, k, static_cast<uint8_t>(metric)))
            << "metric " << static_cast<int>(metric) << " clusters " << clusters;
      }
    }
  }
}

// With every page visited but a bounded rerank, the hits are the exact k nearest among the
// `rerank` rows whose quantised codes score best (ties by NodeId): duplicated rows make ties in
// the navigation scores, and small multipliers make the kept candidates turn over many times.
TEST(VectorV5BaseQuery, BoundedRerankKeepsTheBestNavigationScores) {
  const size_t n = 1500, duplicates = 300, dim = 16, k = 10;
  std::vector<std::vector<float>> vectors = test_vectors(n, dim, 61, 8);
  for (size_t i = 0; i < duplicates; ++i) vectors.push_back(vectors[i * 3]);
  const std::vector<TestRow> rows = rows_of(vectors);
  const auto queries = test_vectors(6, dim, 62, 8);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    const auto segment = open_bytes(build_object(rows, dim, metric, {128, 4, 3}));
    const size_t pages = segment->footer.pages.size();
    const auto code = static_cast<uint8_t>(metric);
    for (const auto& q : queries) {
      // Every row's navigation ranking key, as its own quantised codes give it.
      std::vector<std::pair<int32_t, size_t>> ranked;
      for (size_t i = 0; i < rows.size(); ++i) {
        const core::VecI8 q8 = core::quantize_i8(rows[i].vector);
        const float score =
            ann::int8_similarity(static_cast<ann::Metric>(code), q, q8.codes, q8.scale);
        ranked.emplace_back(ann::total_order_bits(code == 2 ? -score : score), i);
      }
      std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return rows[a.second].id < rows[b.second].id;
      });
      for (const size_t multiplier : {1, 2, 7}) {
        std::vector<TestRow> kept;
        for (size_t i = 0; i < k * multiplier; ++i) kept.push_back(rows[ranked[i].second]);
        const VectorV5SearchResult r = run(segment, q, k, pages, pages, multiplier);
        EXPECT_EQ(r.hits, exact_knn(kept, q, k, code))
            << "metric " << int{code} << " multiplier " << multiplier;
      }
    }
  }
}

// Rows passed over by their integer score bounds change nothing: the answers, eligible row
// counts and visited pages equal those of scoring every row, on clustered and uniform rows of
// widths off the integer kernels' widths, every metric, with and without filter terms, at every
// SIMD level the CPU runs (the bounds' integer kernels and the f32 kernels are both chosen by
// it).
TEST(VectorV5BaseQuery, PassingRowsOverByScoreBoundsKeepsTheAnswers) {
  const size_t n = 5000, k = 10;
  std::vector<ann::SimdLevel> levels;
  for (const auto level : {ann::SimdLevel::Scalar, ann::SimdLevel::Avx2, ann::SimdLevel::Avx512}) {
    if (level <= ann::cpu_simd_level()) levels.push_back(level);
  }
  for (const size_t dim : {size_t{13}, size_t{64}}) {
    for (const size_t clusters : {size_t{0}, size_t{40}}) {
      std::vector<std::vector<float>> vectors = test_vectors(n + 8, dim, 21 + dim, clusters);
      const std::vector<std::vector<float>> queries(vectors.begin() + n, vectors.end());
      vectors.resize(n);
      std::vector<TestRow> rows = rows_of(vectors);
      for (size_t i = 0; i < n; ++i) rows[i].filters["flag"] = Value::boolean(i % 3 == 0);
      const std::vector<NativeFilterTerm> flagged{{"flag", {Value::boolean(true)}}};
      for (VectorMetric metric :
           {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
        const auto segment = open_bytes(build_object(rows, dim, metric, {200, 4, 3}));
        const size_t pages = segment->footer.pages.size();
        for (const auto& q : queries) {
          for (const bool filtered : {false, true}) {
            const std::span<const NativeFilterTerm> terms =
                filtered ? std::span<const NativeFilterTerm>(flagged)
                         : std::span<const NativeFilterTerm>();
            for (const size_t multiplier : {size_t{1}, size_t{8}}) {
              VectorV5Query every{segment, q, terms, k, pages / 2, pages, multiplier};
              every.score_every_row = true;
              const VectorV5SearchResult want = search(every);
              for (const ann::SimdLevel level : levels) {
                const ann::SimdLevel previous = ann::limit_simd_level(level);
                VectorV5Query bounded = every;
                bounded.score_every_row = false;
                const VectorV5SearchResult got = search(bounded);
                ann::limit_simd_level(previous);
                const std::string where =
                    "dim " + std::to_string(dim) + " clusters " + std::to_string(clusters) +
                    " metric " + std::to_string(int(metric)) + " filtered " +
                    std::to_string(filtered) + " multiplier " + std::to_string(multiplier) +
                    " level " + std::to_string(int(level));
                ASSERT_EQ(got.hits, want.hits) << where;
                EXPECT_EQ(got.eligible_rows, want.eligible_rows) << where;
                EXPECT_EQ(got.pages_visited, want.pages_visited) << where;
              }
            }
          }
        }
      }
    }
  }
}

double recall_at_k(const std::shared_ptr<const VectorV5Segment>& segment,
                   const std::vector<TestRow>& rows, const std::vector<std::vector<float>>& queries,
                   uint8_t metric, size_t k, size_t pages, size_t multiplier) {
  size_t found = 0;
  for (const auto& q : queries) {
    std::set<core::NodeId> truth;
    for (const auto& h : exact_knn(rows, q, k, metric)) truth.insert(h.node);
    for (const auto& h : run(segment, q, k, pages, pages * 8, multiplier).hits)
      found += truth.count(h.node);
  }
  return static_cast<double>(found) / static_cast<double>(queries.size() * k);
}

// Recall@10 on clustered data at the default build options, with 8 initial pages (the Search-LSM's
// setting for a beam of 512) and rerank multiplier 8.
TEST(VectorV5BaseQuery, RecallOnClusteredVectorsAtDefaultSettings) {
  const size_t n = 12000, dim = 32, k = 10;
  // Queries are drawn around the same centres as the rows.
  std::vector<std::vector<float>> vectors = test_vectors(n + 40, dim, 5, 60);
  const std::vector<std::vector<float>> queries(vectors.begin() + n, vectors.end());
  vectors.resize(n);
  const std::vector<TestRow> rows = rows_of(vectors);
  for (VectorMetric metric : {VectorMetric::Euclidean, VectorMetric::Cosine}) {
    const auto segment = open_bytes(build_object(rows, dim, metric));
    const double recall =
        recall_at_k(segment, rows, queries, static_cast<uint8_t>(metric), k, 8, 8);
    EXPECT_GE(recall, 0.95) << "metric " << static_cast<int>(metric);
  }
}

TEST(VectorV5BaseQuery, FilterTermsWidenThePagesUntilKRowsAreEligible) {
  const size_t n = 6000, dim = 8, k = 10;
  std::vector<TestRow> rows = rows_of(test_vectors(n, dim, 77));
  for (size_t i = 0; i < n; ++i) {
    rows[i].filters["kind"] = Value::str(i % 450 == 0 ? "rare" : "common");
    rows[i].filters["flag"] = Value::boolean(i % 2 == 0);
  }
  const auto opened = open_counted(build_object(rows, dim, VectorMetric::Euclidean, {100, 8, 3}));
  const auto& segment = opened.segment;
  const size_t pages = segment->footer.pages.size();
  ASSERT_GE(pages, 60u);
  const auto queries = test_vectors(6, dim, 78);
  const std::vector<NativeFilterTerm> rare{{"kind", {Value::str("rare")}}};
  const std::vector<NativeFilterTerm> none{{"kind", {Value::str("absent")}}};
  const std::vector<NativeFilterTerm> unknown{{"colour", {Value::str("red")}},
                                              {"kind", {Value::i64(1)}}};
  for (const auto& q : queries) {
    // Rare rows: passes end at 3, 6, 12, 24, 48, then the maximum, until k rows were eligible.
    uint64_t reads_before = opened.counter->batched_reads;
    const VectorV5SearchResult r = run(segment, q, k, 3, 50, 4, rare);
    EXPECT_EQ(r.terms_applied, 1u);
    const std::set<size_t> ends{3, 6, 12, 24, 48, 50};
    EXPECT_TRUE(ends.contains(r.pages_visited)) << r.pages_visited;
    EXPECT_TRUE(r.eligible_rows >= k || r.pages_visited == 50);
    if (r.pages_visited > 3) {
      const size_t previous = r.pages_visited == 50 ? 48 : r.pages_visited / 2;
      EXPECT_LT(run(segment, q, k, 3, previous, 4, rare).eligible_rows, k);
    }
    for (const auto& h : r.hits) {
      uint64_t i = 0;
      for (int b = 8; b < 16; ++b) i = (i << 8) | h.node.bytes[b];
      EXPECT_EQ(i % 450, 0u);
    }
    EXPECT_GE(opened.counter->batched_reads - reads_before, 1u);

    // A term that matches nothing visits the maximum and finds nothing.
    const VectorV5SearchResult empty = run(segment, q, k, 3, 50, 4, none);
    EXPECT_EQ(empty.pages_visited, 50u);
    EXPECT_TRUE(empty.hits.empty());
    // Terms the segment cannot apply are left out: exactly the initial pages, as without terms.
    const VectorV5SearchResult plain = run(segment, q, k, 3, 50, 4);
    const VectorV5SearchResult skipped = run(segment, q, k, 3, 50, 4, unknown);
    EXPECT_EQ(skipped.terms_applied, 0u);
    EXPECT_EQ(plain.pages_visited, 3u);
    EXPECT_EQ(skipped.pages_visited, 3u);
    EXPECT_EQ(skipped.hits, plain.hits);
  }
  // With every page visited, a filtered query equals brute force over the matching rows.
  std::vector<TestRow> matching;
  for (const TestRow& r : rows) {
    if (*r.filters.at("flag").get_if<bool>()) matching.push_back(r);
  }
  const std::vector<NativeFilterTerm> flag{{"flag", {Value::boolean(true)}},
                                           {"kind", {Value::str("common"), Value::str("rare")}}};
  for (const auto& q : queries) {
    const VectorV5SearchResult r = run(segment, q, k, pages, pages, n, flag);
    EXPECT_EQ(r.terms_applied, 2u);
    EXPECT_EQ(r.eligible_rows, matching.size());
    EXPECT_EQ(r.hits, exact_knn(matching, q, k, 2));
  }
}

TEST(VectorV5BaseQuery, ArgumentChecksAndEmptyQueries) {
  const std::vector<TestRow> rows = rows_of(test_vectors(300, 4, 2));
  const auto opened = open_counted(build_object(rows, 4, VectorMetric::Dot, {50, 4, 3}));
  const uint64_t reads = opened.counter->reads();
  const std::vector<float> q{0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_TRUE(run(opened.segment, q, 0, 4, 4, 8).hits.empty());
  EXPECT_EQ(opened.counter->reads(), reads);
  EXPECT_THROW_MESSAGE(run(opened.segment, std::vector<float>{1, 2, 3}, 10, 4, 4, 8), StorageError,
                       "invariant violation: vector v5 query dimension 3 != index dimension 4");
  EXPECT_THROW_MESSAGE(
      run(opened.segment, std::vector<float>{1, std::numeric_limits<float>::quiet_NaN(), 3, 4}, 10,
          4, 4, 8),
      StorageError, "invariant violation: vector v5 query contains a non-finite component");
  // Multiplier 1: the hits are the navigation candidates reordered by exact value.
  const VectorV5SearchResult r = run(opened.segment, q, 5, 2, 2, 1);
  EXPECT_EQ(r.hits.size(), 5u);
  EXPECT_TRUE(std::is_sorted(r.hits.begin(), r.hits.end(),
                             [](const auto& a, const auto& b) { return a.score > b.score; }));
}

TEST(VectorV5BaseQuery, DamagedBlocksFailWithTheirChecksumText) {
  const std::vector<TestRow> rows = rows_of(test_vectors(800, 8, 4));
  const std::string good = build_object(rows, 8, VectorMetric::Euclidean, {100, 8, 3});
  const Footer footer = open_bytes(good)->footer;
  const std::vector<float> q(8, 0.25f);
  const size_t pages = footer.pages.size();
  struct Case {
    const char* name;
    uint64_t at;
    std::string message;
  };
  const Case cases[] = {
      {"navigation", footer.pages[3].nav.offset + footer.pages[3].nav.length / 2,
       "vector v5 navigation page checksum mismatch"},
      {"exact", footer.pages[5].exact.offset + 3, "vector v5 exact page checksum mismatch"},
  };
  for (const Case& c : cases) {
    std::string damaged = good;
    damaged[c.at] ^= 0x20;
    const auto segment = open_bytes(damaged);  // page damage does not stop the open
    EXPECT_THROW_MESSAGE(run(segment, q, 10, pages, pages, 800), StorageError,
                         "invariant violation: " + c.message)
        << c.name;
  }
}

TEST(VectorV5BaseQuery, WorkspaceComesFromThePoolAndShrinksTheNavigationBatch) {
  const std::vector<TestRow> rows = rows_of(test_vectors(4000, 16, 8));
  const auto opened = open_counted(build_object(rows, 16, VectorMetric::Euclidean, {100, 8, 3}));
  const VectorV5Segment& segment = *opened.segment;
  const std::vector<float> q(16, 0.1f);
  const uint64_t one = query_workspace_bytes(segment, {}, 80, 10, 1);
  const uint64_t sixteen = query_workspace_bytes(segment, {}, 80, 10, 16);
  ASSERT_GT(sixteen, one + 4096);
  // A pool that fits a batch of one page but not of sixteen: every read carries one block.
  SearchWorkspacePool small((one + 4095) / 4096 * 4096);
  uint64_t before = opened.counter->batched_reads;
  const VectorV5SearchResult r = run(opened.segment, q, 10, 6, 6, 8, {}, &small);
  EXPECT_EQ(r.hits.size(), 10u);
  EXPECT_EQ(opened.counter->batched_reads - before, 6u);
  EXPECT_EQ(small.counters().bytes_in_use, 0u);
  EXPECT_GT(small.counters().peak_bytes_in_use, 0u);
  // A large pool reads the six pages in one batch.
  SearchWorkspacePool large(1 << 26);
  before = opened.counter->batched_reads;
  EXPECT_EQ(run(opened.segment, q, 10, 6, 6, 8, {}, &large).hits, r.hits);
  EXPECT_EQ(opened.counter->batched_reads - before, 1u);
  // Too small even for one page: the pool refuses before any read.
  SearchWorkspacePool tiny(4096);
  const uint64_t reads = opened.counter->reads();
  try {
    run(opened.segment, q, 10, 6, 6, 8, {}, &tiny);
    ADD_FAILURE() << "no refusal";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::QueryWorkspaceExceeded);
  }
  EXPECT_EQ(opened.counter->reads(), reads);
}

// The workspace a query reserves is the same from the page figures kept at open as worked out
// from the pages, at every batch, with and without filter terms, and for a segment without them.
TEST(VectorV5BaseQuery, KeptPageFiguresGiveTheSameWorkspace) {
  for (const size_t n : {40, 4000}) {
    const std::vector<TestRow> rows = rows_of(test_vectors(n, 16, 8));
    const auto opened = open_counted(build_object(rows, 16, VectorMetric::Cosine, {100, 8, 3}));
    ASSERT_TRUE(opened.segment->page_workspace.known);
    VectorV5Segment unkept = *opened.segment;
    unkept.page_workspace = {};
    const NativeFilterTerm term{"tag", {Value(std::string("abc")), Value(true)}};
    for (const std::vector<NativeFilterTerm>& terms :
         {std::vector<NativeFilterTerm>{}, std::vector<NativeFilterTerm>{term}}) {
      for (size_t batch = 1; batch <= kPageWorkspaceBatches + 2; ++batch) {
        EXPECT_EQ(query_workspace_bytes(*opened.segment, terms, 80, 10, batch),
                  query_workspace_bytes(unkept, terms, 80, 10, batch))
            << n << " rows, batch " << batch;
      }
    }
  }
}

// Reads go through the byte-range cache: a repeated query is served without store requests,
// and the bytes each query reads are counted.
TEST(VectorV5BaseQuery, ReadsGoThroughTheRangeCache) {
  const std::vector<TestRow> rows = rows_of(test_vectors(3000, 16, 12));
  const std::string object = build_object(rows, 16, VectorMetric::Cosine, {200, 8, 3});
  auto store = std::make_shared<InMemoryObjectStore>();
  const ObjectPath path = ObjectPath::from_text("ns/search/vector/base.vg");
  store->put(path, object);
  RangeCacheConfig config;
  config.namespace_ = "vector-v5-test";
  config.ram_budget_bytes = 16 << 20;
  config.max_entry_bytes = 1 << 20;
  config.page_bytes = 4096;
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(path),
                                                         ImmutableRangeCache::build(config));
  const auto segment = std::make_shared<const VectorV5Segment>(open_segment(source, object.size()));
  const std::vector<float> q = test_vectors(1, 16, 13)[0];
  const uint64_t bytes_before = source->counters().bytes_returned;
  const VectorV5SearchResult first = run(segment, q, 10, 4, 32, 8);
  const uint64_t query_bytes = source->counters().bytes_returned - bytes_before;
  EXPECT_GT(query_bytes, 0u);
  EXPECT_LT(query_bytes, object.size());
  const uint64_t requests = source->counters().store_requests;
  const VectorV5SearchResult second = run(segment, q, 10, 4, 32, 8);
  EXPECT_EQ(second.hits, first.hits);
  EXPECT_EQ(source->counters().store_requests, requests);
  EXPECT_EQ(source->counters().bytes_returned - bytes_before, 2 * query_bytes);
}

// The decoded page cache and the batched centroid scoring change what a query reads and how it
// ranks pages, never what it answers: random and clustered rows, three metrics, plain,
// filtered-and-widening and exhaustive settings, against the plain road (no cache, centroids
// scored one by one). Once every query has run, running them all again reads nothing from the
// object; a cache too small for the pages it is offered (entries refused or evicted) answers
// the same too, and reads what it cannot keep through the range cache.
TEST(VectorV5BaseQuery, PageCacheKeepsTheAnswersAndSparesTheReads) {
  const size_t n = 3000, dim = 16, k = 10;
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::Dot, VectorMetric::Euclidean}) {
    for (size_t clusters : {0, 15}) {
      SCOPED_TRACE(::testing::Message()
                   << "metric " << static_cast<int>(metric) << " clusters " << clusters);
      std::vector<TestRow> rows = rows_of(test_vectors(n, dim, 61 + clusters, clusters));
      for (size_t i = 0; i < n; ++i) {
        rows[i].filters["kind"] = Value::str(i % 97 == 0 ? "rare" : "common");
      }
      const std::string object = build_object(rows, dim, metric, {100, 4, 3});
      const auto plain = open_counted(object);
      const auto cached = open_counted(object);
      const auto starved = open_counted(object);
      const size_t pages = plain.segment->footer.pages.size();
      ASSERT_GT(pages, 20u);
      DecodedPageCache cache(1ull << 30);
      DecodedPageCache small_cache(4096);
      const std::vector<NativeFilterTerm> rare{{"kind", {Value::str("rare")}}};
      const struct {
        size_t initial, maximum, multiplier;
        std::span<const NativeFilterTerm> terms;
      } settings[] = {{4, 4, 8, {}}, {1, 1, 1, {}}, {2, pages, 3, rare}, {pages, pages, n, {}}};
      const auto queries = test_vectors(6, dim, 7 + clusters, clusters);
      auto run_all = [&](const CountedSegment& s, DecodedPageCache* page_cache) {
        std::vector<VectorV5SearchResult> out;
        for (const auto& q : queries) {
          for (const auto& c : settings) {
            out.push_back(search(VectorV5Query{s.segment, q, c.terms, k, c.initial, c.maximum,
                                               c.multiplier, nullptr, page_cache}));
          }
        }
        return out;
      };
      auto expect_same = [](const std::vector<VectorV5SearchResult>& a,
                            const std::vector<VectorV5SearchResult>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(a[i].hits, b[i].hits) << "query " << i;
          EXPECT_EQ(a[i].terms_applied, b[i].terms_applied);
          EXPECT_EQ(a[i].pages_visited, b[i].pages_visited);
          EXPECT_EQ(a[i].eligible_rows, b[i].eligible_rows);
        }
      };
      // The plain road: centroids scored one by one, every page read and decoded afresh.
      CountedSegment one_by_one = plain;
      auto without_leaves = std::make_shared<VectorV5Segment>(*plain.segment);
      ASSERT_EQ(without_leaves->leaves.pages.size(), pages);
      without_leaves->leaves = {};
      one_by_one.segment = without_leaves;
      const std::vector<VectorV5SearchResult> expected = run_all(one_by_one, nullptr);
      expect_same(run_all(plain, nullptr), expected);
      const uint64_t open_reads = cached.counter->reads();
      expect_same(run_all(cached, &cache), expected);
      // What the cache lacked was read exactly, never through whole range-cache pages.
      EXPECT_GT(cached.counter->exact_reads, 0u);
      EXPECT_EQ(cached.counter->reads() - open_reads, cached.counter->exact_reads);
      const uint64_t reads = cached.counter->reads();
      expect_same(run_all(cached, &cache), expected);
      EXPECT_EQ(cached.counter->reads(), reads);
      EXPECT_GT(cache.size(), 0u);

      expect_same(run_all(starved, &small_cache), expected);
      expect_same(run_all(starved, &small_cache), expected);
      EXPECT_LE(small_cache.usage(), small_cache.capacity());
      // Blocks it could not keep went through the range cache, never past it.
      EXPECT_EQ(starved.counter->exact_reads, 0u);
    }
  }
}

// A damaged block fails with its checksum text through the cache as well, every time: a page
// that fails its checks is never kept.
TEST(VectorV5BaseQuery, PageCacheNeverKeepsADamagedBlock) {
  const std::vector<TestRow> rows = rows_of(test_vectors(800, 8, 4));
  const std::string object = build_object(rows, 8, VectorMetric::Euclidean, {100, 8, 3});
  const Footer footer = open_bytes(object)->footer;
  const std::vector<float> q(8, 0.25f);
  const size_t pages = footer.pages.size();
  const struct {
    const char* name;
    uint64_t offset;
    const char* message;
  } cases[] = {
      {"navigation", footer.pages[0].nav.offset,
       "invariant violation: vector v5 navigation page checksum mismatch"},
      {"exact", footer.pages[0].exact.offset,
       "invariant violation: vector v5 exact page checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = object;
    damaged[c.offset + 3] = static_cast<char>(damaged[c.offset + 3] ^ 0x20);
    const auto opened = open_counted(damaged);
    DecodedPageCache cache(1ull << 30);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THROW_MESSAGE(
          (search(VectorV5Query{opened.segment, q, {}, 10, pages, pages, 800, nullptr, &cache})),
          StorageError, c.message);
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::vector_v5
