#include "zelkra/ann/navigation_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "zelkra/ann/graph_body_test_writer.h"

namespace zelkra::ann {
namespace {

using Graph = std::vector<std::vector<uint32_t>>;

// Points on a line: row i is the one-component vector {values[i]}.
struct LineSpace {
  std::vector<float> values;
  F32EuclideanSpace space(const std::vector<float>& query) const {
    return {F32RowsView{values.data(), 1}, query};
  }
};

std::vector<uint32_t> ordinals_of(const std::vector<ScoredOrdinal>& found) {
  std::vector<uint32_t> out;
  for (const ScoredOrdinal& s : found) out.push_back(s.ordinal);
  return out;
}

TEST(BeamSearch, DegenerateInputsAndBeamWidth) {
  const LineSpace line{{0, 1, 2, 3, 4}};
  const std::vector<float> q{0.1f};
  const Graph chain = {{1}, {2}, {3}, {4}, {}};
  struct Case {
    const char* name;
    Graph graph;
    uint64_t n, k, ef;
    uint32_t entry;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"no nodes", {}, 0, 3, 3, 0, {}},
      {"k of zero", chain, 5, 0, 3, 0, {}},
      {"entry out of range", chain, 5, 3, 3, 5, {}},
      {"entry without neighbours", {{}, {}, {}, {}, {}}, 5, 3, 3, 2, {2}},
      // ef below k widens to k: the chain is walked until three results are held.
      {"ef below k", chain, 5, 3, 1, 0, {0, 1, 2}},
      {"ef above n", chain, 5, 9, 50, 0, {0, 1, 2, 3, 4}},
      {"neighbours beyond n are skipped", {{7, 1}, {9}, {}, {}, {}}, 5, 5, 5, 0, {0, 1}},
      // A cycle is walked once: the visited set stops it.
      {"cycle", {{1}, {2}, {0}, {}, {}}, 5, 5, 5, 2, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    const std::vector<ScoredOrdinal> found =
        beam_search(c.graph, c.n, c.entry, c.k, c.ef, line.space(q));
    EXPECT_EQ(ordinals_of(found), c.want) << c.name;
  }
}

TEST(BeamSearch, TiesGoToTheSmallerOrdinalAndNegativeZeroFirst) {
  // Rows 1 and 3 lie at the same distance from the query, which equals row 2.
  const std::vector<float> values = {9, 1, 2, 3};
  std::vector<float> rows = values;
  const std::vector<float> q{2};
  const Graph star = {{3, 1, 2}, {}, {}, {}};
  const std::vector<ScoredOrdinal> found =
      beam_search(star, 4, 0, 3, 3, F32EuclideanSpace{F32RowsView{rows.data(), 1}, q});
  EXPECT_EQ(ordinals_of(found), (std::vector<uint32_t>{2, 1, 3}));

  std::vector<ScoredOrdinal> signed_zeros = {{4, 0.0f}, {7, -0.0f}, {1, 0.0f}};
  sort_row_distances_asc(signed_zeros);
  EXPECT_EQ(ordinals_of(signed_zeros), (std::vector<uint32_t>{7, 1, 4}));
}

// The admission bound of one expansion is the worst distance when its candidate was popped: a
// later neighbour that beats that bound but not the tightened heap is still queued (and trimmed
// from the full result heap at once), and when popped at a tie it is expanded.
TEST(BeamSearch, WorstIsReadOncePerExpansion) {
  // k = ef = 2, the query at 0. Entry 0 (at 10) has neighbours 1 (at 5), 3 (at 4) and 4 (at 5,
  // tied with 1 but a larger ordinal). 4 passes the stale bound 10, though the heap {1, 3}
  // already excludes it; popped at distance 5 = worst it is expanded and reaches 5 (at 0).
  std::vector<float> values = {10, 5, 6, 4, 5, 0};
  const std::vector<float> q{0};
  const Graph graph = {{1, 3, 4}, {}, {}, {}, {5}, {}};
  const std::vector<ScoredOrdinal> found =
      beam_search(graph, 6, 0, 2, 2, F32EuclideanSpace{F32RowsView{values.data(), 1}, q});
  EXPECT_EQ(ordinals_of(found), (std::vector<uint32_t>{5, 3}));
}

// With a beam as wide as the corpus the search reaches every node of a connected graph, so it
// equals brute force in each of the three spaces.
TEST(BeamSearch, FullBeamEqualsBruteForce) {
  const size_t n = 300, dim = 12;
  const auto points = testing::random_points(n, dim, 3);
  std::vector<float> flat;
  for (const auto& p : points) flat.insert(flat.end(), p.begin(), p.end());
  std::vector<int8_t> codes(flat.size());
  std::vector<float> scales(n, 0.02f);
  for (size_t i = 0; i < flat.size(); ++i) {
    codes[i] = static_cast<int8_t>(std::clamp(std::lround(flat[i] * 40.0f), -127L, 127L));
  }
  const Graph graph = testing::neighbour_graph(points, 6, 2, 9, [](const auto& a, const auto& b) {
    return space::euclidean_distance(a, b);
  });
  std::mt19937 rng(4);
  for (int trial = 0; trial < 5; ++trial) {
    const std::vector<float> q = testing::random_points(1, dim, 100 + trial)[0];
    const F32RowsView rows{flat.data(), dim};
    const F32CosineSpace cosine{rows, q};
    const F32EuclideanSpace euclidean{rows, q};
    const Int8CosineSpace int8{Int8RowsView{codes.data(), scales.data(), dim}, q};
    auto check = [&](const auto& space, const char* name) {
      std::vector<ScoredOrdinal> all;
      for (uint32_t o = 0; o < n; ++o) all.push_back({o, space.distance(o)});
      sort_row_distances_asc(all);
      all.resize(10);
      EXPECT_EQ(beam_search(graph, n, static_cast<uint32_t>(rng() % n), 10, n, space), all) << name;
    };
    check(cosine, "f32 cosine");
    check(euclidean, "f32 euclidean");
    check(int8, "int8 cosine");
  }
}

TEST(IdSet, AgreesWithAnOrderedSetWhileGrowing) {
  std::mt19937 rng(11);
  IdSet ids(16);
  std::set<uint32_t> want;
  for (int i = 0; i < 20000; ++i) {
    const uint32_t id = rng() % 5000 + (i % 3 == 0 ? 0xFFFFE000u : 0u);  // near the top too
    ASSERT_EQ(ids.insert(id), !want.insert(id).second) << id;
  }
  EXPECT_EQ(ids.size(), want.size());
}

}  // namespace
}  // namespace zelkra::ann
