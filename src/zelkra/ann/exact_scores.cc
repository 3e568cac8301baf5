#include "zelkra/ann/exact_scores.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZELKRA_EXACT_SCORES_AVX2 1
#endif

namespace zelkra::ann {
namespace {

constexpr uint8_t kCosineCode = 0;
constexpr uint8_t kDotCode = 1;
// Rows scored side by side: two registers of four double lanes.
constexpr size_t kExactLanes = 8;

// The three sums of one row as exact_metric_value keeps them.
struct ExactRowSums {
  double dot = -0.0;
  double stored_squares = -0.0;
  double diff_squares = -0.0;
};

double query_squares_of(std::span<const float> query) {
  double sum = -0.0;
  for (const float x : query) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

// exact_metric_value's last step, narrowed to f32; `n` is the common prefix.
float finish_exact(uint8_t metric, const ExactRowSums& s, double query_squares, bool query_empty,
                   size_t n) {
  if (metric == kDotCode) return static_cast<float>(s.dot);
  if (metric == kCosineCode) {
    if (query_empty || s.stored_squares == 0.0 || query_squares == 0.0) return 0.0f;
    return static_cast<float>(s.dot / (std::sqrt(s.stored_squares) * std::sqrt(query_squares)));
  }
  return static_cast<float>(n == 0 ? s.diff_squares : std::sqrt(s.diff_squares));
}

// Adds components [from, n) of the row to its sums, and for cosine the squares of [n, width).
void scalar_row_tail(uint8_t metric, const float* row, const float* q, size_t from, size_t n,
                     size_t width, ExactRowSums& s) {
  for (size_t i = from; i < n; ++i) {
    const double x = row[i];
    const double y = q[i];
    if (metric == kCosineCode || metric == kDotCode) {
      s.dot += x * y;
      if (metric == kCosineCode) s.stored_squares += x * x;
    } else {
      const double d = x - y;
      s.diff_squares += d * d;
    }
  }
  if (metric == kCosineCode) {
    for (size_t i = n; i < width; ++i) {
      const double x = row[i];
      s.stored_squares += x * x;
    }
  }
}

#if defined(ZELKRA_EXACT_SCORES_AVX2)

// Components [0, n rounded down to 4) of eight rows: each group of four components of four rows
// is loaded, transposed so that one register holds one component of the four rows, and widened
// to doubles; each lane then does the single-row score's double operations in its order.
template <uint8_t M>
__attribute__((target("avx2"))) size_t exact_lanes_avx2(const float* q, size_t n,
                                                        const float* const (&rows)[kExactLanes],
                                                        ExactRowSums (&sums)[kExactLanes]) {
  __m256d a[2], b[2];
  for (size_t h = 0; h < 2; ++h) a[h] = b[h] = _mm256_set1_pd(-0.0);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t h = 0; h < 2; ++h) {
      __m128 t0 = _mm_loadu_ps(rows[4 * h] + i), t1 = _mm_loadu_ps(rows[4 * h + 1] + i);
      __m128 t2 = _mm_loadu_ps(rows[4 * h + 2] + i), t3 = _mm_loadu_ps(rows[4 * h + 3] + i);
      _MM_TRANSPOSE4_PS(t0, t1, t2, t3);
      const __m128 t[4] = {t0, t1, t2, t3};
      for (size_t k = 0; k < 4; ++k) {
        const __m256d x = _mm256_cvtps_pd(t[k]);
        const __m256d y = _mm256_set1_pd(static_cast<double>(q[i + k]));
        if constexpr (M == kCosineCode || M == kDotCode) {
          a[h] = _mm256_add_pd(a[h], _mm256_mul_pd(x, y));
          if constexpr (M == kCosineCode) b[h] = _mm256_add_pd(b[h], _mm256_mul_pd(x, x));
        } else {
          const __m256d d = _mm256_sub_pd(x, y);
          a[h] = _mm256_add_pd(a[h], _mm256_mul_pd(d, d));
        }
      }
    }
  }
  for (size_t h = 0; h < 2; ++h) {
    double first[4], second[4];
    _mm256_storeu_pd(first, a[h]);
    _mm256_storeu_pd(second, b[h]);
    for (size_t l = 0; l < 4; ++l) {
      ExactRowSums& s = sums[4 * h + l];
      if constexpr (M == kCosineCode || M == kDotCode) {
        s.dot = first[l];
        s.stored_squares = second[l];
      } else {
        s.diff_squares = first[l];
      }
    }
  }
  return i;
}

#endif

template <uint8_t M>
void exact_scores_of(std::span<const float> query, const F32RowsView& rows,
                     std::span<const uint32_t> ordinals, float* out) {
  const size_t width = rows.width;
  const size_t n = std::min(width, query.size());
  const double query_squares = M == kCosineCode ? query_squares_of(query) : -0.0;
  size_t j = 0;
#if defined(ZELKRA_EXACT_SCORES_AVX2)
  if (cpu_has_avx2()) {
    // A last group short of eight rows fills its spare lanes with its last row and keeps only
    // the lanes of its own rows: the lanes never mix.
    for (; j < ordinals.size(); j += kExactLanes) {
      const size_t rows_here = std::min(kExactLanes, ordinals.size() - j);
      const float* r[kExactLanes];
      for (size_t l = 0; l < kExactLanes; ++l) {
        r[l] = rows.data + size_t{ordinals[j + std::min(l, rows_here - 1)]} * width;
      }
      ExactRowSums sums[kExactLanes];
      const size_t done = exact_lanes_avx2<M>(query.data(), n, r, sums);
      for (size_t l = 0; l < rows_here; ++l) {
        scalar_row_tail(M, r[l], query.data(), done, n, width, sums[l]);
        out[j + l] = finish_exact(M, sums[l], query_squares, query.empty(), n);
      }
    }
  }
#endif
  for (; j < ordinals.size(); ++j) {
    ExactRowSums s;
    scalar_row_tail(M, rows.data + size_t{ordinals[j]} * width, query.data(), 0, n, width, s);
    out[j] = finish_exact(M, s, query_squares, query.empty(), n);
  }
}

}  // namespace

void exact_metric_scores(uint8_t metric, std::span<const float> query, const F32RowsView& rows,
                         std::span<const uint32_t> ordinals, float* out) {
  switch (metric) {
    case kCosineCode:
      return exact_scores_of<kCosineCode>(query, rows, ordinals, out);
    case kDotCode:
      return exact_scores_of<kDotCode>(query, rows, ordinals, out);
    default:
      return exact_scores_of<2>(query, rows, ordinals, out);
  }
}

bool exact_scores_vectorised() {
#if defined(ZELKRA_EXACT_SCORES_AVX2)
  return cpu_has_avx2();
#else
  return false;
#endif
}

}  // namespace zelkra::ann
