/*
 * Compares the distance kernels with slow reference loops, by bit pattern where magnitudes are
 * ordinary and within a tolerance where they are extreme. The random tests put rows in flat
 * row-major arrays, pass them to the kernels as views, then recompute each row's result from the
 * same data. Batched calls write into vectors sized beforehand, and blocked calls need the rows
 * laid out in padded blocks first. The SIMD cap outlasts a single call, so the blocked test puts
 * the previous cap back after each level. A table of hand-worked cases and a check that the int8
 * scale cancels complete the set.
 */
#include "zelkra/ann/distance_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace zelkra::ann {
namespace {

// Plain references written from the kernel rules: one f32 accumulator from -0.0, terms in
// ascending order, a root only of a non-empty sum.
float ref_sum_squares(const std::vector<float>& v) {
  // Adding x to -0.0 gives x itself, even when x is -0.0, whereas a start at +0.0 would turn a sum
  // of negative zeros positive and change its bits.
  float s = -0.0f;
  for (size_t i = 0; i < v.size(); ++i) s = s + v[i] * v[i];
  return s;
}

// Has no f64 second pass, so it stands for the kernel only at ordinary magnitudes; the extreme
// ones are compared with f64 sums in a test of their own.
float ref_cosine(const std::vector<float>& q, const std::vector<float>& r) {
  const float nq = q.empty() ? -0.0f : std::sqrt(ref_sum_squares(q));
  const float nr = r.empty() ? -0.0f : std::sqrt(ref_sum_squares(r));
  const float p = nq * nr;
  // The product can be zero because a vector is zero or because small norms underflowed, so the
  // components themselves decide between distance 0 and 1. The comparison accepts -0.0 as zero and
  // counts NaN as non-zero.
  if (p == 0.0f) {
    bool zero = true;
    for (float x : q) zero = zero && x == 0.0f;
    for (float x : r) zero = zero && x == 0.0f;
    return zero ? 0.0f : 1.0f;
  }
  float d = -0.0f;
  // The dot product stops at the shorter vector while the norms above took every component, so for
  // {1, 1} against {1} the quotient is 1 / sqrt(2), not 1.
  for (size_t i = 0; i < std::min(q.size(), r.size()); ++i) d = d + q[i] * r[i];
  float c = d / p;
  // Both comparisons are false for NaN, so a NaN quotient passes through the clamp unchanged.
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

// Sums over the raw codes and brings the scale in once per sum, after the loop. Multiplying each
// code by the scale first would round differently and break the equality of bits.
float ref_cosine_int8(const std::vector<float>& q, const std::vector<int8_t>& k, float s) {
  float d = -0.0f;
  for (size_t i = 0; i < std::min(q.size(), k.size()); ++i) d = d + float(k[i]) * q[i];
  float kk = -0.0f;
  for (int8_t c : k) kk = kk + float(c) * float(c);
  // The scale multiplies the root, not the squares, so a scale of 0.0 or -0.0 gives a zero norm
  // even when the codes are not zero.
  const float nk = (k.empty() ? -0.0f : std::sqrt(kk)) * s;
  const float sq = ref_sum_squares(q);
  const float p = (q.empty() ? -0.0f : std::sqrt(sq)) * nk;
  // A row counts as zero here through its codes or its scale. With a zero query the distance is 0;
  // if only one side is zero it is 1.
  if (p == 0.0f) return nk == 0.0f && sq == 0.0f ? 0.0f : 1.0f;
  float c = (s * d) / p;
  if (c < -1.0f) c = -1.0f;
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}

float ref_euclidean(const std::vector<float>& q, const std::vector<float>& r) {
  const size_t m = std::min(q.size(), r.size());
  // The early return yields -0.0 for no components, while two equal non-empty vectors give +0.0,
  // because each squared difference is +0.0.
  if (m == 0) return -0.0f;
  float s = -0.0f;
  for (size_t i = 0; i < m; ++i) s = s + (q[i] - r[i]) * (q[i] - r[i]);
  return std::sqrt(s);
}

// Gathers the sums for all three metrics in one pass and picks by metric at the end. Unlike in the
// cosine distances, both norms stop at the common prefix m, so components past it have no
// influence.
float ref_int8_similarity(Metric metric, const std::vector<float>& q, const std::vector<int8_t>& k,
                          float s) {
  const size_t m = std::min(q.size(), k.size());
  float dot = -0.0f, a = -0.0f, b = -0.0f, e = -0.0f;
  for (size_t i = 0; i < m; ++i) {
    // The product is rounded to f32 once, and that rounded value enters every sum below.
    const float v = float(k[i]) * s;
    dot = dot + q[i] * v;
    a = a + q[i] * q[i];
    b = b + v * v;
    e = e + (q[i] - v) * (q[i] - v);
  }
  if (metric == Metric::Dot) return dot;
  if (metric == Metric::Euclidean) return m == 0 ? -0.0f : std::sqrt(e);
  // Catches zero vectors before the division, which would otherwise be 0 / 0. It also covers m =
  // 0, since -0.0 compares equal to 0.0, so an empty cosine scores +0.0 while the other two
  // metrics return -0.0.
  if (a == 0.0f || b == 0.0f) return 0.0f;
  // Multiplies two separate roots; the root of a x b could round to other bits, and the product
  // could leave the f32 range sooner.
  return dot / (std::sqrt(b) * std::sqrt(a));
}

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal an identical NaN, neither of
// which a float comparison does.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Draws everything from one generator with a fixed seed, so a failure can be repeated. An added or
// removed draw shifts all the values that follow it.
struct RandomVectors {
  std::mt19937 rng{12345};
  // Mostly normal values, with exact zeros and negative zeros sprinkled in.
  std::vector<float> floats(size_t n) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // The range includes both ends, so 0 and 1 out of 16 values give on average one component in
    // eight that is a zero of either sign.
    std::uniform_int_distribution<int> pick(0, 15);
    std::vector<float> v(n);
    for (float& x : v) {
      const int p = pick(rng);
      x = p == 0 ? 0.0f : p == 1 ? -0.0f : normal(rng);
    }
    return v;
  }
  std::vector<int8_t> codes(size_t n) {
    // -128 is never drawn; a test that wants this code has to write it in itself.
    std::uniform_int_distribution<int> code(-127, 127);
    std::vector<int8_t> v(n);
    for (int8_t& c : v) c = static_cast<int8_t>(code(rng));
    return v;
  }
};

// Every kernel, single-row and batched, equals the reference bit for bit for every dimension
// from 1 to 1024, with queries shorter and longer than the rows, all-zero rows and queries,
// zero and negative-zero scales.
TEST(DistanceKernels, EqualTheReferenceBitForBitOnEveryDimension) {
  RandomVectors gen;
  constexpr size_t kRows = 11;  // one batch of eight and a tail of three
  for (size_t dim = 1; dim <= 1024; ++dim) {
    std::vector<float> f32(kRows * dim);
    std::vector<int8_t> codes(kRows * dim);
    std::vector<float> scales(kRows);
    for (size_t r = 0; r < kRows; ++r) {
      std::vector<float> row = gen.floats(dim);
      std::vector<int8_t> code = gen.codes(dim);
      float scale = std::uniform_real_distribution<float>(0.001f, 0.1f)(gen.rng);
      // Rows 3 to 8 are fixed special cases: zero floats of either sign, zero codes under a
      // non-zero scale, zero scales over random codes, and a constant row.
      if (r == 3) std::fill(row.begin(), row.end(), 0.0f);
      if (r == 4) std::fill(row.begin(), row.end(), -0.0f);
      if (r == 5) std::fill(code.begin(), code.end(), int8_t{0});
      if (r == 6) scale = 0.0f;
      if (r == 7) scale = -0.0f;
      if (r == 8) row.assign(dim, 0.5f);  // the query below may equal it
      std::copy(row.begin(), row.end(), f32.begin() + r * dim);
      std::copy(code.begin(), code.end(), codes.begin() + r * dim);
      scales[r] = scale;
    }
    // For dim 10 the query lengths are 10, 7 and 12. For dim up to 3 the middle one is 0, which
    // covers the empty query.
    const size_t lengths[] = {dim, dim > 3 ? dim - 3 : 0, dim + 2};
    for (const size_t query_len : lengths) {
      std::vector<float> query = gen.floats(query_len);
      if (dim % 7 == 0) std::fill(query.begin(), query.end(), 0.0f);
      // Runs after the zero fill, so at dim 77, a multiple of both 7 and 11, the query ends up as
      // 0.5 throughout.
      if (dim % 11 == 0) query.assign(query_len, 0.5f);
      std::vector<uint32_t> ordinals(kRows);
      // Filling from the back gives 10, 9, ..., 0, so out[j] belongs to row 10 - j. A kernel that
      // ignored the ordinals or stored results by row number would fail.
      std::iota(ordinals.rbegin(), ordinals.rend(), 0u);  // not in row order
      const F32RowsView rows{f32.data(), dim};
      const Int8RowsView int8_rows{codes.data(), scales.data(), dim};
      std::vector<float> cos(kRows), euc(kRows), cos8(kRows), sim[3];
      space::cosine_distances(query, rows, ordinals, cos.data());
      space::euclidean_distances(query, rows, ordinals, euc.data());
      space::cosine_distances_int8(query, int8_rows, ordinals, cos8.data());
      for (int m = 0; m < 3; ++m) {
        // The kernel writes through a bare pointer, so the vector must have its full size before
        // the call.
        sim[m].resize(kRows);
        int8_similarities(static_cast<Metric>(m), query, int8_rows, ordinals, sim[m].data());
      }
      for (size_t j = 0; j < kRows; ++j) {
        const uint32_t r = ordinals[j];
        const std::vector<float> row(f32.begin() + r * dim, f32.begin() + (r + 1) * dim);
        const std::vector<int8_t> code(codes.begin() + r * dim, codes.begin() + (r + 1) * dim);
        const float scale = scales[r];
        const uint32_t want_cos = bits(ref_cosine(query, row));
        const uint32_t want_euc = bits(ref_euclidean(query, row));
        const uint32_t want_cos8 = bits(ref_cosine_int8(query, code, scale));
        ASSERT_EQ(bits(space::cosine_distance(query, row)), want_cos) << dim << " row " << r;
        ASSERT_EQ(bits(cos[j]), want_cos) << dim << " row " << r;
        ASSERT_EQ(bits(space::euclidean_distance(query, row)), want_euc) << dim << " row " << r;
        ASSERT_EQ(bits(euc[j]), want_euc) << dim << " row " << r;
        ASSERT_EQ(bits(space::cosine_distance_int8(query, code, scale)), want_cos8) << dim;
        ASSERT_EQ(bits(cos8[j]), want_cos8) << dim << " row " << r;
        for (int m = 0; m < 3; ++m) {
          const Metric metric = static_cast<Metric>(m);
          const uint32_t want = bits(ref_int8_similarity(metric, query, code, scale));
          ASSERT_EQ(bits(int8_similarity(metric, query, code, scale)), want) << dim << " " << m;
          ASSERT_EQ(bits(sim[m][j]), want) << dim << " metric " << m << " row " << r;
        }
      }
    }
  }
}

// Every SIMD level the CPU runs, up to the CPU's own (the cap restored after each).
std::vector<SimdLevel> runnable_levels() {
  std::vector<SimdLevel> levels;
  for (const SimdLevel level : {SimdLevel::Scalar, SimdLevel::Avx2, SimdLevel::Avx512}) {
    // Relies on the enumerators ascending from narrowest to widest. A cap above the CPU's level
    // would have no effect, and the caller's check of simd_level() would then fail.
    if (level <= cpu_simd_level()) levels.push_back(level);
  }
  return levels;
}

void blocked_scores_equal_the_reference(int level);

// The blocked int8 scores equal the reference bit for bit at every SIMD level the CPU runs:
// every metric, row counts that leave a partial last block (and an odd count of blocks, which
// AVX-512 takes in pairs), runs of blocks that start past the first, queries shorter and longer
// than the rows, dimensions off every vector width, with and without the kept cosine value
// squares (which stand in only when the query covers the full width), zero rows, rows of the
// extreme codes -128 and 127, and zero or negative-zero scales.
TEST(DistanceKernels, BlockedInt8ScoresEqualTheReferenceBitForBit) {
  for (const SimdLevel level : runnable_levels()) {
    const SimdLevel previous = limit_simd_level(level);
    ASSERT_EQ(simd_level(), level);
    blocked_scores_equal_the_reference(static_cast<int>(level));
    // A failed ASSERT inside the helper returns only from the helper, so this line still runs and
    // the next level starts from the previous cap.
    limit_simd_level(previous);
  }
}

// Returns void, as the ASSERT macros require. The level parameter only labels failure messages;
// the level in force is the cap set by the caller.
void blocked_scores_equal_the_reference(int level) {
  // Seeded afresh on each call, so every SIMD level is tested on the same data.
  RandomVectors gen;
  const size_t dims[] = {1, 3, 8, 13, 17, 64, 127, 128, 300, 768};
  const size_t row_counts[] = {1, 7, 8, 9, 24, 40, 77};
  for (const size_t dim : dims) {
    for (const size_t n : row_counts) {
      std::vector<int8_t> codes = gen.codes(n * dim);
      std::vector<float> scales(n);
      for (size_t r = 0; r < n; ++r) {
        scales[r] = std::uniform_real_distribution<float>(0.001f, 0.1f)(gen.rng);
      }
      // The guards keep each special row inside the array: with n = 7 rows 1, 3, 5 and 6 are
      // special, and row 10 joins from n = 24 on.
      if (n > 2) std::fill(codes.begin() + dim, codes.begin() + 2 * dim, int8_t{0});
      if (n > 3) scales[3] = 0.0f;
      if (n > 5) scales[5] = -0.0f;
      if (n > 6) std::fill(codes.begin() + 6 * dim, codes.begin() + 7 * dim, int8_t{-128});
      if (n > 10) std::fill(codes.begin() + 10 * dim, codes.begin() + 11 * dim, int8_t{127});
      std::vector<int8_t> blocked_codes;
      std::vector<float> blocked_scales;
      block_int8_rows({codes.data(), scales.data(), dim}, n, blocked_codes, blocked_scales);
      // Rounds up to whole blocks: 9 rows give (9 + 7) / 8 = 2 blocks, hence 16 scales, 7 of them
      // padding.
      const size_t blocks = (n + kInt8BlockRows - 1) / kInt8BlockRows;
      ASSERT_EQ(blocked_scales.size(), blocks * kInt8BlockRows);
      const std::vector<float> squares =
          int8_block_value_squares({blocked_codes.data(), blocked_scales.data(), dim}, blocks);
      const size_t lengths[] = {dim, dim > 3 ? dim - 3 : 0, dim + 2};
      for (const size_t query_len : lengths) {
        std::vector<float> query = gen.floats(query_len);
        if (dim == 13) std::fill(query.begin(), query.end(), 0.0f);
        for (int m = 0; m < 3; ++m) {
          const Metric metric = static_cast<Metric>(m);
          for (const bool kept : {false, true}) {
            const Int8BlockedRowsView view{blocked_codes.data(), blocked_scales.data(), dim,
                                           kept ? squares.data() : nullptr};
            // All blocks at once, and every block from the second on (when there is one).
            for (const size_t first : {size_t{0}, std::min<size_t>(1, blocks - 1)}) {
              // Output counts from block `first`, not from block 0. With a single block, `first`
              // is 0 in both passes.
              std::vector<float> out((blocks - first) * kInt8BlockRows);
              int8_block_similarities(metric, query, view, first, blocks - first, out.data());
              // Stops at n, so the padding rows are scored but not compared. For n = 9 and first =
              // 1 only row 8 is checked, at out[0].
              for (size_t r = first * kInt8BlockRows; r < n; ++r) {
                const std::vector<int8_t> code(codes.begin() + r * dim,
                                               codes.begin() + (r + 1) * dim);
                ASSERT_EQ(bits(out[r - first * kInt8BlockRows]),
                          bits(ref_int8_similarity(metric, query, code, scales[r])))
                    << "level " << level << " dim " << dim << " rows " << n << " query "
                    << query_len << " metric " << m << " kept " << kept << " row " << r;
              }
            }
          }
        }
      }
    }
  }
}

// Vectors of magnitude 1e-30 to 1e30, whose f32 squares and products leave the range of f32, are
// measured as f64 measures them, within rounding: every kernel, single-row, batched and blocked,
// whatever the magnitudes of the query and the row.
TEST(DistanceKernels, ExtremeMagnitudesMeasureAsInDoublePrecision) {
  std::mt19937 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> code(-127, 127);
  constexpr size_t kDim = 20, kRows = 11;
  // Squares of 1e30 overflow f32 and those of 1e-30 vanish. Squares near 1e-30, from components of
  // 1e-15, are still representable but their sum lies below 2^-80, so they need the f64 pass too.
  const double magnitudes[] = {1e-30, 1e-15, 1.0, 1e15, 1e30};
  const auto scaled = [&](double magnitude) {
    std::vector<float> v(kDim);
    for (float& x : v) x = static_cast<float>(normal(rng) * magnitude);
    return v;
  };
  // Returns the similarity, so callers subtract it from 1 to get the distance. The f64 sums stay
  // far inside their range: even a x b is only about 1e122 at the largest magnitudes.
  const auto cosine = [](const std::vector<float>& q, const std::vector<double>& r) {
    double d = 0, a = 0, b = 0;
    for (size_t i = 0; i < kDim; ++i) {
      d += q[i] * r[i];
      // Widening one factor first makes the product f64; a plain q[i] * q[i] would be computed in
      // f32 and overflow at 1e30.
      a += double{q[i]} * q[i];
      b += r[i] * r[i];
    }
    return d / std::sqrt(a * b);
  };
  const auto euclidean = [](const std::vector<float>& q, const std::vector<double>& r) {
    double e = 0;
    for (size_t i = 0; i < kDim; ++i) e += (q[i] - r[i]) * (q[i] - r[i]);
    return std::sqrt(e);
  };
  for (const double query_magnitude : magnitudes) {
    const std::vector<float> query = scaled(query_magnitude);
    std::vector<float> f32, scales;
    std::vector<int8_t> codes;
    for (size_t r = 0; r < kRows; ++r) {
      const std::vector<float> row = scaled(magnitudes[r % std::size(magnitudes)]);
      f32.insert(f32.end(), row.begin(), row.end());
      for (size_t i = 0; i < kDim; ++i) codes.push_back(static_cast<int8_t>(code(rng)));
      // Dividing by 127 lets the largest code reach the chosen magnitude. The offset of 2 gives a
      // row's int8 form another magnitude than its f32 form: row 3 is 1e15 as floats and 1e-30 as
      // codes.
      scales.push_back(static_cast<float>(magnitudes[(r + 2) % std::size(magnitudes)] / 127));
    }
    std::vector<uint32_t> ordinals(kRows);
    std::iota(ordinals.begin(), ordinals.end(), 0u);
    const F32RowsView rows{f32.data(), kDim};
    const Int8RowsView int8_rows{codes.data(), scales.data(), kDim};
    std::vector<float> cos(kRows), euc(kRows), cos8(kRows), sim_cos(kRows), sim_euc(kRows),
        sim_dot(kRows);
    space::cosine_distances(query, rows, ordinals, cos.data());
    space::euclidean_distances(query, rows, ordinals, euc.data());
    space::cosine_distances_int8(query, int8_rows, ordinals, cos8.data());
    int8_similarities(Metric::Cosine, query, int8_rows, ordinals, sim_cos.data());
    int8_similarities(Metric::Euclidean, query, int8_rows, ordinals, sim_euc.data());
    int8_similarities(Metric::Dot, query, int8_rows, ordinals, sim_dot.data());
    std::vector<int8_t> blocked_codes;
    std::vector<float> blocked_scales;
    block_int8_rows(int8_rows, kRows, blocked_codes, blocked_scales);
    const size_t blocks = (kRows + kInt8BlockRows - 1) / kInt8BlockRows;
    // Leaves value_squares null, so this covers blocked cosine without precomputed row norms.
    const Int8BlockedRowsView blocked{blocked_codes.data(), blocked_scales.data(), kDim};
    std::vector<float> block_cos(blocks * kInt8BlockRows), block_euc(block_cos.size()),
        block_dot(block_cos.size());
    int8_block_similarities(Metric::Cosine, query, blocked, 0, blocks, block_cos.data());
    int8_block_similarities(Metric::Euclidean, query, blocked, 0, blocks, block_euc.data());
    int8_block_similarities(Metric::Dot, query, blocked, 0, blocks, block_dot.data());
    for (size_t r = 0; r < kRows; ++r) {
      SCOPED_TRACE(testing::Message() << "query " << query_magnitude << " row " << r);
      const std::vector<float> row(f32.begin() + r * kDim, f32.begin() + (r + 1) * kDim);
      const std::vector<int8_t> row_codes(codes.begin() + r * kDim, codes.begin() + (r + 1) * kDim);
      const std::vector<double> wide(row.begin(), row.end());
      std::vector<double> dequantised;
      // The product is formed in f32 and only then widened, because that rounded value is the
      // component the row stands for.
      for (const int8_t c : row_codes) dequantised.push_back(static_cast<float>(c) * scales[r]);
      const double want_cos = 1.0 - cosine(query, wide), want_euc = euclidean(query, wide);
      const double want_cos8 = cosine(query, dequantised);
      const double want_euc8 = euclidean(query, dequantised);
      EXPECT_NEAR(space::cosine_distance(query, row), want_cos, 1e-6);
      EXPECT_NEAR(cos[r], want_cos, 1e-6);
      // The tolerance is relative because distances here span many orders of magnitude; an
      // absolute 1e-6 would accept any tiny result and reject correct large ones. Cosines stay
      // within -1 to 1, so an absolute bound suits them.
      EXPECT_NEAR(space::euclidean_distance(query, row), want_euc, 1e-6 * want_euc);
      EXPECT_NEAR(euc[r], want_euc, 1e-6 * want_euc);
      EXPECT_NEAR(space::cosine_distance_int8(query, row_codes, scales[r]), 1.0 - want_cos8, 1e-6);
      EXPECT_NEAR(cos8[r], 1.0 - want_cos8, 1e-6);
      for (const float got : {int8_similarity(Metric::Cosine, query, row_codes, scales[r]),
                              sim_cos[r], block_cos[r]}) {
        EXPECT_NEAR(got, want_cos8, 1e-6);
      }
      for (const float got : {int8_similarity(Metric::Euclidean, query, row_codes, scales[r]),
                              sim_euc[r], block_euc[r]}) {
        EXPECT_NEAR(got, want_euc8, 1e-6 * want_euc8);
      }
      // A dot product beyond the range of f32 is infinite, of its true sign; one below it is
      // as small as f32 can tell.
      double want_dot8 = 0;
      for (size_t i = 0; i < kDim; ++i) want_dot8 += query[i] * dequantised[i];
      const float narrowed = static_cast<float>(want_dot8);
      for (const float got :
           {int8_similarity(Metric::Dot, query, row_codes, scales[r]), sim_dot[r], block_dot[r]}) {
        // With query and row both near 1e30 the sum is around 1e60, which narrows to an infinity
        // that the kernel must match in sign.
        if (std::isinf(narrowed)) {
          EXPECT_EQ(got, narrowed);
        } else if (std::fabs(want_dot8) < 1e-36) {
          // Terms this small may have lost bits or vanished in f32, so only the size of the result
          // is bounded, not its value.
          EXPECT_LE(std::fabs(got), 1e-36f);
        } else {
          // Looser than the other bounds, since terms of opposite sign can cancel and leave
          // rounding errors large relative to the total.
          EXPECT_NEAR(got, want_dot8, 1e-5 * std::fabs(want_dot8));
        }
      }
    }
  }
}

TEST(DistanceKernels, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using V = std::vector<float>;
  struct Case {
    const char* name;
    float got;
    float want;
  };
  // The kernel calls run while this table is being built; the loop below only compares the stored
  // results.
  const Case cases[] = {
      {"cosine of opposites", space::cosine_distance(V{1, 2}, V{-1, -2}), 2.0f},
      {"cosine of orthogonals", space::cosine_distance(V{1, 0}, V{0, 5}), 1.0f},
      {"cosine of two zero vectors", space::cosine_distance(V{0, -0.0f}, V{0, 0}), 0.0f},
      {"cosine of a zero query", space::cosine_distance(V{0, 0}, V{0, 1}), 1.0f},
      {"cosine of a zero row", space::cosine_distance(V{1, 0}, V{0, 0}), 1.0f},
      // The longer query's norm covers all its components: cos = 1 / sqrt(2).
      {"cosine, query longer than row", space::cosine_distance(V{1, 1}, V{1}),
       1.0f - 1.0f / std::sqrt(2.0f)},
      {"euclidean of an empty row", space::euclidean_distance(V{1, 2}, V{}), -0.0f},
      {"euclidean 3-4-5", space::euclidean_distance(V{0, 0}, V{3, 4}), 5.0f},
      {"int8 cosine, zero codes, zero query",
       space::cosine_distance_int8(V{0, 0}, std::vector<int8_t>{0, 0}, 0.5f), 0.0f},
      {"int8 cosine, zero scale, zero query",
       space::cosine_distance_int8(V{0, 0}, std::vector<int8_t>{0, 0}, 0.0f), 0.0f},
      {"int8 cosine, zero scale, non-zero query",
       space::cosine_distance_int8(V{0, 1}, std::vector<int8_t>{0, 0}, 0.0f), 1.0f},
      {"int8 cosine, zero codes, non-zero query",
       space::cosine_distance_int8(V{1, 0}, std::vector<int8_t>{0, 0}, 0.25f), 1.0f},
      {"int8 cosine score of a zero vector",
       int8_similarity(Metric::Cosine, V{1, 2}, std::vector<int8_t>{0, 0}, 0.5f), 0.0f},
      {"int8 scores of no components",
       int8_similarity(Metric::Cosine, V{}, std::vector<int8_t>{1}, 0.5f), 0.0f},
  };
  for (const Case& c : cases) {
    // Compares bits, so the -0.0 expected for an empty Euclidean sum is not satisfied by +0.0.
    // EXPECT lets the remaining cases run after a failure.
    EXPECT_EQ(bits(c.got), bits(c.want)) << c.name << ": " << c.got << " vs " << c.want;
  }
  // Self-distance is 0 within rounding.
  EXPECT_NEAR(space::cosine_distance(V{1, 2, 3}, V{1, 2, 3}), 0.0f, 1e-6f);
  // A NaN quotient stays NaN through the clamp.
  EXPECT_TRUE(std::isnan(space::cosine_distance(V{nan, 1}, V{1, 1})));
  // The Euclidean ranking key of an exact match is -0.0, above every other distance.
  const float exact =
      int8_similarity(Metric::Euclidean, V{0.5f, -1.0f}, std::vector<int8_t>{1, -2}, 0.5f);
  // Codes {1, -2} at scale 0.5 dequantise to exactly {0.5, -1}, so the distance is +0.0 and its
  // negated key -0.0. The bits are compared because -0.0 == 0.0 holds for doubles.
  EXPECT_EQ(std::bit_cast<uint64_t>(int8_ranking_key(Metric::Euclidean, exact)),
            std::bit_cast<uint64_t>(-0.0));
  EXPECT_GT(int8_ranking_key(Metric::Euclidean, exact), int8_ranking_key(Metric::Euclidean, 0.1f));
}

// The int8 cosine distance equals the f32 cosine distance of the dequantised row up to
// rounding, whatever the positive scale.
TEST(DistanceKernels, Int8CosineFollowsTheDequantisedRow) {
  RandomVectors gen;
  for (const float scale : {1e-4f, 0.01f, 3.0f}) {
    for (int trial = 0; trial < 50; ++trial) {
      const std::vector<float> query = gen.floats(64);
      const std::vector<int8_t> codes = gen.codes(64);
      std::vector<float> row(64);
      // Each component is rounded here, whereas the int8 kernel sums unscaled codes, so the two
      // distances agree within a tolerance and not bit for bit.
      for (size_t i = 0; i < 64; ++i) row[i] = float(codes[i]) * scale;
      EXPECT_NEAR(space::cosine_distance_int8(query, codes, scale),
                  space::cosine_distance(query, row), 1e-5f);
    }
  }
}

}  // namespace
}  // namespace zelkra::ann
