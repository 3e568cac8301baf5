#include "zelkra/ann/int8_slab_scores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace zelkra::ann {
namespace {

uint32_t float_bits(float x) { return std::bit_cast<uint32_t>(x); }

std::vector<SimdLevel> slab_test_levels() {
  std::vector<SimdLevel> levels;
  for (const SimdLevel level : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512}) {
    if (level <= cpu_simd_level()) levels.push_back(level);
  }
  return levels;
}

struct Case {
  size_t width, rows;
  float query_scale, row_scale;  // magnitudes; 1e-30 and 1e30 leave the range of f32 squares
  size_t query_length;           // 0: the width
};

// Every slab's rows score as int8_similarity scores them, bit for bit, at every SIMD level the
// CPU runs and for every metric: widths off the vector widths, partial last slabs, slabs taken
// in any order and count (runs of the kernel's width and the tails), extreme codes, zero rows
// and scales, queries shorter and longer than the rows, and magnitudes where the single-row
// kernel takes its f64 road.
TEST(Int8SlabScores, EqualTheSingleRowKernelBitForBit) {
  const Case cases[] = {
      {1, 5, 1, 0.01f, 0},        {3, 16, 1, 0.01f, 0},        {4, 17, 1, 0.01f, 0},
      {13, 40, 1, 0.02f, 0},      {64, 100, 1, 0.01f, 0},      {127, 33, 1, 0.01f, 0},
      {128, 300, 1, 0.01f, 0},    {128, 70, 1, 0.01f, 100},    {17, 50, 1, 0.01f, 20},
      {300, 40, 1, 0.005f, 0},    {20, 60, 1e-30f, 1e-32f, 0}, {20, 60, 1e30f, 1e28f, 0},
      {20, 60, 1e-30f, 0.01f, 0}, {20, 60, 1e20f, 1e-30f, 0},
  };
  std::mt19937 rng(73);
  for (const Case& c : cases) {
    std::uniform_int_distribution<int> code(-128, 127), near(-5, 5), centre(0, 3);
    std::uniform_real_distribution<float> scale(0.2f, 1.0f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // Rows around four centres, so that the slabs hold near rows as a page's do.
    std::vector<std::vector<int>> centres(4, std::vector<int>(c.width));
    for (auto& v : centres) {
      for (int& x : v) x = code(rng);
    }
    std::vector<int8_t> codes(c.rows * c.width);
    std::vector<float> scales(c.rows);
    for (size_t r = 0; r < c.rows; ++r) {
      const auto& from = centres[size_t(centre(rng))];
      for (size_t i = 0; i < c.width; ++i) {
        codes[r * c.width + i] = static_cast<int8_t>(std::clamp(from[i] + near(rng), -128, 127));
      }
      scales[r] = c.row_scale * scale(rng);
    }
    const auto fill = [&](size_t r, int8_t value) {
      if (r < c.rows) std::fill_n(codes.begin() + r * c.width, c.width, value);
    };
    fill(0, -128);
    fill(1, 127);
    fill(2, 0);
    if (c.rows > 3) scales[3] = 0.0f;
    const Int8SlabRows slabs = slab_int8_rows({codes.data(), scales.data(), c.width}, c.rows);
    std::vector<float> query(c.query_length == 0 ? c.width : c.query_length);
    for (float& x : query) x = normal(rng) * c.query_scale;
    if (query.size() > 2) query[1] = 0.0f;
    // Every slab from the last to the first, then every other slab.
    std::vector<uint32_t> all(slabs.slabs()), some;
    for (size_t s = 0; s < all.size(); ++s) all[s] = static_cast<uint32_t>(all.size() - 1 - s);
    for (size_t s = 0; s < all.size(); s += 2) some.push_back(static_cast<uint32_t>(s));
    for (int m = 0; m < 3; ++m) {
      const auto metric = static_cast<Metric>(m);
      for (const SimdLevel level : slab_test_levels()) {
        const SimdLevel previous = limit_simd_level(level);
        for (const auto* picked : {&all, &some}) {
          std::vector<float> out(picked->size() * kInt8SlabRows);
          int8_slab_similarities(metric, query, slabs, *picked, out.data());
          size_t checked = 0;
          for (size_t i = 0; i < picked->size(); ++i) {
            for (size_t j = 0; j < kInt8SlabRows; ++j) {
              const uint32_t row = slabs.order[(*picked)[i] * kInt8SlabRows + j];
              if (row >= c.rows) continue;
              const std::span<const int8_t> row_codes(codes.data() + size_t{row} * c.width,
                                                      c.width);
              ASSERT_EQ(float_bits(out[i * kInt8SlabRows + j]),
                        float_bits(int8_similarity(metric, query, row_codes, scales[row])))
                  << "level " << int(level) << " width " << c.width << " rows " << c.rows
                  << " metric " << m << " row " << row << " query " << c.query_scale;
              ++checked;
            }
          }
          if (picked == &all) {
            EXPECT_EQ(checked, c.rows);
          }
        }
        limit_simd_level(previous);
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::ann
