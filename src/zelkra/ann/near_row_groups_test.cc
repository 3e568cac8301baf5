#include "zelkra/ann/near_row_groups.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "zelkra/ann/int8_score_bounds.h"

namespace zelkra::ann {
namespace {

// The four rows' sums at once are lane_sum's of each row bit for bit (so that a page's groups are
// the same whichever is used): widths short of, at and past multiples of the eight lanes, terms
// of widely mixed magnitudes and signs (where another order of the additions would round
// otherwise), in float and double.
template <typename T>
void expect_four_sums_as_one(size_t width, std::mt19937& rng) {
  std::normal_distribution<double> value(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<T> rows(4 * width);
  for (T& x : rows) x = static_cast<T>(std::ldexp(value(rng), exponent(rng)));
  const auto term = [&](size_t k, size_t i) { return rows[k * width + i] * rows[k * width + i]; };
  T four[4];
  lane_sums_of_four<T>(width, term, four);
  for (size_t k = 0; k < 4; ++k) {
    const T one = lane_sum<T>(width, [&](size_t i) { return term(k, i); });
    if constexpr (sizeof(T) == 4) {
      EXPECT_EQ(std::bit_cast<uint32_t>(four[k]), std::bit_cast<uint32_t>(one))
          << "width " << width << " row " << k;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(four[k]), std::bit_cast<uint64_t>(one))
          << "width " << width << " row " << k;
    }
  }
}

TEST(NearRowGroups, FourRowSumsAreEachRowsLaneSum) {
  std::mt19937 rng(71);
  for (const size_t width : {0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 129, 300}) {
    for (int round = 0; round < 8; ++round) {
      expect_four_sums_as_one<float>(width, rng);
      expect_four_sums_as_one<double>(width, rng);
    }
  }
}

// A page's slab layout (the groups of near rows, their order, centres and radii) is the same at
// every SIMD level the CPU runs: clustered rows, evenly spread rows and a few rows, widths off
// the vector widths.
TEST(NearRowGroups, SlabLayoutIsTheSameAtEverySimdLevel) {
  std::mt19937 rng(73);
  struct Case {
    size_t rows, width, clusters;  // clusters 0: spread evenly
  };
  for (const Case c : {Case{500, 128, 12}, Case{300, 37, 5}, Case{200, 64, 0}, Case{9, 13, 2}}) {
    std::uniform_int_distribution<int> code(-100, 100), jitter(-4, 4), any(-127, 127);
    std::uniform_real_distribution<float> scale(0.005f, 0.02f);
    std::vector<std::vector<int>> centres(std::max<size_t>(c.clusters, 1),
                                          std::vector<int>(c.width));
    for (auto& centre : centres) {
      for (int& x : centre) x = code(rng);
    }
    std::vector<int8_t> codes(c.rows * c.width);
    std::vector<float> scales(c.rows);
    for (size_t r = 0; r < c.rows; ++r) {
      const auto& centre = centres[rng() % centres.size()];
      for (size_t i = 0; i < c.width; ++i) {
        codes[r * c.width + i] =
            static_cast<int8_t>(c.clusters == 0 ? any(rng) : centre[i] + jitter(rng));
      }
      scales[r] = scale(rng);
    }
    std::vector<Int8SlabRows> by_level;
    for (const SimdLevel level : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512}) {
      if (level > cpu_simd_level()) continue;
      const SimdLevel previous = limit_simd_level(level);
      by_level.push_back(slab_int8_rows({codes.data(), scales.data(), c.width}, c.rows));
      limit_simd_level(previous);
    }
    for (const Int8SlabRows& slabs : by_level) {
      const Int8SlabRows& first = by_level.front();
      EXPECT_EQ(slabs.order, first.order) << c.rows << " x " << c.width;
      EXPECT_EQ(slabs.codes, first.codes) << c.rows << " x " << c.width;
      EXPECT_EQ(slabs.centre_codes, first.centre_codes) << c.rows << " x " << c.width;
      EXPECT_EQ(slabs.radii, first.radii) << c.rows << " x " << c.width;
      EXPECT_EQ(slabs.centre_norms, first.centre_norms) << c.rows << " x " << c.width;
      EXPECT_EQ(slabs.norms, first.norms) << c.rows << " x " << c.width;
    }
  }
}

}  // namespace
}  // namespace zelkra::ann
