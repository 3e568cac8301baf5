#include "zelkra/ann/distance_kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__) || (defined(__x86_64__) && defined(__GNUC__))
#include <immintrin.h>
#endif

namespace zelkra::ann {
namespace {

// Rows scored side by side by one batched call: enough independent accumulators to hide the
// latency of a floating-point add, few enough to keep them in registers.
constexpr size_t kLanes = 8;

// sqrt of a sum of `count` terms: an empty sum stays -0.0 and takes no root.
float root_of_sum(float sum, size_t count) { return count == 0 ? -0.0f : std::sqrt(sum); }

float squared_sum(std::span<const float> v) {
  float sum = -0.0f;
  for (const float x : v) sum += x * x;
  return sum;
}

bool all_zero(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

float clamp_unit(float c) {
  if (c < -1.0f) return -1.0f;
  if (c > 1.0f) return 1.0f;
  return c;  // NaN stays NaN
}

// The end of the f32 cosine distance once the three sums are known.
float finish_cosine(float query_norm, std::span<const float> query, float row_norm,
                    std::span<const float> row, float dot) {
  const float p = query_norm * row_norm;
  if (p == 0.0f) return all_zero(query) && all_zero(row) ? 0.0f : 1.0f;
  return 1.0f - clamp_unit(dot / p);
}

float finish_cosine_int8(float query_squares, size_t query_len, float code_squares, size_t code_len,
                         float scale, float dot) {
  const float code_norm = root_of_sum(code_squares, code_len) * scale;
  const float p = root_of_sum(query_squares, query_len) * code_norm;
  if (p == 0.0f) return code_norm == 0.0f && query_squares == 0.0f ? 0.0f : 1.0f;
  return 1.0f - clamp_unit((scale * dot) / p);
}

float finish_similarity(Metric metric, float dot, float query_squares, float value_squares,
                        float diff_squares, size_t m) {
  switch (metric) {
    case Metric::Cosine:
      if (query_squares == 0.0f || value_squares == 0.0f) return 0.0f;
      return dot / (std::sqrt(value_squares) * std::sqrt(query_squares));
    case Metric::Dot:
      return dot;
    case Metric::Euclidean:
      return root_of_sum(diff_squares, m);
  }
  return 0.0f;
}

// Whether the f32 score of a row may be wrong by the range of f32 rather than by its rounding:
// the cosine norms or the Euclidean squared differences left it, or a dot product's terms
// overflowed (a sum that is infinite or NaN, where the true one may be finite or of another
// sign). Such a row is scored again in f64 (wide_int8_similarity). A dot product that
// underflows is as small as f32 scores can tell.
bool needs_wide(Metric metric, float dot, float query_squares, float value_squares,
                float diff_squares) {
  switch (metric) {
    case Metric::Cosine:
      return !int8_squares_in_range(query_squares) || !int8_squares_in_range(value_squares);
    case Metric::Euclidean:
      return !int8_squares_in_range(diff_squares);
    case Metric::Dot:
      return !std::isfinite(dot);
  }
  return false;
}

// The int8 similarity of one row in f64, each component dequantised as code x scale in f32 and
// widened, narrowed to f32 at the end: every f32 vector's squares fit f64. `code(i)` is
// component i's code, for i < m.
template <class Code>
float wide_int8_similarity(Metric metric, std::span<const float> query, size_t m, Code code,
                           float scale) {
  double dot = -0.0, query_squares = -0.0, value_squares = -0.0, diff_squares = -0.0;
  for (size_t i = 0; i < m; ++i) {
    const double v = static_cast<float>(code(i)) * scale;
    const double q = query[i];
    dot += q * v;
    query_squares += q * q;
    value_squares += v * v;
    diff_squares += (q - v) * (q - v);
  }
  switch (metric) {
    case Metric::Cosine:
      if (query_squares == 0.0 || value_squares == 0.0) return 0.0f;
      return static_cast<float>(dot / (std::sqrt(value_squares) * std::sqrt(query_squares)));
    case Metric::Dot:
      return static_cast<float>(dot);
    case Metric::Euclidean:
      return m == 0 ? -0.0f : static_cast<float>(std::sqrt(diff_squares));
  }
  return 0.0f;
}

// For cosine, whose value does not change with the query's length: the query scaled by a power
// of two so that its squares sum within the range of f32 (exact, and only when they would not),
// in `scaled`; otherwise the query itself.
std::span<const float> cosine_query_in_range(Metric metric, std::span<const float> query, size_t m,
                                             float query_squares, std::vector<float>& scaled) {
  if (metric != Metric::Cosine || int8_squares_in_range(query_squares)) return query;
  float largest = 0.0f;
  for (size_t i = 0; i < m; ++i) largest = std::max(largest, std::fabs(query[i]));
  if (largest == 0.0f || !std::isfinite(largest)) return query;
  const int exponent = std::ilogb(largest);
  scaled.assign(query.begin(), query.end());
  for (float& x : scaled) x = std::ldexp(x, -exponent);
  return scaled;
}

// The query the batched int8 kernels read (cosine_query_in_range over its first m values) and,
// in `squares`, the sum of those values' squares in ascending order.
std::span<const float> query_with_squares(Metric metric, std::span<const float> given, size_t m,
                                          std::vector<float>& scaled, float& squares) {
  const auto sum_squares = [m](std::span<const float> q) {
    float sum = -0.0f;
    for (size_t i = 0; i < m; ++i) sum += q[i] * q[i];
    return sum;
  };
  squares = sum_squares(given);
  const std::span<const float> query = cosine_query_in_range(metric, given, m, squares, scaled);
  if (query.data() != given.data()) squares = sum_squares(query);
  return query;
}

// Calls `lanes(first, count, out)` for groups of up to kLanes ordinals: full groups through the
// fixed-width instance (which the compiler unrolls), the tail one row at a time.
template <class Full, class Single>
void for_each_group(std::span<const uint32_t> ordinals, float* out, Full full, Single single) {
  size_t j = 0;
  for (; j + kLanes <= ordinals.size(); j += kLanes) full(ordinals.data() + j, out + j);
  for (; j < ordinals.size(); ++j) out[j] = single(ordinals[j]);
}

// Lane engine: per-row sums for kLanes rows side by side over components [0, m), each sum in
// ascending component order. With SSE2, four components of four rows are loaded and transposed
// so that one vector holds one component of four rows: each vector lane is one row's
// accumulator, doing exactly the single-precision operations of the single-row kernel. The last
// m % 4 components continue lane by lane in scalar code. `term(acc, q, x, scale)` adds one
// component's terms to a row's sums; it is written once for floats and vectors.
template <size_t S>
using LaneSums = float[kLanes][S];

inline float load_component(const float* p) { return *p; }
inline float load_component(const int8_t* p) { return static_cast<float>(*p); }

#if defined(__SSE2__)
using Vec4 = __m128;
inline Vec4 load_four(const float* p) { return _mm_loadu_ps(p); }
inline Vec4 load_four(const int8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  __m128i b = _mm_cvtsi32_si128(word);
  b = _mm_unpacklo_epi8(b, b);
  b = _mm_unpacklo_epi16(b, b);
  return _mm_cvtepi32_ps(_mm_srai_epi32(b, 24));  // sign-extended codes, exact in f32
}
#endif

template <size_t S, class Elem, class Term>
void lane_sums(const float* q, size_t m, const Elem* const (&rows)[kLanes],
               const float (&scales)[kLanes], Term term, LaneSums<S>& acc) {
  size_t i = 0;
#if defined(__SSE2__)
  static_assert(kLanes == 8);
  Vec4 sums[2][S];
  for (auto& half : sums) {
    for (Vec4& v : half) v = _mm_set1_ps(-0.0f);
  }
  const Vec4 lane_scales[2] = {_mm_loadu_ps(scales), _mm_loadu_ps(scales + 4)};
  for (; i + 4 <= m; i += 4) {
    for (size_t h = 0; h < 2; ++h) {
      Vec4 t0 = load_four(rows[4 * h] + i), t1 = load_four(rows[4 * h + 1] + i);
      Vec4 t2 = load_four(rows[4 * h + 2] + i), t3 = load_four(rows[4 * h + 3] + i);
      _MM_TRANSPOSE4_PS(t0, t1, t2, t3);  // t_k: component i + k of the four rows
      term(sums[h], _mm_set1_ps(q[i]), t0, lane_scales[h]);
      term(sums[h], _mm_set1_ps(q[i + 1]), t1, lane_scales[h]);
      term(sums[h], _mm_set1_ps(q[i + 2]), t2, lane_scales[h]);
      term(sums[h], _mm_set1_ps(q[i + 3]), t3, lane_scales[h]);
    }
  }
  for (size_t h = 0; h < 2; ++h) {
    for (size_t k = 0; k < S; ++k) {
      float lanes[4];
      _mm_storeu_ps(lanes, sums[h][k]);
      for (size_t l = 0; l < 4; ++l) acc[4 * h + l][k] = lanes[l];
    }
  }
#else
  for (auto& lane : acc) {
    for (float& v : lane) v = -0.0f;
  }
#endif
  for (; i < m; ++i) {
    for (size_t l = 0; l < kLanes; ++l) {
      term(acc[l], q[i], load_component(rows[l] + i), scales[l]);
    }
  }
}

// Adds the squares of the components [from, width) of each row to sum `k` of its lane.
template <size_t S, class Elem>
void lane_square_tail(const Elem* const (&rows)[kLanes], size_t from, size_t width, size_t k,
                      LaneSums<S>& acc) {
  for (size_t i = from; i < width; ++i) {
    for (size_t l = 0; l < kLanes; ++l) {
      const float x = load_component(rows[l] + i);
      acc[l][k] += x * x;
    }
  }
}

constexpr float kUnitScales[kLanes] = {1, 1, 1, 1, 1, 1, 1, 1};

// The cosine distance in f64 (every component widened; `component(i)` is the row's component
// i, of `length`), narrowed to f32: the road of vectors whose f32 squared norm is out of range.
template <class Component>
float wide_cosine_distance(std::span<const float> query, size_t length, Component component) {
  double query_squares = -0.0, row_squares = -0.0, dot = -0.0;
  for (const float x : query) query_squares += static_cast<double>(x) * x;
  for (size_t i = 0; i < length; ++i) {
    const double x = component(i);
    row_squares += x * x;
  }
  const size_t m = std::min(query.size(), length);
  for (size_t i = 0; i < m; ++i) dot += static_cast<double>(query[i]) * component(i);
  const double p = std::sqrt(query_squares) * std::sqrt(row_squares);
  if (p == 0.0) return query_squares == 0.0 && row_squares == 0.0 ? 0.0f : 1.0f;
  const double c = dot / p;
  return static_cast<float>(1.0 - (c < -1.0 ? -1.0 : (c > 1.0 ? 1.0 : c)));
}

// Whether the f32 quotient of the int8 cosine distance may be wrong by range: the query's
// squares, or the scaled products of the norms and of the dot product, left f32.
bool int8_cosine_needs_wide(float query_squares, float code_squares, float scale, float dot) {
  if (!int8_squares_in_range(query_squares)) return true;
  const float p = std::sqrt(query_squares) * (std::sqrt(code_squares) * scale);
  return !std::isfinite(p) || !std::isfinite(scale * dot) || (p != 0.0f && p < 0x1p-80f);
}

float wide_euclidean_distance(std::span<const float> query, const float* row, size_t m) {
  double sum = -0.0;
  for (size_t i = 0; i < m; ++i) {
    const double d = static_cast<double>(query[i]) - static_cast<double>(row[i]);
    sum += d * d;
  }
  return m == 0 ? -0.0f : static_cast<float>(std::sqrt(sum));
}

}  // namespace

namespace space {

float cosine_distance(std::span<const float> query, std::span<const float> row) {
  const float query_squares = squared_sum(query), row_squares = squared_sum(row);
  if (!int8_squares_in_range(query_squares) || !int8_squares_in_range(row_squares)) {
    return wide_cosine_distance(query, row.size(), [&](size_t i) { return double{row[i]}; });
  }
  const float nq = root_of_sum(query_squares, query.size());
  const float nr = root_of_sum(row_squares, row.size());
  const size_t m = std::min(query.size(), row.size());
  float dot = -0.0f;
  for (size_t i = 0; i < m; ++i) dot += query[i] * row[i];
  return finish_cosine(nq, query, nr, row, dot);
}

float cosine_distance_int8(std::span<const float> query, std::span<const int8_t> codes,
                           float scale) {
  const size_t m = std::min(query.size(), codes.size());
  float dot = -0.0f;
  for (size_t i = 0; i < m; ++i) dot += static_cast<float>(codes[i]) * query[i];
  float code_squares = -0.0f;
  for (const int8_t k : codes) code_squares += static_cast<float>(k) * static_cast<float>(k);
  const float query_squares = squared_sum(query);
  if (int8_cosine_needs_wide(query_squares, code_squares, scale, dot)) {
    // The scale cancels: the codes stand for the row.
    return wide_cosine_distance(query, codes.size(), [&](size_t i) {
      return scale == 0.0f ? 0.0 : static_cast<double>(codes[i]);
    });
  }
  return finish_cosine_int8(query_squares, query.size(), code_squares, codes.size(), scale, dot);
}

float euclidean_distance(std::span<const float> query, std::span<const float> row) {
  const size_t m = std::min(query.size(), row.size());
  float sum = -0.0f;
  for (size_t i = 0; i < m; ++i) {
    const float d = query[i] - row[i];
    sum += d * d;
  }
  if (m != 0 && !int8_squares_in_range(sum)) return wide_euclidean_distance(query, row.data(), m);
  return root_of_sum(sum, m);
}

void cosine_distances(std::span<const float> query, const F32RowsView& rows,
                      std::span<const uint32_t> ordinals, float* out) {
  const float query_squares = squared_sum(query);
  const float nq = root_of_sum(query_squares, query.size());
  const size_t width = rows.width;
  const size_t m = std::min(query.size(), width);
  auto full = [&](const uint32_t* ords, float* dst) {
    const float* r[kLanes];
    for (size_t l = 0; l < kLanes; ++l) r[l] = rows.data + size_t{ords[l]} * width;
    LaneSums<2> acc;  // dot, |row|^2
    lane_sums<2>(
        query.data(), m, r, kUnitScales,
        [](auto& sums, auto q, auto x, auto) {
          sums[0] += q * x;
          sums[1] += x * x;
        },
        acc);
    lane_square_tail<2>(r, m, width, 1, acc);
    for (size_t l = 0; l < kLanes; ++l) {
      if (!int8_squares_in_range(query_squares) || !int8_squares_in_range(acc[l][1])) {
        dst[l] = wide_cosine_distance(query, width, [&](size_t i) { return double{r[l][i]}; });
        continue;
      }
      dst[l] = finish_cosine(nq, query, root_of_sum(acc[l][1], width), {r[l], width}, acc[l][0]);
    }
  };
  auto single = [&](uint32_t o) { return cosine_distance(query, rows.row(o)); };
  for_each_group(ordinals, out, full, single);
}

void cosine_distances_int8(std::span<const float> query, const Int8RowsView& rows,
                           std::span<const uint32_t> ordinals, float* out) {
  const float query_squares = squared_sum(query);
  if (!int8_squares_in_range(query_squares)) {
    for (size_t j = 0; j < ordinals.size(); ++j) {
      out[j] = cosine_distance_int8(query, rows.row(ordinals[j]), rows.scales[ordinals[j]]);
    }
    return;
  }
  const size_t width = rows.width;
  const size_t m = std::min(query.size(), width);
  auto full = [&](const uint32_t* ords, float* dst) {
    const int8_t* k[kLanes];
    for (size_t l = 0; l < kLanes; ++l) k[l] = rows.codes + size_t{ords[l]} * width;
    LaneSums<2> acc;  // dot, |codes|^2
    lane_sums<2>(
        query.data(), m, k, kUnitScales,
        [](auto& sums, auto q, auto x, auto) {
          sums[0] += x * q;
          sums[1] += x * x;
        },
        acc);
    lane_square_tail<2>(k, m, width, 1, acc);
    for (size_t l = 0; l < kLanes; ++l) {
      const float scale = rows.scales[ords[l]];
      if (int8_cosine_needs_wide(query_squares, acc[l][1], scale, acc[l][0])) {
        dst[l] = cosine_distance_int8(query, {k[l], width}, scale);
        continue;
      }
      dst[l] = finish_cosine_int8(query_squares, query.size(), acc[l][1], width, scale, acc[l][0]);
    }
  };
  auto single = [&](uint32_t o) {
    return cosine_distance_int8(query, rows.row(o), rows.scales[o]);
  };
  for_each_group(ordinals, out, full, single);
}

void euclidean_distances(std::span<const float> query, const F32RowsView& rows,
                         std::span<const uint32_t> ordinals, float* out) {
  const size_t m = std::min(query.size(), rows.width);
  auto full = [&](const uint32_t* ords, float* dst) {
    const float* r[kLanes];
    for (size_t l = 0; l < kLanes; ++l) r[l] = rows.data + size_t{ords[l]} * rows.width;
    LaneSums<1> acc;
    lane_sums<1>(
        query.data(), m, r, kUnitScales,
        [](auto& sums, auto q, auto x, auto) {
          const auto d = q - x;
          sums[0] += d * d;
        },
        acc);
    for (size_t l = 0; l < kLanes; ++l) {
      dst[l] = m != 0 && !int8_squares_in_range(acc[l][0]) ? wide_euclidean_distance(query, r[l], m)
                                                           : root_of_sum(acc[l][0], m);
    }
  };
  auto single = [&](uint32_t o) { return euclidean_distance(query, rows.row(o)); };
  for_each_group(ordinals, out, full, single);
}

}  // namespace space

float int8_similarity(Metric metric, std::span<const float> query, std::span<const int8_t> codes,
                      float scale) {
  const size_t m = std::min(query.size(), codes.size());
  float dot = -0.0f, query_squares = -0.0f, value_squares = -0.0f, diff_squares = -0.0f;
  for (size_t i = 0; i < m; ++i) {
    const float v = static_cast<float>(codes[i]) * scale;
    const float q = query[i];
    dot += q * v;
    query_squares += q * q;
    value_squares += v * v;
    const float d = q - v;
    diff_squares += d * d;
  }
  if (m != 0 && needs_wide(metric, dot, query_squares, value_squares, diff_squares)) {
    return wide_int8_similarity(
        metric, query, m, [&](size_t i) { return codes[i]; }, scale);
  }
  return finish_similarity(metric, dot, query_squares, value_squares, diff_squares, m);
}

namespace {

// One int8 similarity term of a row: the component dequantised, then the metric's sums.
template <Metric M, class T>
inline void int8_similarity_term(T& sum0, T& sum1, T q, T x, T s) {
  const T v = x * s;
  if constexpr (M == Metric::Euclidean) {
    const T d = q - v;
    sum0 += d * d;
  } else {
    sum0 += q * v;
    if constexpr (M == Metric::Cosine) sum1 += v * v;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZELKRA_INT8_LANES_AVX2 1

// The int8 similarity sums of kLanes rows over components [0, m rounded down to 8) with AVX2:
// eight codes of each row are widened to f32, the 8 x 8 block is transposed so that one
// register holds one component of every row, and each lane does the single-row kernel's f32
// operations in its order. Returns where the scalar tail starts.
template <Metric M>
__attribute__((target("avx2"))) size_t int8_lanes_avx2(const float* q, size_t m,
                                                       const int8_t* const (&rows)[kLanes],
                                                       const float (&scales)[kLanes],
                                                       LaneSums<2>& acc) {
  static_assert(kLanes == 8);
  __m256 sum0 = _mm256_set1_ps(-0.0f), sum1 = _mm256_set1_ps(-0.0f);
  const __m256 scale = _mm256_loadu_ps(scales);
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    __m256 r[8];
    for (size_t l = 0; l < 8; ++l) {
      const __m128i codes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[l] + i));
      r[l] = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(codes));
    }
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // c[k]: component i + k of the eight rows.
    const __m256 c[8] = {
        _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
        _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
        _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
        _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    for (size_t k = 0; k < 8; ++k) {
      const __m256 x = c[k];
      const __m256 v = _mm256_mul_ps(x, scale);
      const __m256 qk = _mm256_set1_ps(q[i + k]);
      if constexpr (M == Metric::Euclidean) {
        const __m256 d = _mm256_sub_ps(qk, v);
        sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(d, d));
      } else {
        sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(qk, v));
        if constexpr (M == Metric::Cosine) sum1 = _mm256_add_ps(sum1, _mm256_mul_ps(v, v));
      }
    }
  }
  float first[8], second[8];
  _mm256_storeu_ps(first, sum0);
  _mm256_storeu_ps(second, sum1);
  for (size_t l = 0; l < kLanes; ++l) {
    acc[l][0] = first[l];
    acc[l][1] = second[l];
  }
  return i;
}

#endif

// The batched int8 similarity of one metric: only that metric's sums are accumulated.
template <Metric M>
void int8_similarity_lanes(std::span<const float> given, const Int8RowsView& rows,
                           std::span<const uint32_t> ordinals, float* out) {
  const size_t width = rows.width;
  const size_t m = std::min(given.size(), width);
  std::vector<float> scaled;
  float query_squares;
  const std::span<const float> query = query_with_squares(M, given, m, scaled, query_squares);
  auto full = [&](const uint32_t* ords, float* dst) {
    const int8_t* k[kLanes];
    float scale[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      k[l] = rows.codes + size_t{ords[l]} * width;
      scale[l] = rows.scales[ords[l]];
    }
    LaneSums<2> acc;  // dot and |v|^2, or the squared differences
#if defined(ZELKRA_INT8_LANES_AVX2)
    if (simd_level() >= SimdLevel::Avx2) {
      const size_t from = int8_lanes_avx2<M>(query.data(), m, k, scale, acc);
      for (size_t i = from; i < m; ++i) {
        for (size_t l = 0; l < kLanes; ++l) {
          int8_similarity_term<M>(acc[l][0], acc[l][1], query[i], static_cast<float>(k[l][i]),
                                  scale[l]);
        }
      }
    } else
#endif
    {
      lane_sums<2>(
          query.data(), m, k, scale,
          [](auto& sums, auto q, auto x, auto s) {
            int8_similarity_term<M>(sums[0], sums[1], q, x, s);
          },
          acc);
    }
    for (size_t l = 0; l < kLanes; ++l) {
      const float value_squares = M == Metric::Cosine ? acc[l][1] : -0.0f;
      const float diff_squares = M == Metric::Euclidean ? acc[l][0] : -0.0f;
      if (m != 0 && needs_wide(M, acc[l][0], query_squares, value_squares, diff_squares)) {
        dst[l] = wide_int8_similarity(
            M, query, m, [&](size_t i) { return k[l][i]; }, scale[l]);
      } else {
        dst[l] = M == Metric::Euclidean
                     ? finish_similarity(M, -0.0f, query_squares, -0.0f, acc[l][0], m)
                     : finish_similarity(M, acc[l][0], query_squares, acc[l][1], -0.0f, m);
      }
    }
  };
  auto single = [&](uint32_t o) { return int8_similarity(M, query, rows.row(o), rows.scales[o]); };
  for_each_group(ordinals, out, full, single);
}

#if defined(ZELKRA_INT8_LANES_AVX2)

// The int8 similarity sums of the rows of B consecutive blocks over components [0, m): one load
// takes one component of a block's eight rows, each lane doing the single-row kernel's f32
// operations in its order. The B blocks run side by side so that their additions overlap.
// Squares: whether the cosine sum of the squared values is kept too (else only the first sum).
template <Metric M, bool Squares, size_t B>
__attribute__((target("avx2"))) void int8_block_lanes_avx2(const float* q, size_t m,
                                                           const int8_t* codes, size_t width,
                                                           const float* scales, float* first,
                                                           float* second) {
  __m256 sum0[B], sum1[B], scale[B];
  const int8_t* block[B];
  for (size_t b = 0; b < B; ++b) {
    sum0[b] = _mm256_set1_ps(-0.0f);
    sum1[b] = _mm256_set1_ps(-0.0f);
    scale[b] = _mm256_loadu_ps(scales + b * kInt8BlockRows);
    block[b] = codes + b * width * kInt8BlockRows;
  }
  for (size_t i = 0; i < m; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    for (size_t b = 0; b < B; ++b) {
      const __m128i c =
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block[b] + i * kInt8BlockRows));
      const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(c)), scale[b]);
      if constexpr (M == Metric::Euclidean) {
        const __m256 d = _mm256_sub_ps(qi, v);
        sum0[b] = _mm256_add_ps(sum0[b], _mm256_mul_ps(d, d));
      } else {
        sum0[b] = _mm256_add_ps(sum0[b], _mm256_mul_ps(qi, v));
        if constexpr (Squares) sum1[b] = _mm256_add_ps(sum1[b], _mm256_mul_ps(v, v));
      }
    }
  }
  for (size_t b = 0; b < B; ++b) {
    _mm256_storeu_ps(first + b * kInt8BlockRows, sum0[b]);
    _mm256_storeu_ps(second + b * kInt8BlockRows, sum1[b]);
  }
}

// As int8_block_lanes_avx2 for P pairs of consecutive blocks with AVX-512: one register holds
// one component of a pair's sixteen rows (the two blocks' scales lie side by side), each lane
// doing the single-row kernel's f32 operations in its order.
template <Metric M, bool Squares, size_t P>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void int8_block_pairs_avx512(
    const float* q, size_t m, const int8_t* codes, size_t width, const float* scales, float* first,
    float* second) {
  constexpr size_t kPairRows = 2 * kInt8BlockRows;
  const size_t stride = width * kInt8BlockRows;
  __m512 sum0[P], sum1[P], scale[P];
  const int8_t* pair[P];
  for (size_t p = 0; p < P; ++p) {
    sum0[p] = _mm512_set1_ps(-0.0f);
    sum1[p] = _mm512_set1_ps(-0.0f);
    scale[p] = _mm512_loadu_ps(scales + p * kPairRows);
    pair[p] = codes + 2 * p * stride;
  }
  for (size_t i = 0; i < m; ++i) {
    const __m512 qi = _mm512_set1_ps(q[i]);
    for (size_t p = 0; p < P; ++p) {
      const int8_t* at = pair[p] + i * kInt8BlockRows;
      const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
      const __m128i c = _mm_castpd_si128(
          _mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(at + stride)));
      // (The zero-masking forms, all lanes kept, are the plain conversions without the
      // undefined pass-through operand that GCC 12 warns about.)
      const __m512 x = _mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepi8_epi32(0xFFFF, c));
      const __m512 v = _mm512_mul_ps(x, scale[p]);
      if constexpr (M == Metric::Euclidean) {
        const __m512 d = _mm512_sub_ps(qi, v);
        sum0[p] = _mm512_add_ps(sum0[p], _mm512_mul_ps(d, d));
      } else {
        sum0[p] = _mm512_add_ps(sum0[p], _mm512_mul_ps(qi, v));
        if constexpr (Squares) sum1[p] = _mm512_add_ps(sum1[p], _mm512_mul_ps(v, v));
      }
    }
  }
  for (size_t p = 0; p < P; ++p) {
    _mm512_storeu_ps(first + p * kPairRows, sum0[p]);
    _mm512_storeu_ps(second + p * kPairRows, sum1[p]);
  }
}

#endif

// The sums of one block's rows lane by lane, without vector registers.
template <Metric M>
void int8_block_lanes_scalar(const float* q, size_t m, const int8_t* codes, const float* scales,
                             float* first, float* second) {
  for (size_t l = 0; l < kInt8BlockRows; ++l) {
    float s0 = -0.0f, s1 = -0.0f;
    for (size_t i = 0; i < m; ++i) {
      const float x = static_cast<float>(codes[i * kInt8BlockRows + l]);
      int8_similarity_term<M>(s0, s1, q[i], x, scales[l]);
    }
    first[l] = s0;
    second[l] = s1;
  }
}

// The sums of the blocks [first, first + count): first[j] and second[j] for padded row j.
// Squares as for int8_block_lanes_avx2.
template <Metric M, bool Squares>
void int8_block_sums(const float* q, size_t m, const Int8BlockedRowsView& rows, size_t first,
                     size_t count, float* sum0, float* sum1) {
  const size_t stride = rows.width * kInt8BlockRows;
  size_t b = 0;
#if defined(ZELKRA_INT8_LANES_AVX2)
  if (simd_level() >= SimdLevel::Avx512) {
    constexpr size_t kPairs = 4;
    for (; b + 2 * kPairs <= count; b += 2 * kPairs) {
      const size_t at = first + b;
      int8_block_pairs_avx512<M, Squares, kPairs>(
          q, m, rows.codes + at * stride, rows.width, rows.scales + at * kInt8BlockRows,
          sum0 + b * kInt8BlockRows, sum1 + b * kInt8BlockRows);
    }
    for (; b + 2 <= count; b += 2) {
      const size_t at = first + b;
      int8_block_pairs_avx512<M, Squares, 1>(q, m, rows.codes + at * stride, rows.width,
                                             rows.scales + at * kInt8BlockRows,
                                             sum0 + b * kInt8BlockRows, sum1 + b * kInt8BlockRows);
    }
  }
  if (simd_level() >= SimdLevel::Avx2) {
    constexpr size_t kGroup = 4;
    for (; b + kGroup <= count; b += kGroup) {
      const size_t at = first + b;
      int8_block_lanes_avx2<M, Squares, kGroup>(
          q, m, rows.codes + at * stride, rows.width, rows.scales + at * kInt8BlockRows,
          sum0 + b * kInt8BlockRows, sum1 + b * kInt8BlockRows);
    }
    for (; b < count; ++b) {
      const size_t at = first + b;
      int8_block_lanes_avx2<M, Squares, 1>(q, m, rows.codes + at * stride, rows.width,
                                           rows.scales + at * kInt8BlockRows,
                                           sum0 + b * kInt8BlockRows, sum1 + b * kInt8BlockRows);
    }
  }
#endif
  for (; b < count; ++b) {
    const size_t at = first + b;
    int8_block_lanes_scalar<M>(q, m, rows.codes + at * stride, rows.scales + at * kInt8BlockRows,
                               sum0 + b * kInt8BlockRows, sum1 + b * kInt8BlockRows);
  }
}

#if defined(ZELKRA_INT8_LANES_AVX2)
// finish_similarity's cosine for `count` (a multiple of eight) rows: the same IEEE square
// roots, product and quotient per lane, zero where either sum of squares is zero.
__attribute__((target("avx2"))) void finish_cosines_avx2(const float* dot, const float* squares,
                                                         float query_squares, size_t count,
                                                         float* out) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 query_root = _mm256_set1_ps(std::sqrt(query_squares));
  for (size_t j = 0; j < count; j += 8) {
    const __m256 v = _mm256_loadu_ps(squares + j);
    const __m256 r =
        _mm256_div_ps(_mm256_loadu_ps(dot + j), _mm256_mul_ps(_mm256_sqrt_ps(v), query_root));
    _mm256_storeu_ps(out + j, _mm256_blendv_ps(r, zero, _mm256_cmp_ps(v, zero, _CMP_EQ_OQ)));
  }
}
#endif

void finish_cosines(const float* dot, const float* squares, float query_squares, size_t count,
                    float* out) {
#if defined(ZELKRA_INT8_LANES_AVX2)
  if (query_squares != 0.0f && count % 8 == 0 && simd_level() >= SimdLevel::Avx2) {
    return finish_cosines_avx2(dot, squares, query_squares, count, out);
  }
#endif
  for (size_t j = 0; j < count; ++j) {
    out[j] = finish_similarity(Metric::Cosine, dot[j], query_squares, squares[j], -0.0f, 0);
  }
}

// Rows scored per call of int8_block_sums by int8_block_similarities (its sums live on the
// stack).
constexpr size_t kBlocksPerRun = 8;

template <Metric M>
void int8_block_similarities_of(std::span<const float> given, const Int8BlockedRowsView& rows,
                                size_t first, size_t count, float* out) {
  const size_t m = std::min(given.size(), rows.width);
  std::vector<float> scaled;
  float query_squares;
  const std::span<const float> query = query_with_squares(M, given, m, scaled, query_squares);
  // The kept value squares cover the full width: they stand for the sum over m only when m is
  // the width.
  const bool kept_squares = M == Metric::Cosine && rows.value_squares != nullptr && m == rows.width;
  float sum0[kBlocksPerRun * kInt8BlockRows], sum1[kBlocksPerRun * kInt8BlockRows];
  for (size_t done = 0; done < count;) {
    const size_t run = std::min(kBlocksPerRun, count - done);
    if (M == Metric::Cosine && !kept_squares) {
      int8_block_sums<M, true>(query.data(), m, rows, first + done, run, sum0, sum1);
    } else {
      int8_block_sums<M, false>(query.data(), m, rows, first + done, run, sum0, sum1);
    }
    float* dst = out + done * kInt8BlockRows;
    const size_t lanes = run * kInt8BlockRows;
    const float* squares = nullptr;
    if constexpr (M == Metric::Cosine) {
      squares = kept_squares ? rows.value_squares + (first + done) * kInt8BlockRows : sum1;
      finish_cosines(sum0, squares, query_squares, lanes, dst);
    } else {
      for (size_t j = 0; j < lanes; ++j) {
        dst[j] = M == Metric::Euclidean
                     ? finish_similarity(M, -0.0f, query_squares, -0.0f, sum0[j], m)
                     : finish_similarity(M, sum0[j], query_squares, -0.0f, -0.0f, m);
      }
    }
    for (size_t j = 0; m != 0 && j < lanes; ++j) {
      const float value_squares = M == Metric::Cosine ? squares[j] : -0.0f;
      const float diff_squares = M == Metric::Euclidean ? sum0[j] : -0.0f;
      if (!needs_wide(M, sum0[j], query_squares, value_squares, diff_squares)) continue;
      const size_t row = (first + done) * kInt8BlockRows + j;
      const int8_t* codes =
          rows.codes + (row / kInt8BlockRows) * rows.width * kInt8BlockRows + row % kInt8BlockRows;
      dst[j] = wide_int8_similarity(
          M, query, m, [&](size_t i) { return codes[i * kInt8BlockRows]; }, rows.scales[row]);
    }
    done += run;
  }
}

}  // namespace

void int8_similarities(Metric metric, std::span<const float> query, const Int8RowsView& rows,
                       std::span<const uint32_t> ordinals, float* out) {
  switch (metric) {
    case Metric::Cosine:
      return int8_similarity_lanes<Metric::Cosine>(query, rows, ordinals, out);
    case Metric::Dot:
      return int8_similarity_lanes<Metric::Dot>(query, rows, ordinals, out);
    case Metric::Euclidean:
      return int8_similarity_lanes<Metric::Euclidean>(query, rows, ordinals, out);
  }
}

void block_int8_rows(const Int8RowsView& rows, size_t row_count, std::vector<int8_t>& codes,
                     std::vector<float>& scales) {
  const size_t blocks = (row_count + kInt8BlockRows - 1) / kInt8BlockRows;
  const size_t width = rows.width;
  codes.assign(blocks * kInt8BlockRows * width, 0);
  scales.assign(blocks * kInt8BlockRows, 0.0f);
  size_t r = 0;
#if defined(__SSE2__)
  // Whole blocks, eight components at a time: an 8 x 8 byte transpose in registers.
  static_assert(kInt8BlockRows == 8);
  for (; r + kInt8BlockRows <= row_count; r += kInt8BlockRows) {
    int8_t* block = codes.data() + (r / kInt8BlockRows) * width * kInt8BlockRows;
    const int8_t* row[kInt8BlockRows];
    for (size_t l = 0; l < kInt8BlockRows; ++l) row[l] = rows.codes + (r + l) * width;
    size_t i = 0;
    for (; i + 8 <= width; i += 8) {
      auto load = [&](size_t l) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row[l] + i));
      };
      // Pairs of rows, then fours, then all eight: each 8-byte half ends up one component.
      const __m128i a0 = _mm_unpacklo_epi8(load(0), load(1));
      const __m128i a1 = _mm_unpacklo_epi8(load(2), load(3));
      const __m128i a2 = _mm_unpacklo_epi8(load(4), load(5));
      const __m128i a3 = _mm_unpacklo_epi8(load(6), load(7));
      const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
      const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
      __m128i* out = reinterpret_cast<__m128i*>(block + i * kInt8BlockRows);
      _mm_storeu_si128(out, _mm_unpacklo_epi32(b0, b2));
      _mm_storeu_si128(out + 1, _mm_unpackhi_epi32(b0, b2));
      _mm_storeu_si128(out + 2, _mm_unpacklo_epi32(b1, b3));
      _mm_storeu_si128(out + 3, _mm_unpackhi_epi32(b1, b3));
    }
    for (; i < width; ++i) {
      for (size_t l = 0; l < kInt8BlockRows; ++l) block[i * kInt8BlockRows + l] = row[l][i];
    }
  }
#endif
  for (; r < row_count; ++r) {
    int8_t* block = codes.data() + (r / kInt8BlockRows) * width * kInt8BlockRows;
    const size_t lane = r % kInt8BlockRows;
    const int8_t* row = rows.codes + r * width;
    for (size_t i = 0; i < width; ++i) block[i * kInt8BlockRows + lane] = row[i];
  }
  std::copy(rows.scales, rows.scales + row_count, scales.begin());
}

std::vector<float> int8_block_value_squares(const Int8BlockedRowsView& rows, size_t blocks) {
  std::vector<float> squares(blocks * kInt8BlockRows);
  std::vector<float> dots(squares.size());
  const std::vector<float> zeros(rows.width, 0.0f);
  int8_block_sums<Metric::Cosine, true>(zeros.data(), rows.width, rows, 0, blocks, dots.data(),
                                        squares.data());
  return squares;
}

void int8_block_similarities(Metric metric, std::span<const float> query,
                             const Int8BlockedRowsView& rows, size_t first, size_t count,
                             float* out) {
  switch (metric) {
    case Metric::Cosine:
      return int8_block_similarities_of<Metric::Cosine>(query, rows, first, count, out);
    case Metric::Dot:
      return int8_block_similarities_of<Metric::Dot>(query, rows, first, count, out);
    case Metric::Euclidean:
      return int8_block_similarities_of<Metric::Euclidean>(query, rows, first, count, out);
  }
}

bool cpu_has_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  // The feature table may be read before the runtime's own initialiser ran (static
  // initialisation of a loaded module), so it is filled here first.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

namespace {
std::atomic<SimdLevel> simd_level_cap{SimdLevel::Avx512};
}  // namespace

SimdLevel cpu_simd_level() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vnni")) {
      return SimdLevel::Avx512;
    }
    return __builtin_cpu_supports("avx2") ? SimdLevel::Avx2 : SimdLevel::Scalar;
  }();
  return level;
#else
  return SimdLevel::Scalar;
#endif
}

SimdLevel simd_level() {
  return std::min(cpu_simd_level(), simd_level_cap.load(std::memory_order_relaxed));
}

SimdLevel limit_simd_level(SimdLevel cap) { return simd_level_cap.exchange(cap); }

}  // namespace zelkra::ann
