/*
 * Checks the exact search against a plain ranking of the same rows, and its errors, memory
 * reservation and block checks. A seeded generator builds a segment and keeps a list of its live
 * rows; the reference scores that list, sorts it and cuts it to k, and both results must be equal
 * in order, score and version. The remaining tests use small segments with known scores, a pool
 * just large enough or too small, and stored bytes with one bit flipped.
 */
#include "zelkra/storage/search/vector/delta/exact_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "zelkra/ann/score_order.h"
#include "zelkra/ann/vector_hits.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/vector/delta/segment_test_fixture.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::vector_v6 {
namespace {

using core::StorageError;
using testing::node_number;

struct LiveRow {
  core::NodeId id;
  uint64_t lsn = 0;
  VectorV6Payload payload;
};

// The built object is kept beside the opened segment so that a test can damage a copy and open it
// with the same index.
struct SearchedSegment {
  testing::Index index;
  std::vector<LiveRow> live;
  testing::BuiltSegment built;
  std::shared_ptr<const OpenVectorV6Segment> open;
};

// Rows with a few repeated vectors (equal scores) and three filter properties; every fifth
// node is suppressed.
SearchedSegment searched_segment(catalog::VectorMetric metric, uint64_t nodes, uint64_t seed) {
  SearchedSegment s{testing::make_index(64, metric, {"colour", "size", "when"}), {}, {}, {}};
  std::mt19937_64 rng(seed);
  std::vector<std::vector<float>> shared;
  // About one row in six takes one of these four vectors, which gives equal scores that only the
  // node id can order.
  for (int i = 0; i < 4; ++i) shared.push_back(testing::random_vector(rng, 64));
  std::vector<testing::MutationSpec> mutations;
  for (uint64_t i = 0; i < nodes; ++i) {
    testing::MutationSpec m{node_number(i * 2 + 7), 1 + i, std::nullopt};
    // Rows 0, 5, 10 and so on keep an empty payload and become suppressions, so 40 nodes leave 32
    // live rows and 700 leave 560.
    if (i % 5 != 0) {
      VectorV6Payload p{rng() % 6 == 0 ? shared[rng() % 4] : testing::random_vector(rng, 64), {}};
      const char* colours[] = {"red", "green", "blue"};
      p.filter_values["colour"] = FilterValue::str(colours[rng() % 3]);
      // About a third of the rows have no size, so a filter on it must also reject rows lacking
      // the property. Values run from -3 to 3.
      if (rng() % 3 != 0)
        p.filter_values["size"] = FilterValue::i64(static_cast<int64_t>(rng() % 7) - 3);
      p.filter_values["when"] = FilterValue::date(static_cast<int32_t>(rng() % 40));
      s.live.push_back({m.node_id, m.lsn, p});
      m.payload = std::move(p);
    }
    mutations.push_back(std::move(m));
  }
  VectorV6BuildLimits limits = testing::flush_limits(524'288);
  s.built = *testing::build_segment(s.index, mutations, limits);
  s.open = testing::open_built(s.index, s.built);
  return s;
}

bool passes(const LiveRow& row, const std::vector<NativeFilterTerm>& terms) {
  for (const NativeFilterTerm& term : terms) {
    const auto it = row.payload.filter_values.find(term.property);
    // A row without the property fails the term, as it appears in none of that property's
    // postings.
    if (it == row.payload.filter_values.end() ||
        std::find(term.values.begin(), term.values.end(), it->second) == term.values.end()) {
      return false;
    }
  }
  return true;
}

// The ranking by brute force: every passing row scored, sorted best first, ties by NodeId.
VectorSegmentResult brute_force(const SearchedSegment& s, const std::vector<float>& query,
                                uint64_t k, const std::vector<NativeFilterTerm>& terms) {
  const auto metric = static_cast<uint8_t>(s.index.descriptor.metric);
  std::vector<std::pair<int64_t, VectorSegmentHit>> ranked;
  for (const LiveRow& row : s.live) {
    if (!passes(row, terms)) continue;
    const float score = ann::vector_metric_score(metric, row.payload.components, query);
    // Computed afresh from the payload, so comparing hits also checks the fingerprint stored in
    // the segment.
    const uint64_t fingerprint =
        search::vector_v6_payload_fingerprint(row.payload.components, row.payload.filter_values);
    ranked.push_back({metric == 2 ? ann::ascending_rank(score) : ann::descending_rank(score),
                      VectorSegmentHit{SegmentHitVersion{row.lsn, fingerprint}, row.id, score}});
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.node < b.second.node;
  });
  VectorSegmentResult result;
  // Counted before the cut to k, as the search counts rows that its heap later drops.
  result.matched = ranked.size();
  for (size_t i = 0; i < ranked.size() && i < k; ++i) result.hits.push_back(ranked[i].second);
  return result;
}

TEST(VectorV6ExactSearch, EqualsBruteForceForEveryMetricWithAndWithoutFilters) {
  // The cases cover a repeated value, values that no row has, such as date 90 (dates run from 0 to
  // 39), and one property in two terms, which must intersect to nothing.
  const std::vector<std::vector<NativeFilterTerm>> filters = {
      {},
      {{"colour", {FilterValue::str("red")}}},
      {{"colour", {FilterValue::str("blue"), FilterValue::str("red"), FilterValue::str("red")}},
       {"size", {FilterValue::i64(-3), FilterValue::i64(0), FilterValue::i64(2)}}},
      {{"when", {FilterValue::date(1), FilterValue::date(2), FilterValue::date(90)}}},
      {{"size", {FilterValue::i64(99)}}},  // indexed nowhere: no hits
      {{"colour", {FilterValue::str("green")}}, {"colour", {FilterValue::str("red")}}},  // disjoint
  };
  for (const auto metric : {catalog::VectorMetric::Cosine, catalog::VectorMetric::Dot,
                            catalog::VectorMetric::Euclidean}) {
    const SearchedSegment s = searched_segment(metric, 700, 11 + static_cast<int>(metric));
    // Several pages make the heap carry hits from one page to the next.
    ASSERT_EQ(s.open->footer.pages.size(), 3u);
    std::mt19937_64 rng(5);
    for (const auto& terms : filters) {
      // With 560 live rows, k = 1,000 returns every match, while a k of 1 or 10 can make the heap
      // drop hits.
      for (const uint64_t k : {1u, 10u, 1'000u}) {
        std::vector<float> query = testing::random_vector(rng, 64);
        if (k == 10) query = s.live[3].payload.components;  // an exact match and its twins
        const VectorSegmentResult got = exact_search({s.open, query, k, terms});
        const VectorSegmentResult want = brute_force(s, query, k, terms);
        // Scores are compared without a tolerance, so batched and single-row scoring must agree
        // exactly.
        EXPECT_EQ(got.hits, want.hits) << static_cast<int>(metric) << " k=" << k;
        EXPECT_EQ(got.matched, want.matched);
        EXPECT_TRUE(got.exhausted);
      }
    }
  }
}

// Cosine ignores length, so (2, 0) and (5, 0) both score 1 against (1, 0) and node 2 comes before
// node 3. Node 1, at about 0.995, is dropped by k = 2 yet still counted in matched.
TEST(VectorV6ExactSearch, EqualScoresRankBySmallerNodeId) {
  const testing::Index index = testing::make_index(2, catalog::VectorMetric::Cosine);
  const std::vector<testing::MutationSpec> mutations = {
      {node_number(1), 1, VectorV6Payload{{1.0f, 0.1f}, {}}},  // 0.9950
      {node_number(2), 2, VectorV6Payload{{2.0f, 0.0f}, {}}},  // 1
      {node_number(3), 3, VectorV6Payload{{5.0f, 0.0f}, {}}},  // 1
  };
  const auto built = testing::build_segment(index, mutations);
  const auto open = testing::open_built(index, *built);
  const VectorSegmentResult got = exact_search({open, {1.0f, 0.0f}, 2, {}});
  ASSERT_EQ(got.hits.size(), 2u);
  EXPECT_EQ(got.hits[0].node, node_number(2));
  EXPECT_EQ(got.hits[1].node, node_number(3));
  EXPECT_EQ(got.matched, 3u);

  // For distances the lower score wins: node 2 at 0.1 comes before node 1 at 0.2 despite its
  // larger id. A k of 5 over two rows returns two.
  const testing::Index far = testing::make_index(1, catalog::VectorMetric::Euclidean);
  const auto near_first =
      testing::build_segment(far, {{node_number(1), 1, VectorV6Payload{{0.2f}, {}}},
                                   {node_number(2), 1, VectorV6Payload{{0.1f}, {}}}});
  const VectorSegmentResult distances =
      exact_search({testing::open_built(far, *near_first), {0.0f}, 5, {}});
  ASSERT_EQ(distances.hits.size(), 2u);
  EXPECT_EQ(distances.hits[0].score, 0.1f);
  EXPECT_EQ(distances.hits[1].score, 0.2f);
}

TEST(VectorV6ExactSearch, QueryChecksEmptyAnswersAndIncompleteFilters) {
  const SearchedSegment s = searched_segment(catalog::VectorMetric::Dot, 40, 3);
  std::vector<float> query(64, 0.5f);
  EXPECT_THROW_MESSAGE(exact_search({s.open, {1.0f, 2.0f, 3.0f}, 3, {}}), StorageError,
                       "invariant violation: vector v6 query dimension 3 != index dimension 64");
  for (const float bad : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
    std::vector<float> q = query;
    q[7] = bad;
    EXPECT_THROW_MESSAGE(exact_search({s.open, q, 3, {}}), StorageError,
                         "invariant violation: vector v6 query contains a non-finite component");
  }
  // Negative zero and a subnormal are both finite, so the query check must let them through.
  query[0] = -0.0f;
  query[1] = 1e-42f;  // subnormal
  EXPECT_EQ(exact_search({s.open, query, 3, {}}).hits.size(), 3u);
  EXPECT_EQ(exact_search({s.open, query, 0, {}}).hits.size(), 0u);
  // No directory exists for this property, so no term is applied and the search throws; a value
  // missing from a known property would only give no hits.
  EXPECT_THROW_MESSAGE(
      exact_search({s.open, query, 3, {{"absent", {FilterValue::boolean(true)}}}}), StorageError,
      "invariant violation: Search-LSM VG6 did not exhaust pages/apply every native filter");

  // matched counts every passing row, also those the heap dropped.
  const VectorSegmentResult all = exact_search({s.open, query, 3, {}});
  EXPECT_EQ(all.hits.size(), 3u);
  EXPECT_EQ(all.matched, 32u);

  // A segment of suppressions only: no hits without terms; terms cannot be applied.
  const testing::Index index = testing::make_index(64, catalog::VectorMetric::Dot, {"colour"});
  const auto built = testing::build_segment(index, {{node_number(4), 2, std::nullopt}});
  const auto empty = testing::open_built(index, *built);
  const VectorSegmentResult none = exact_search({empty, query, 3, {}});
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.matched, 0u);
  // The index knows colour, but with no rows the term cannot be applied, so one term against zero
  // applied throws.
  EXPECT_THROW_MESSAGE(
      exact_search({empty, query, 3, {{"colour", {FilterValue::str("red")}}}}), StorageError,
      "invariant violation: Search-LSM VG6 did not exhaust pages/apply every native filter");
}

TEST(VectorV6ExactSearch, ReservesItsWorkspaceAndReturnsIt) {
  const SearchedSegment s = searched_segment(catalog::VectorMetric::Cosine, 300, 8);
  const std::vector<float> query(64, 0.25f);
  const VectorV6SearchTask task{s.open, query, 10, {{"colour", {FilterValue::str("red")}}}};
  const uint64_t reservation = exact_search_reservation(task);
  // 48 × 11 for the heap, the largest page's 64 × rows + 3 × raw bytes, 64 KiB, and the
  // filter's posting and union bytes.
  const VectorPageRef& page = s.open->footer.pages.front();
  // Strictly greater, because the posting and its union add to the sum of the other parts.
  EXPECT_GT(reservation, 48u * 11 + 64u * page.row_count + 3u * page.block.raw_len + 65'536);

  // Room for one reservation and 4,096 bytes more; the zero in use afterwards shows that the
  // reservation was given back.
  SearchWorkspacePool pool(reservation + 4'096);
  const VectorSegmentResult got = exact_search(task, pool);
  EXPECT_EQ(got.hits, brute_force(s, query, 10, task.terms).hits);
  EXPECT_EQ(pool.counters().bytes_in_use, 0u);
  EXPECT_GE(pool.counters().peak_bytes_in_use, reservation);

  // The fixed 64 KiB alone fills this pool, so the 528 bytes for the heap already exceed it.
  SearchWorkspacePool small(65'536);
  try {
    exact_search(task, small);
    ADD_FAILURE() << "nothing thrown";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::QueryWorkspaceExceeded);
  }
  EXPECT_EQ(small.counters().bytes_in_use, 0u);
}

TEST(VectorV6ExactSearch, ADamagedBlockFailsTheSearchNamingTheBlock) {
  const SearchedSegment s = searched_segment(catalog::VectorMetric::Cosine, 300, 9);
  const std::vector<float> query(64, 0.25f);
  const VectorPageRef& page = s.open->footer.pages.back();
  // The colour directory comes first, as the properties are in ascending order; the term below
  // relies on it.
  const FilterValueRef& posting = s.open->footer.filters.front().values.front();
  const struct {
    uint64_t at;
    std::vector<NativeFilterTerm> terms;
    const char* message;
  } cases[] = {
      {page.block.offset + page.block.stored_len / 2,
       {},
       "invariant violation: vector v6 vector page compressed checksum mismatch"},
      {posting.block.offset,
       {{"colour", {posting.value}}},
       "invariant violation: vector v6 filter posting block compressed checksum mismatch"},
  };
  // The first case has no terms and so reaches the page; the second fails on the posting, which is
  // read before any page.
  for (const auto& c : cases) {
    std::string damaged = s.built.object;
    damaged[c.at] = static_cast<char>(damaged[c.at] ^ 0x20);
    const auto open = testing::open_built(s.index, s.built, damaged);  // the footer is intact
    EXPECT_THROW_MESSAGE(exact_search({open, query, 5, c.terms}), StorageError, c.message);
  }
}

}  // namespace
}  // namespace zelkra::storage::vector_v6
