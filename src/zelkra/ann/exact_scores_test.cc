/*
 * Holds the batched scores to vector_metric_score as the reference: rows are scored in one call
 * for metric codes 0 to 2, then one at a time, and the two results are compared as bits. One test
 * sweeps shapes over seeded random data, so a failure repeats. The other fixes a zero query and a
 * NaN component.
 */
#include "zelkra/ann/exact_scores.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zelkra/ann/vector_hits.h"

namespace zelkra::ann {
namespace {

// Comparing bits tells -0.0 from 0.0 and lets a NaN match an identical NaN; float equality does
// neither.
uint32_t exact_bits(float x) { return std::bit_cast<uint32_t>(x); }

// The batched scores equal the single-row score bit for bit, for every metric, widths that are
// and are not multiples of the vector step, queries shorter and longer than the rows, row counts
// around the lane group, repeated ordinals and rows with zeros, huge and tiny components.
TEST(ExactScores, EqualTheSingleRowScoreBitForBit) {
  std::mt19937 rng(88);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  struct Shape {
    size_t width;
    size_t query;
    size_t rows;
  };
  // Width 65 leaves one component to the scalar tail after 64 in vector steps; 130 against 128
  // leaves two that count only towards the cosine row norm.
  const Shape shapes[] = {{128, 128, 40}, {768, 768, 17}, {7, 7, 9},     {5, 3, 16},
                          {3, 5, 16},     {0, 4, 8},      {4, 0, 8},     {1, 1, 1},
                          {65, 65, 8},    {12, 12, 0},    {130, 128, 23}};
  for (const Shape& shape : shapes) {
    std::vector<float> data(shape.width * std::max<size_t>(shape.rows, 1));
    for (float& x : data) x = uniform(rng);
    if (shape.rows > 2 && shape.width > 0) {
      std::fill(data.begin(), data.begin() + shape.width, 0.0f);  // a zero row
      data[shape.width] = 3e38f;                                  // overflowing squares
      data[2 * shape.width] = 1e-30f;
    }
    std::vector<float> query(shape.query);
    for (float& x : query) x = uniform(rng);
    std::vector<uint32_t> ordinals;
    // The bounds are inclusive, and rows - 1 would wrap at zero rows.
    std::uniform_int_distribution<uint32_t> pick(0, shape.rows == 0 ? 0 : shape.rows - 1);
    // Three draws more than there are rows force a repeat and, for these shapes, a partly filled
    // last group: 40 rows give 43 ordinals, five groups of eight and three over.
    for (size_t j = 0; j < shape.rows + 3 && shape.rows > 0; ++j) ordinals.push_back(pick(rng));
    const F32RowsView rows{data.data(), shape.width};
    for (uint8_t metric = 0; metric < 3; ++metric) {
      std::vector<float> out(ordinals.size());
      exact_metric_scores(metric, query, rows, ordinals, out.data());
      for (size_t j = 0; j < ordinals.size(); ++j) {
        const float want = vector_metric_score(metric, rows.row(ordinals[j]), query);
        ASSERT_EQ(exact_bits(out[j]), exact_bits(want))
            << "width " << shape.width << " query " << shape.query << " metric " << int(metric)
            << " row " << ordinals[j] << ": " << out[j] << " vs " << want;
      }
    }
  }
}

TEST(ExactScores, ZeroQueryAndNanRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> data(16 * 8, 0.5f);
  // Row 3 shares its lane group with ordinary rows, so a NaN leaking across lanes would change
  // their scores.
  data[3 * 8 + 2] = nan;
  std::vector<uint32_t> ordinals(16);
  for (uint32_t j = 0; j < 16; ++j) ordinals[j] = j;
  const std::vector<float> queries[] = {std::vector<float>(8, 0.0f), std::vector<float>(8, 0.25f)};
  for (const std::vector<float>& query : queries) {
    for (uint8_t metric = 0; metric < 3; ++metric) {
      std::vector<float> out(16);
      exact_metric_scores(metric, query, {data.data(), 8}, ordinals, out.data());
      for (uint32_t j = 0; j < 16; ++j) {
        const float want = vector_metric_score(metric, {data.data() + j * 8, 8}, query);
        EXPECT_EQ(exact_bits(out[j]), exact_bits(want)) << int(metric) << " row " << j;
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::ann
