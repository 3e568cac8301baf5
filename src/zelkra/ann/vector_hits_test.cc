/*
 * Checks the metric scores bit for bit, then the hit order, then the two collectors. The order
 * tests sort copies of one list in both directions, and the randomized one compares the result
 * with a reference sort built on the same rank functions. Nodes are told apart by a single id
 * byte, which lets expected orders be written as short lists of numbers.
 */
#include "zelkra/ann/vector_hits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zelkra/ann/score_order.h"

namespace zelkra::ann {
namespace {

// Only byte 15 is set and the rest keeps its default, so ids made here sort by the argument.
core::NodeId hit_id(uint8_t last) {
  core::NodeId id;
  id.bytes[15] = last;
  return id;
}

std::vector<uint8_t> node_order(const std::vector<VectorHit>& hits) {
  std::vector<uint8_t> out;
  for (const VectorHit& h : hits) out.push_back(h.node.bytes[15]);
  return out;
}

// A float comparison treats -0.0 and 0.0 as equal; their bits differ, which is what the table's
// signed zero rows need.
uint32_t score_bits(float x) { return std::bit_cast<uint32_t>(x); }

TEST(VectorMetricScore, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  using V = std::vector<float>;
  struct Case {
    const char* name;
    uint8_t metric;
    V stored, query;
    float want;
  };
  // In the overflow row the double sum is 3e38 * 2 + 3e38 * 2 = 1.2e39, still finite; it becomes
  // infinity only when narrowed to float. Code 9 stands for any value other than 0 and 1, which
  // falls through to the euclidean branch: sqrt(9 + 16) = 5.
  const Case cases[] = {
      {"dot of empty vectors", 1, {}, {}, -0.0f},
      {"euclidean of empty vectors", 2, {}, {}, -0.0f},
      {"cosine of empty vectors", 0, {}, {}, 0.0f},
      {"cosine, stored longer than query", 0, {1, 0}, {1}, 1.0f},
      {"cosine of a zero stored vector", 0, {0, 0}, {1, 2}, 0.0f},
      {"cosine of an empty query", 0, {1, 2}, {}, 0.0f},
      {"dot beyond the f32 range", 1, {3e38f, 3e38f}, {2, 2}, inf},
      {"negative dot beyond the f32 range", 1, {3e38f}, {-2}, -inf},
      {"unknown code measures euclidean", 9, {0, 0}, {3, 4}, 5.0f},
      {"euclidean over the common prefix", 2, {1, 1, 7}, {1, 1}, 0.0f},
      // Double precision: 1e8 + 1 - 1e8 keeps the 1 that an f32 sum would lose.
      {"sums in double", 1, {1e8f, 1, -1e8f}, {1, 1, 1}, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score_bits(vector_metric_score(c.metric, c.stored, c.query)), score_bits(c.want))
        << c.name;
  }
  // The norms cover the full lengths: a NaN norm is not zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The dot sees only the common prefix and is 1, so the NaN can come only from the stored norm.
  // Tested with isnan because a NaN has many bit patterns.
  EXPECT_TRUE(std::isnan(vector_metric_score(0, V{1, nan}, V{1})));
}

TEST(VectorHitOrder, ScoresTiesAndSignedZeros) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The ids are unrelated to the scores, so a sort that ignored scores would fail. Ids 5 and 2
  // share the score 1.0 and are listed in the wrong order to exercise the tie rule; 4 and 6 do the
  // same for NaNs of either sign.
  std::vector<VectorHit> hits = {{hit_id(5), 1.0f}, {hit_id(2), 1.0f}, {hit_id(9), -0.0f},
                                 {hit_id(1), 0.0f}, {hit_id(7), inf},  {hit_id(3), -inf},
                                 {hit_id(4), nan},  {hit_id(6), -nan}, {hit_id(8), 1e30f}};
  std::vector<VectorHit> up = hits;
  sort_vector_hits_ascending(up);
  // Ties by NodeId ascending; -0.0 before +0.0; +infinity after every finite score; NaNs last.
  EXPECT_EQ(node_order(up), (std::vector<uint8_t>{3, 9, 1, 2, 5, 8, 7, 4, 6}));
  std::vector<VectorHit> down = hits;
  sort_vector_hits_descending(down);
  // A NaN never ranks first, in either direction.
  EXPECT_EQ(node_order(down), (std::vector<uint8_t>{7, 8, 2, 5, 1, 9, 3, 4, 6}));
}

// Past twenty hits the stable merge sort takes over; it gives the order of a plain sort by
// (rank, NodeId) and agrees with the insertion road on each short prefix.
TEST(VectorHitOrder, MergeAndInsertionAgree) {
  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    // Sizes run from 1 to 60, which covers both sides of the limit of 20.
    const size_t count = 1 + rng() % 60;
    std::vector<VectorHit> hits;
    for (size_t i = 0; i < count; ++i) {
      // Only seven scores occur, -1.5 to 1.5 in steps of 0.5, so ties are frequent. The cast to
      // int comes before the subtraction because an unsigned 0 - 3 would wrap around.
      hits.push_back({hit_id(static_cast<uint8_t>(rng() % 250)),
                      static_cast<float>(static_cast<int>(rng() % 7) - 3) * 0.5f});
    }
    for (const bool ascending : {true, false}) {
      std::vector<VectorHit> got = hits;
      if (ascending) {
        sort_vector_hits_ascending(got);
      } else {
        sort_vector_hits_descending(got);
      }
      std::vector<VectorHit> want = hits;
      std::stable_sort(want.begin(), want.end(), [&](const VectorHit& a, const VectorHit& b) {
        const int64_t ra = ascending ? ascending_rank(a.score) : descending_rank(a.score);
        const int64_t rb = ascending ? ascending_rank(b.score) : descending_rank(b.score);
        return ra != rb ? ra < rb : a.node < b.node;
      });
      ASSERT_EQ(got, want) << count << (ascending ? " ascending" : " descending");
    }
  }
}

TEST(VectorHitBuffers, CollectSortsByMetric) {
  VectorHitBuffer hits = new_vector_hit_buffer(3);
  EXPECT_EQ(hits.limit, 3u);
  // The heap keys are all 0 and play no part in the order. Ids 3 and 1 tie at 0.5, so 1 precedes 3
  // in both directions while 2 moves from first to last.
  hits.entries = {{hit_id(3), 0, 0.5f}, {hit_id(1), 0, 0.5f}, {hit_id(2), 0, 0.25f}};
  EXPECT_EQ(node_order(collect_vector_hits_v5(hits, 2)), (std::vector<uint8_t>{2, 1, 3}));
  EXPECT_EQ(node_order(collect_vector_hits_v5(hits, 0)), (std::vector<uint8_t>{1, 3, 2}));

  VectorCandidateBuffer candidates = new_vector_candidate_buffer(4);
  // Node 4 appears twice with the same score, visited ninth and third, so only the visit order can
  // separate the two.
  candidates.entries = {{hit_id(4), 9, 1, 2, 0.5f, 0},
                        {hit_id(4), 3, 0, 7, 0.5f, 0},
                        {hit_id(1), 5, 2, 1, 0.75f, 0},
                        {hit_id(2), 1, 3, 0, 0.5f, 0}};
  const std::vector<CollectedVectorCandidate> down = collect_vector_candidates_v5(candidates, 1);
  const std::vector<CollectedVectorCandidate> want_down = {{hit_id(1), 5, 2, 1, 0.75f},
                                                           {hit_id(2), 1, 3, 0, 0.5f},
                                                           {hit_id(4), 3, 0, 7, 0.5f},
                                                           {hit_id(4), 9, 1, 2, 0.5f}};
  EXPECT_EQ(down, want_down);
  const std::vector<CollectedVectorCandidate> up = collect_vector_candidates_v5(candidates, 2);
  EXPECT_EQ(up.front().node, hit_id(2));
  EXPECT_EQ(up.back().node, hit_id(1));
  // A huge k reserves nothing up front.
  EXPECT_LE(new_vector_candidate_buffer(size_t{1} << 60).entries.capacity(), kBufferReserveCap);
}

}  // namespace
}  // namespace zelkra::ann
