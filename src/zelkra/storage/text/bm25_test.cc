/*
 * Pins the scoring formulas to worked numbers and the hit order to a list of special doubles. The
 * score cases take their idf from bm25_idf, so both functions are checked together.
 */
#include "zelkra/storage/text/bm25.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zelkra::storage::text {
namespace {

core::NodeId node(uint8_t last) {
  core::NodeId id;
  // The ids in these tests are told apart by byte 15, which the order check reads back.
  id.bytes[15] = last;
  return id;
}

TEST(Bm25, ScoresMatchTheWorkedValues) {
  EXPECT_DOUBLE_EQ(bm25_idf(1, 1), 0.28768207245178085);
  const double idf = bm25_idf(2, 1);
  EXPECT_DOUBLE_EQ(idf, 0.6931471805599453);
  struct Case {
    uint32_t tf;
    uint64_t dl;
    double avgdl;
    double idf;
    double want;
  };
  // With dl equal to avgdl the denominator is 1.5 + tf, so tf 1 gives 2.5 * idf / 2.5 = idf.
  // Doubling dl makes it 1.75 * 1.5 + 1 = 3.625, which lowers the score.
  const Case cases[] = {
      {1, 10, 10.0, idf, idf},
      {2, 10, 10.0, idf, 0.9902102579427791},
      {1, 20, 10.0, idf, 0.47803253831720366},
      {1, 0, 0.0, 1.0, 1.8181818181818181},  // avgdl floored at 1.0
      {1, 0, 0.5, 1.0, 1.8181818181818181},
      {0, 5, 3.0, idf, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(bm25_term_score(c.tf, c.dl, c.avgdl, c.idf), c.want) << c.tf << " " << c.dl;
  }
  EXPECT_EQ(bm25_average_length(0, 0), 1.0);
  EXPECT_EQ(bm25_average_length(7, 2), 3.5);
}

TEST(Bm25, HitsOrderByScoreThenSmallerNodeId) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<ScoredHit> hits = {{node(3), 1.0},  {node(1), 1.0},  {node(2), 2.0},
                                 {node(4), -0.0}, {node(5), 0.0},  {node(6), inf},
                                 {node(7), nan},  {node(8), -nan}, {node(9), -inf}};
  sort_and_cut_hits(hits, 100);
  std::vector<uint8_t> order;
  for (const ScoredHit& h : hits) order.push_back(h.id.bytes[15]);
  // Positive NaN ranks above infinity and negative NaN below -infinity; 0.0 precedes -0.0, and
  // nodes 1 and 3 tie at 1.0.
  EXPECT_EQ(order, (std::vector<uint8_t>{7, 6, 2, 1, 3, 5, 4, 9, 8}));
  std::vector<ScoredHit> tied = {{node(2), 0.5}, {node(1), 0.5}};
  // A limit below the size takes the partial sort path.
  sort_and_cut_hits(tied, 1);
  EXPECT_EQ(tied, (std::vector<ScoredHit>{{node(1), 0.5}}));
}

}  // namespace
}  // namespace zelkra::storage::text
