#include "zelkra/ann/int8_score_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace zelkra::ann {
namespace {

struct BoundRows {
  size_t n = 0, width = 0;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  Int8SlabRows slabs;
};

// Rows around `centres` random centres (codes near the centre's), with a row of each extreme
// code, an all-zero row and a zero scale among them.
BoundRows bound_rows(std::mt19937& rng, size_t n, size_t width, size_t centres) {
  BoundRows rows;
  rows.n = n;
  rows.width = width;
  std::uniform_int_distribution<int> code(-128, 127), jitter(-6, 6), pick(0, int(centres) - 1);
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  std::vector<std::vector<int>> centre(centres, std::vector<int>(width));
  for (auto& c : centre) {
    for (int& x : c) x = code(rng);
  }
  rows.codes.resize(n * width);
  rows.scales.resize(n);
  for (size_t r = 0; r < n; ++r) {
    const auto& c = centre[size_t(pick(rng))];
    for (size_t i = 0; i < width; ++i) {
      rows.codes[r * width + i] = static_cast<int8_t>(std::clamp(c[i] + jitter(rng), -128, 127));
    }
    rows.scales[r] = scale(rng);
  }
  const auto fill = [&](size_t r, int8_t value) {
    if (r < n)
      std::fill(rows.codes.begin() + r * width, rows.codes.begin() + (r + 1) * width, value);
  };
  fill(1, -128);
  fill(2, 127);
  fill(3, 0);
  if (n > 4) rows.scales[4] = 0.0f;
  rows.slabs = slab_int8_rows({rows.codes.data(), rows.scales.data(), width}, n);
  return rows;
}

std::vector<float> bound_query(std::mt19937& rng, const BoundRows& rows, size_t like) {
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> q(rows.width);
  for (size_t i = 0; i < rows.width; ++i) {
    q[i] = rows.codes[like * rows.width + i] * rows.scales[like] + noise(rng);
  }
  return q;
}

// Per row whether mark_reachable marks it; checks that the count it returns is the rows marked
// and that no bit past the last row is set.
std::vector<bool> reachable(const Int8ScoreBounds& bounds, const Int8SlabRows& slabs,
                            float threshold) {
  std::vector<uint64_t> words(reach_words(slabs.rows) + 1, ~uint64_t{0});
  words.back() = 0x5a5a;  // past the bitmap: left alone
  const size_t count = bounds.mark_reachable(slabs, threshold, words.data());
  EXPECT_EQ(words.back(), 0x5a5au);
  words.pop_back();
  std::vector<bool> reach(slabs.rows);
  for (size_t r = 0; r < slabs.rows; ++r) reach[r] = ((words[r / 64] >> (r % 64)) & 1) != 0;
  EXPECT_EQ(static_cast<size_t>(std::count(reach.begin(), reach.end(), true)), count);
  size_t bits = 0;
  for (const uint64_t w : words) bits += static_cast<size_t>(std::popcount(w));
  EXPECT_EQ(bits, count) << "bits past the last row";
  return reach;
}

std::vector<SimdLevel> levels_this_cpu_runs() {
  std::vector<SimdLevel> levels;
  for (const SimdLevel level : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512}) {
    if (level <= cpu_simd_level()) levels.push_back(level);
  }
  return levels;
}

// The integer dot products are the same at every SIMD level the CPU runs (the scalar level is
// checked against the scores by the bounds below): widths off every vector width, row counts
// that leave a partial last slab, runs of slabs that start past the first, the extreme codes,
// and queries whose components take the extreme quantised values (+-32639) and zeros.
TEST(Int8ScoreBounds, DotsAreTheSameAtEverySimdLevel) {
  std::mt19937 rng(41);
  for (const size_t width : {1, 3, 4, 5, 17, 64, 127, 128, 300, 1100}) {
    for (const size_t n : {1, 15, 16, 17, 70}) {
      const BoundRows rows = bound_rows(rng, n, width, 3);
      std::vector<float> query = bound_query(rng, rows, 0);
      query[0] = 2.0f;
      if (width > 2) query[1] = -2.0f;
      if (width > 3) query[2] = 0.0f;
      const Int8ScoreBounds bounds(Metric::Dot, query, width);
      ASSERT_TRUE(bounds.usable());
      const size_t slabs = (n + kInt8SlabRows - 1) / kInt8SlabRows;
      std::vector<std::vector<int64_t>> by_level;
      for (const SimdLevel level : levels_this_cpu_runs()) {
        const SimdLevel previous = limit_simd_level(level);
        for (const size_t first : {size_t{0}, std::min<size_t>(1, slabs - 1)}) {
          std::vector<int64_t> out((slabs - first) * kInt8SlabRows);
          bounds.dots(rows.slabs, first, slabs - first, out.data());
          if (first == 0) by_level.push_back(out);
          EXPECT_TRUE(
              std::equal(out.begin(), out.end(), by_level.back().begin() + first * kInt8SlabRows))
              << "level " << int(level) << " width " << width << " rows " << n;
        }
        limit_simd_level(previous);
      }
      for (const auto& dots : by_level) {
        EXPECT_EQ(dots, by_level.front()) << "width " << width << " rows " << n;
      }
    }
  }
}

// The slab and row checks mark the same rows, and list the same slabs as holding them, at every
// SIMD level the CPU runs (the same operations in the same order, several slabs or rows per
// instruction): every metric, widths off the vector widths, clustered and mixed rows, pages of
// many slabs and of a few partly filled ones, thresholds from the nearest row's score to the
// farthest, so that slabs and rows fall on both sides.
TEST(Int8ScoreBounds, MarksAreTheSameAtEverySimdLevel) {
  std::mt19937 rng(45);
  for (const size_t width : {5, 64, 129}) {
    for (const auto& [n, centres] : {std::pair<size_t, size_t>{300, 2}, {300, 40}, {37, 5}}) {
      const BoundRows rows = bound_rows(rng, n, width, centres);
      for (int m = 0; m < 3; ++m) {
        const auto metric = static_cast<Metric>(m);
        const std::vector<float> query = bound_query(rng, rows, 7);
        const Int8ScoreBounds bounds(metric, query, width);
        ASSERT_TRUE(bounds.usable());
        std::vector<float> scores(n);
        for (size_t r = 0; r < n; ++r) {
          scores[r] = int8_similarity(metric, query, {rows.codes.data() + r * width, width},
                                      rows.scales[r]);
        }
        std::sort(scores.begin(), scores.end());
        for (const size_t at : {size_t{0}, size_t{3}, n / 10, n / 2, n - 1}) {
          std::vector<std::vector<bool>> by_level;
          std::vector<std::vector<uint32_t>> slabs_by_level;
          for (const SimdLevel level : levels_this_cpu_runs()) {
            const SimdLevel previous = limit_simd_level(level);
            by_level.push_back(reachable(bounds, rows.slabs, scores[at]));
            // The slabs holding a reachable row: exactly those of the marked rows.
            std::vector<uint64_t> listed_words(reach_words(n));
            slabs_by_level.emplace_back();
            bounds.mark_reachable(rows.slabs, scores[at], listed_words.data(), nullptr,
                                  &slabs_by_level.back());
            std::vector<uint32_t> holding;
            for (size_t s = 0; s < rows.slabs.slabs(); ++s) {
              for (size_t j = 0; j < kInt8SlabRows; ++j) {
                const uint32_t r = rows.slabs.order[s * kInt8SlabRows + j];
                if (r < n && by_level.back()[r]) {
                  holding.push_back(static_cast<uint32_t>(s));
                  break;
                }
              }
            }
            EXPECT_EQ(slabs_by_level.back(), holding) << "width " << width << " metric " << m;
            // The centres' dot products taken beforehand mark the same rows.
            std::vector<double> centre_values(rows.slabs.slabs());
            bounds.slab_centre_dots(rows.slabs, centre_values.data());
            std::vector<uint64_t> words(reach_words(n));
            bounds.mark_reachable(rows.slabs, scores[at], words.data(), centre_values.data());
            std::vector<bool> given(n);
            for (size_t r = 0; r < n; ++r) given[r] = ((words[r / 64] >> (r % 64)) & 1) != 0;
            EXPECT_EQ(given, by_level.back()) << "width " << width << " metric " << m;
            limit_simd_level(previous);
          }
          for (const auto& reach : by_level) {
            EXPECT_EQ(reach, by_level.front())
                << "width " << width << " centres " << centres << " metric " << m << " at " << at;
          }
          for (const auto& listed : slabs_by_level) {
            EXPECT_EQ(listed, slabs_by_level.front())
                << "width " << width << " centres " << centres << " metric " << m << " at " << at;
          }
        }
      }
    }
  }
}

// Sound: a row is passed over only when its exact int8 score is strictly worse than the
// threshold, for thresholds at, just around and far from each row's own score, every metric and
// every SIMD level. Useful: rows far worse than the threshold are passed over.
TEST(Int8ScoreBounds, PassOverOnlyRowsCertainlyWorseThanTheThreshold) {
  std::mt19937 rng(42);
  for (const size_t width : {3, 16, 37, 128, 300}) {
    const size_t n = 150;
    const BoundRows rows = bound_rows(rng, n, width, 5);
    for (int m = 0; m < 3; ++m) {
      const auto metric = static_cast<Metric>(m);
      const bool lower_is_better = metric == Metric::Euclidean;
      for (size_t like : {size_t{0}, size_t{20}}) {
        const std::vector<float> query = bound_query(rng, rows, like);
        const Int8ScoreBounds bounds(metric, query, width);
        ASSERT_TRUE(bounds.usable());
        std::vector<float> scores(n);
        for (size_t r = 0; r < n; ++r) {
          scores[r] = int8_similarity(metric, query, {rows.codes.data() + r * width, width},
                                      rows.scales[r]);
        }
        for (const SimdLevel level : levels_this_cpu_runs()) {
          const SimdLevel previous = limit_simd_level(level);
          size_t far_worse = 0, passed_far_worse = 0;
          for (size_t at = 0; at < n; at += 7) {
            const float own = scores[at];
            const float up = std::nextafter(own, std::numeric_limits<float>::infinity());
            const float down = std::nextafter(own, -std::numeric_limits<float>::infinity());
            for (const float threshold : {own, up, down, own * 0.999f, own * 1.001f, own + 0.01f,
                                          own - 0.01f, 0.0f, -0.0f}) {
              const std::vector<bool> reach = reachable(bounds, rows.slabs, threshold);
              for (size_t r = 0; r < n; ++r) {
                const bool worse = lower_is_better ? scores[r] > threshold : scores[r] < threshold;
                if (!reach[r]) {
                  ASSERT_TRUE(worse)
                      << "level " << int(level) << " width " << width << " metric " << m << " row "
                      << r << " score " << scores[r] << " threshold " << threshold;
                }
                const float gap = lower_is_better ? scores[r] - threshold : threshold - scores[r];
                if (r > 4 && gap > 0.05f * std::max(1.0f, std::fabs(threshold))) {
                  ++far_worse;
                  passed_far_worse += reach[r] ? 0 : 1;
                }
              }
            }
          }
          EXPECT_GT(far_worse, 0u);
          EXPECT_GE(passed_far_worse * 10, far_worse * 9)
              << "level " << int(level) << " width " << width << " metric " << m;
          limit_simd_level(previous);
        }
      }
    }
  }
}

// Slabs holding rows of many far-apart clusters (a few rows of each, as pages hold them), so that
// no slab's centre is far from the query and every slab's rows are checked one by one: at each
// SIMD level a row is passed over only when its exact int8 score is worse than the threshold
// (the nearest rows' own scores), and rows of the far clusters are passed over.
TEST(Int8ScoreBounds, RowsOfMixedSlabsArePassedOverOnlyWhenWorse) {
  std::mt19937 rng(44);
  for (const size_t width : {32, 128, 300}) {
    const size_t n = 160;
    const BoundRows rows = bound_rows(rng, n, width, 40);
    for (int m = 0; m < 3; ++m) {
      const auto metric = static_cast<Metric>(m);
      const bool lower_is_better = metric == Metric::Euclidean;
      const std::vector<float> query = bound_query(rng, rows, 10);
      const Int8ScoreBounds bounds(metric, query, width);
      ASSERT_TRUE(bounds.usable());
      std::vector<float> scores(n);
      for (size_t r = 0; r < n; ++r) {
        scores[r] =
            int8_similarity(metric, query, {rows.codes.data() + r * width, width}, rows.scales[r]);
      }
      std::vector<float> ranked(scores.begin() + 5, scores.end());
      std::sort(ranked.begin(), ranked.end());
      if (!lower_is_better) std::reverse(ranked.begin(), ranked.end());
      for (const SimdLevel level : levels_this_cpu_runs()) {
        const SimdLevel previous = limit_simd_level(level);
        for (const size_t place : {size_t{0}, size_t{1}, size_t{2}}) {
          const float threshold = ranked[place];
          const std::vector<bool> reach = reachable(bounds, rows.slabs, threshold);
          size_t far_worse = 0, passed_far_worse = 0;
          for (size_t r = 0; r < n; ++r) {
            const bool worse = lower_is_better ? scores[r] > threshold : scores[r] < threshold;
            if (!reach[r]) {
              ASSERT_TRUE(worse) << "level " << int(level) << " width " << width << " metric " << m
                                 << " row " << r << " threshold " << threshold;
            }
            const float gap = lower_is_better ? scores[r] - threshold : threshold - scores[r];
            if (r > 4 && gap > 0.2f * std::max(1.0f, std::fabs(threshold))) {
              ++far_worse;
              passed_far_worse += reach[r] ? 0 : 1;
            }
          }
          EXPECT_GT(far_worse, 0u) << "width " << width << " metric " << m << " place " << place;
          EXPECT_GE(passed_far_worse * 10, far_worse * 9)
              << "level " << int(level) << " width " << width << " metric " << m;
        }
        limit_simd_level(previous);
      }
    }
  }
}

// Every row takes one slab position and the rest are zero padding; the rows of tight clusters far
// apart, of every size from one row to several slabs, never share a slab (whose radius would
// then span two clusters), and rows spread evenly fill their slabs.
TEST(Int8ScoreBounds, SlabsGroupNearRows) {
  std::mt19937 rng(45);
  std::uniform_int_distribution<int> code(-100, 100), jitter(-2, 2);
  const size_t width = 32;
  struct Case {
    const char* name;
    std::vector<size_t> cluster_sizes;  // empty: rows spread evenly
    size_t rows;
  };
  const Case cases[] = {
      {"clusters", {1, 2, 3, 5, 7, 9, 15, 16, 17, 23, 31, 40, 64, 3, 1, 11}, 0},
      {"one cluster", {100}, 0},
      {"spread", {}, 400},
  };
  for (const Case& c : cases) {
    std::vector<int8_t> codes;
    std::vector<size_t> cluster_of;
    if (c.cluster_sizes.empty()) {
      std::uniform_int_distribution<int> any(-127, 127);
      for (size_t r = 0; r < c.rows; ++r) {
        for (size_t i = 0; i < width; ++i) codes.push_back(static_cast<int8_t>(any(rng)));
        cluster_of.push_back(r);
      }
    } else {
      for (size_t k = 0; k < c.cluster_sizes.size(); ++k) {
        std::vector<int> centre(width);
        for (int& x : centre) x = code(rng);
        for (size_t r = 0; r < c.cluster_sizes[k]; ++r) {
          for (size_t i = 0; i < width; ++i) {
            codes.push_back(static_cast<int8_t>(centre[i] + jitter(rng)));
          }
          cluster_of.push_back(k);
        }
      }
    }
    const size_t n = cluster_of.size();
    const std::vector<float> scales(n, 0.01f);
    const Int8SlabRows slabs = slab_int8_rows({codes.data(), scales.data(), width}, n);
    ASSERT_EQ(slabs.order.size(), slabs.slabs() * kInt8SlabRows) << c.name;
    ASSERT_EQ(slabs.held.size(), slabs.slabs()) << c.name;
    std::vector<size_t> seen(n, 0);
    for (size_t s = 0; s < slabs.slabs(); ++s) {
      std::set<size_t> clusters;
      for (size_t at = s * kInt8SlabRows; at < (s + 1) * kInt8SlabRows; ++at) {
        const uint32_t r = slabs.order[at];
        // The slab's count of rows: they take its first positions, padding the rest.
        EXPECT_EQ(r < n, at - s * kInt8SlabRows < slabs.held[s]) << c.name << " slab " << s;
        if (r >= n) {
          EXPECT_EQ(slabs.scales[at], 0.0) << c.name;
          continue;
        }
        ++seen[r];
        clusters.insert(cluster_of[r]);
      }
      EXPECT_FALSE(clusters.empty()) << c.name << " slab " << s;
      if (!c.cluster_sizes.empty()) {
        EXPECT_EQ(clusters.size(), 1u) << c.name << " slab " << s;
      }
    }
    EXPECT_EQ(seen, std::vector<size_t>(n, 1)) << c.name;
    if (c.cluster_sizes.empty()) {
      EXPECT_EQ(slabs.slabs(), (n + kInt8SlabRows - 1) / kInt8SlabRows) << c.name;
    }
  }
}

// Slabs of one row or a few (tight clusters of every size, far apart) have centres close to their
// rows, so that the slab bound is nearly the row's own distance: a row is still passed over only
// when its exact int8 score is worse than the threshold, for thresholds at and just around the
// rows' own scores, every metric and every SIMD level.
TEST(Int8ScoreBounds, SmallSlabsPassOverOnlyWorseRows) {
  std::mt19937 rng(46);
  std::uniform_int_distribution<int> code(-100, 100), jitter(-1, 1);
  std::uniform_real_distribution<float> scale(0.005f, 0.02f);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  const size_t width = 24;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  for (const size_t size : {1, 1, 2, 3, 1, 5, 16, 17, 1, 2, 9, 1}) {
    std::vector<int> centre(width);
    for (int& x : centre) x = code(rng);
    for (size_t r = 0; r < size; ++r) {
      for (size_t i = 0; i < width; ++i)
        codes.push_back(static_cast<int8_t>(centre[i] + jitter(rng)));
      scales.push_back(scale(rng));
    }
  }
  const size_t n = scales.size();
  const Int8SlabRows slabs = slab_int8_rows({codes.data(), scales.data(), width}, n);
  for (int m = 0; m < 3; ++m) {
    const auto metric = static_cast<Metric>(m);
    const bool lower_is_better = metric == Metric::Euclidean;
    for (const size_t like : {size_t{0}, size_t{4}, n - 1}) {
      std::vector<float> query(width);
      for (size_t i = 0; i < width; ++i)
        query[i] = codes[like * width + i] * scales[like] + noise(rng);
      const Int8ScoreBounds bounds(metric, query, width);
      ASSERT_TRUE(bounds.usable());
      std::vector<float> scores(n);
      for (size_t r = 0; r < n; ++r) {
        scores[r] = int8_similarity(metric, query, {codes.data() + r * width, width}, scales[r]);
      }
      for (const SimdLevel level : levels_this_cpu_runs()) {
        const SimdLevel previous = limit_simd_level(level);
        for (size_t at = 0; at < n; ++at) {
          const float own = scores[at];
          for (const float threshold :
               {own, std::nextafter(own, std::numeric_limits<float>::infinity()),
                std::nextafter(own, -std::numeric_limits<float>::infinity()), own * 0.9995f,
                own * 1.0005f}) {
            const std::vector<bool> reach = reachable(bounds, slabs, threshold);
            for (size_t r = 0; r < n; ++r) {
              if (reach[r]) continue;
              ASSERT_TRUE(lower_is_better ? scores[r] > threshold : scores[r] < threshold)
                  << "level " << int(level) << " metric " << m << " row " << r << " score "
                  << scores[r] << " threshold " << threshold;
            }
          }
        }
        limit_simd_level(previous);
      }
    }
  }
}

// The slab ceilings hold: no row of a slab has an int8 Euclidean score above its slab's ceiling,
// for clustered and mixed rows, queries near rows, between them and far out, widths off the
// vector widths and every SIMD level; for a query near a row, some slab's ceiling is below the
// farthest row's score (so a query can start from it); other metrics have none.
TEST(Int8ScoreBounds, SlabCeilingsBoundEveryRowOfTheirSlab) {
  std::mt19937 rng(48);
  std::normal_distribution<float> far_out(0.0f, 3.0f);
  for (const size_t width : {3, 16, 37, 128, 300}) {
    for (const size_t centres : {5, 40}) {
      const size_t n = 200;
      const BoundRows rows = bound_rows(rng, n, width, centres);
      const size_t slabs = rows.slabs.slabs();
      std::vector<std::vector<float>> queries = {bound_query(rng, rows, 9),
                                                 bound_query(rng, rows, 100)};
      std::vector<float> between(width), far(width);
      for (size_t i = 0; i < width; ++i) {
        between[i] = (queries[0][i] + queries[1][i]) / 2;
        far[i] = far_out(rng);
      }
      queries.push_back(between);
      queries.push_back(far);
      for (size_t which = 0; which < queries.size(); ++which) {
        const std::vector<float>& query = queries[which];
        for (int m = 0; m < 3; ++m) {
          const auto metric = static_cast<Metric>(m);
          const Int8ScoreBounds bounds(metric, query, width);
          ASSERT_TRUE(bounds.usable());
          for (const SimdLevel level : levels_this_cpu_runs()) {
            const SimdLevel previous = limit_simd_level(level);
            std::vector<double> centre_values(slabs);
            bounds.slab_centre_dots(rows.slabs, centre_values.data());
            std::vector<float> ceilings(slabs, 0.0f);
            bounds.slab_ceilings(rows.slabs, centre_values.data(), ceilings.data());
            limit_simd_level(previous);
            if (metric != Metric::Euclidean) {
              for (const float c : ceilings) EXPECT_TRUE(std::isinf(c)) << "metric " << m;
              continue;
            }
            float farthest = 0;
            for (size_t at = 0; at < slabs * kInt8SlabRows; ++at) {
              const uint32_t r = rows.slabs.order[at];
              if (r >= n) continue;
              const float score = int8_similarity(
                  metric, query, {rows.codes.data() + size_t{r} * width, width}, rows.scales[r]);
              ASSERT_LE(score, ceilings[at / kInt8SlabRows])
                  << "level " << int(level) << " width " << width << " row " << r;
              farthest = std::max(farthest, score);
            }
            if (which < 2) {  // near a row of the rows' own
              EXPECT_LT(*std::min_element(ceilings.begin(), ceilings.end()), farthest)
                  << "width " << width;
            }
          }
        }
      }
    }
  }
}

// A page's leftovers of clusters it shares with other pages (one to three rows of each of many
// far-apart clusters) beside whole clusters: no slab mixes rows of two clusters (its radius would
// span them, and no query could pass it over), and every row takes one slab position.
TEST(Int8ScoreBounds, LeftoverRowsOfFarClustersDoNotShareSlabs) {
  std::uniform_int_distribution<int> code(-100, 100), jitter(-3, 3), leftover(1, 3);
  for (const unsigned seed : {49u, 50u, 51u}) {
    std::mt19937 rng(seed);
    for (const size_t width : {32, 128}) {
      std::vector<int8_t> codes;
      std::vector<size_t> sizes, cluster_of;
      for (size_t k = 0; k < 8; ++k) sizes.push_back(40);
      for (size_t k = 0; k < 60; ++k) sizes.push_back(static_cast<size_t>(leftover(rng)));
      std::shuffle(sizes.begin(), sizes.end(), rng);
      for (size_t k = 0; k < sizes.size(); ++k) {
        std::vector<int> centre(width);
        for (int& x : centre) x = code(rng);
        for (size_t r = 0; r < sizes[k]; ++r) {
          for (size_t i = 0; i < width; ++i) {
            codes.push_back(static_cast<int8_t>(centre[i] + jitter(rng)));
          }
          cluster_of.push_back(k);
        }
      }
      const size_t n = cluster_of.size();
      const std::vector<float> scales(n, 0.01f);
      const Int8SlabRows slabs = slab_int8_rows({codes.data(), scales.data(), width}, n);
      std::vector<size_t> seen(n, 0);
      size_t mixed = 0;
      for (size_t s = 0; s < slabs.slabs(); ++s) {
        std::set<size_t> clusters;
        for (size_t at = s * kInt8SlabRows; at < (s + 1) * kInt8SlabRows; ++at) {
          const uint32_t r = slabs.order[at];
          if (r >= n) continue;
          ++seen[r];
          clusters.insert(cluster_of[r]);
        }
        mixed += clusters.size() > 1 ? 1 : 0;
      }
      EXPECT_EQ(mixed, 0u) << "seed " << seed << " width " << width;
      EXPECT_EQ(seen, std::vector<size_t>(n, 1)) << "seed " << seed << " width " << width;
    }
  }
}

// Nothing is passed over where the bounds do not hold or the threshold is no threshold.
TEST(Int8ScoreBounds, PassOverNothingOutsideTheirRange) {
  std::mt19937 rng(43);
  const BoundRows rows = bound_rows(rng, 32, 8, 2);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> query = bound_query(rng, rows, 0);
  struct Case {
    const char* name;
    Metric metric;
    std::vector<float> query;
    float threshold;
  };
  const Case cases[] = {
      {"zero query", Metric::Cosine, std::vector<float>(8, 0.0f), 0.5f},
      {"tiny query", Metric::Euclidean, std::vector<float>(8, 1e-12f), 0.0f},
      {"huge query", Metric::Dot, std::vector<float>(8, 1e12f), 1e30f},
      {"short query", Metric::Dot, std::vector<float>(query.begin(), query.end() - 1), 1e30f},
      {"non-finite query", Metric::Dot, std::vector<float>(8, inf), 1e30f},
      {"infinite threshold", Metric::Dot, query, inf},
      {"NaN threshold", Metric::Cosine, query, nan},
      {"negative euclidean threshold", Metric::Euclidean, query, -1.0f},
  };
  for (const Case& c : cases) {
    const Int8ScoreBounds bounds(c.metric, c.query, 8);
    const std::vector<bool> reach = reachable(bounds, rows.slabs, c.threshold);
    for (size_t r = 0; r < 32; ++r) EXPECT_TRUE(reach[r]) << c.name << " row " << r;
  }
}

}  // namespace
}  // namespace zelkra::ann
