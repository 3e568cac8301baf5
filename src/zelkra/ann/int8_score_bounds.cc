#include "zelkra/ann/int8_score_bounds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "zelkra/ann/near_row_groups.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZELKRA_SLAB_DOTS_X86 1
#endif

namespace zelkra::ann {
namespace {

constexpr int32_t kLargestQuantised = 256 * 127 + 127;
constexpr double kUnitRoundoff = 0x1p-24;
// Magnitudes (squared norms) within which no f32 sum of a score underflows or overflows far
// enough to leave the bounds: outside them nothing is passed over.
constexpr double kSmallestSquares = 1e-20;
constexpr double kLargestSquares = 1e20;
// An absolute allowance for what f32 underflow of single terms can lose.
constexpr double kUnderflowAllowance = 1e-25;

// Rows' J for `slabs` slabs, plain C++.
void slab_dots_scalar(const uint8_t* codes, size_t groups, const int16_t* quantised, size_t slabs,
                      int64_t* out) {
  for (size_t s = 0; s < slabs; ++s) {
    const uint8_t* slab = codes + s * groups * kInt8SlabBytesPerGroup;
    int64_t sums[kInt8SlabRows] = {};
    for (size_t g = 0; g < groups; ++g) {
      const uint8_t* group = slab + g * kInt8SlabBytesPerGroup;
      for (size_t r = 0; r < kInt8SlabRows; ++r) {
        int32_t sum = 0;
        for (size_t j = 0; j < 4; ++j) {
          sum += (int32_t{group[r * 4 + j]} - 128) * int32_t{quantised[g * 4 + j]};
        }
        sums[r] += sum;
      }
    }
    std::copy(sums, sums + kInt8SlabRows, out + s * kInt8SlabRows);
  }
}

#if defined(ZELKRA_SLAB_DOTS_X86)

// AVX2: a quarter slab (four rows of four components, 16 bytes) widened to 16-bit and
// multiplied by the four Q_i in pairs; the 32-bit lanes hold (c + 128) x Q sums of at most
// 2 x 255 x 32639 per group, moved to 64-bit every kGroupsPerFlush groups before they could
// overflow. The + 128 is taken off at the end as 128 x sum Q.
__attribute__((target("avx2"))) void slab_dots_avx2(const uint8_t* codes, size_t groups,
                                                    const int16_t* quantised, int64_t quantised_sum,
                                                    size_t slabs, int64_t* out) {
  constexpr size_t kGroupsPerFlush = 64;
  for (size_t s = 0; s < slabs; ++s) {
    const uint8_t* slab = codes + s * groups * kInt8SlabBytesPerGroup;
    int64_t sums[kInt8SlabRows] = {};
    for (size_t from = 0; from < groups; from += kGroupsPerFlush) {
      const size_t to = std::min(groups, from + kGroupsPerFlush);
      __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
      for (size_t g = from; g < to; ++g) {
        int64_t four;
        std::memcpy(&four, quantised + g * 4, 8);
        const __m256i q = _mm256_set1_epi64x(four);
        const uint8_t* group = slab + g * kInt8SlabBytesPerGroup;
        for (size_t k = 0; k < 4; ++k) {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16 * k));
          acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(_mm256_cvtepu8_epi16(bytes), q));
        }
      }
      for (size_t k = 0; k < 4; ++k) {
        int32_t lanes[8];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
        for (size_t r = 0; r < 4; ++r) sums[4 * k + r] += int64_t{lanes[2 * r]} + lanes[2 * r + 1];
      }
    }
    for (size_t r = 0; r < kInt8SlabRows; ++r) {
      out[s * kInt8SlabRows + r] = sums[r] - 128 * quantised_sum;
    }
  }
}

// AVX-512 VNNI: one instruction adds sum (c + 128) x H over four components of sixteen rows,
// another the same for L. Each 32-bit lane stays within 255 x 128 x width (width <= 65536).
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void slab_dots_vnni(
    const uint8_t* codes, size_t groups, const int8_t* high, const int8_t* low, int64_t high_sum,
    int64_t low_sum, size_t slabs, int64_t* out) {
  for (size_t s = 0; s < slabs; ++s) {
    const uint8_t* slab = codes + s * groups * kInt8SlabBytesPerGroup;
    // Two sums of each kind, over the even and the odd groups, so that the additions overlap.
    __m512i h0 = _mm512_setzero_si512(), h1 = h0, l0 = h0, l1 = h0;
    size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
      int32_t hw[2], lw[2];
      std::memcpy(hw, high + g * 4, 8);
      std::memcpy(lw, low + g * 4, 8);
      const __m512i c0 = _mm512_loadu_si512(slab + g * kInt8SlabBytesPerGroup);
      const __m512i c1 = _mm512_loadu_si512(slab + (g + 1) * kInt8SlabBytesPerGroup);
      h0 = _mm512_dpbusd_epi32(h0, c0, _mm512_set1_epi32(hw[0]));
      l0 = _mm512_dpbusd_epi32(l0, c0, _mm512_set1_epi32(lw[0]));
      h1 = _mm512_dpbusd_epi32(h1, c1, _mm512_set1_epi32(hw[1]));
      l1 = _mm512_dpbusd_epi32(l1, c1, _mm512_set1_epi32(lw[1]));
    }
    if (g < groups) {
      int32_t hw, lw;
      std::memcpy(&hw, high + g * 4, 4);
      std::memcpy(&lw, low + g * 4, 4);
      const __m512i c = _mm512_loadu_si512(slab + g * kInt8SlabBytesPerGroup);
      h0 = _mm512_dpbusd_epi32(h0, c, _mm512_set1_epi32(hw));
      l0 = _mm512_dpbusd_epi32(l0, c, _mm512_set1_epi32(lw));
    }
    const __m512i h = _mm512_add_epi32(h0, h1), l = _mm512_add_epi32(l0, l1);
    int32_t hs[kInt8SlabRows], ls[kInt8SlabRows];
    _mm512_storeu_si512(hs, h);
    _mm512_storeu_si512(ls, l);
    for (size_t r = 0; r < kInt8SlabRows; ++r) {
      out[s * kInt8SlabRows + r] =
          256 * (int64_t{hs[r]} - 128 * high_sum) + (int64_t{ls[r]} - 128 * low_sum);
    }
  }
}

// AVX-512 VNNI: 256 x sum c x H for the sixteen rows of one slab, the H half of slab_dots_vnni,
// as doubles (exact: |256 x sum c x H| < 2^42), converted and scaled in the vector lanes.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512dq"))) void slab_high_values_vnni(
    const uint8_t* slab, size_t groups, const int8_t* high, int64_t high_sum, double* out) {
  // Four sums, over the groups by their remainder mod 4, so that the additions overlap.
  __m512i h[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                  _mm512_setzero_si512()};
  size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    int32_t hw[4];
    std::memcpy(hw, high + g * 4, 16);
    for (size_t k = 0; k < 4; ++k) {
      const __m512i c = _mm512_loadu_si512(slab + (g + k) * kInt8SlabBytesPerGroup);
      h[k] = _mm512_dpbusd_epi32(h[k], c, _mm512_set1_epi32(hw[k]));
    }
  }
  for (size_t k = 0; g < groups; ++g, ++k) {
    int32_t hw;
    std::memcpy(&hw, high + g * 4, 4);
    const __m512i c = _mm512_loadu_si512(slab + g * kInt8SlabBytesPerGroup);
    h[k] = _mm512_dpbusd_epi32(h[k], c, _mm512_set1_epi32(hw));
  }
  const __m512i sums = _mm512_add_epi32(_mm512_add_epi32(h[0], h[1]), _mm512_add_epi32(h[2], h[3]));
  // Each lane's sum, less 128 x sum H, times 256: integers below 2^53 throughout, so each double
  // operation is exact and the result is the integer's.
  // The halves converted in the vector lanes by the compiler's vector types (the intrinsics
  // for the halves start from an undefined register, which GCC takes for an uninitialised read).
  using Lanes = int32_t __attribute__((vector_size(64)));
  using HalfLanes = int32_t __attribute__((vector_size(32)));
  using Doubles = double __attribute__((vector_size(64)));
  const Lanes lanes = reinterpret_cast<Lanes>(sums);
  const HalfLanes low = __builtin_shufflevector(lanes, lanes, 0, 1, 2, 3, 4, 5, 6, 7);
  const HalfLanes upper = __builtin_shufflevector(lanes, lanes, 8, 9, 10, 11, 12, 13, 14, 15);
  const double offset = static_cast<double>(128 * high_sum);
  const Doubles low_values = (__builtin_convertvector(low, Doubles) - offset) * 256.0;
  const Doubles upper_values = (__builtin_convertvector(upper, Doubles) - offset) * 256.0;
  std::memcpy(out, &low_values, sizeof(low_values));
  std::memcpy(out + 8, &upper_values, sizeof(upper_values));
}

#endif

}  // namespace

namespace {

// Asks for the cache lines of `bytes` bytes from `at` ahead of their reads, four lines a turn
// of the loop (a query asks for some 20,000 lines; the loop's count and test had cost more
// instructions than the requests).
void prefetch_bytes(const void* at, size_t bytes) {
  const char* p = static_cast<const char*>(at);
  size_t i = 0;
  for (; i + 192 < bytes; i += 256) {
    __builtin_prefetch(p + i);
    __builtin_prefetch(p + i + 64);
    __builtin_prefetch(p + i + 128);
    __builtin_prefetch(p + i + 192);
  }
  for (; i < bytes; i += 64) __builtin_prefetch(p + i);
}

template <class T>
void prefetch_vector(const std::vector<T>& v) {
  prefetch_bytes(v.data(), v.size() * sizeof(T));
}

// The per-row form of Int8ScoreBounds::worse for the sixteen rows of a slab, written without
// branches so that the compiler can take several rows per instruction.
struct RowCheck {
  double step, residual_norm, query_squares, query_norm, rounding, t, t_squared;
};

// The dot products J as doubles (exact: |J| < 2^53), converted apart from the checks so that
// the checks' loops take several rows or slabs per instruction.
void dots_as_doubles(const int64_t* dots, size_t count, double* out) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<double>(dots[i]);
}

template <Metric M>
inline void check_slab_rows(const RowCheck& c, const double* __restrict dots,
                            const double* __restrict scales, const double* __restrict norms,
                            const double* __restrict squares, bool* __restrict worse) {
  for (size_t j = 0; j < kInt8SlabRows; ++j) {
    const double dot_high = scales[j] * c.step * dots[j] + c.residual_norm * norms[j];
    if constexpr (M == Metric::Cosine) {
      worse[j] = dot_high + kUnderflowAllowance < (c.t - c.rounding) * c.query_norm * norms[j];
    } else if constexpr (M == Metric::Dot) {
      worse[j] = dot_high + c.rounding * c.query_norm * norms[j] + kUnderflowAllowance < c.t;
    } else {
      const double sum = c.query_squares + squares[j];
      worse[j] = sum - 2 * dot_high - c.rounding * sum > c.t_squared;
    }
  }
}

#if defined(ZELKRA_SLAB_DOTS_X86)
template <Metric M>
__attribute__((target("avx512f,avx512dq,avx512vl"))) void check_slab_rows_avx512(
    const RowCheck& c, const double* dots, const double* scales, const double* norms,
    const double* squares, bool* worse) {
  check_slab_rows<M>(c, dots, scales, norms, squares, worse);
}

// The same operations in AVX2 lanes (no FMA: each product and sum rounds as in plain C++).
template <Metric M>
__attribute__((target("avx2"))) void check_slab_rows_avx2(const RowCheck& c, const double* dots,
                                                          const double* scales, const double* norms,
                                                          const double* squares, bool* worse) {
  check_slab_rows<M>(c, dots, scales, norms, squares, worse);
}
#endif

template <Metric M>
void check_rows(const RowCheck& c, const double* dots, const double* scales, const double* norms,
                const double* squares, bool* worse) {
#if defined(ZELKRA_SLAB_DOTS_X86)
  if (simd_level() >= SimdLevel::Avx512) {
    return check_slab_rows_avx512<M>(c, dots, scales, norms, squares, worse);
  }
  if (simd_level() >= SimdLevel::Avx2) {
    return check_slab_rows_avx2<M>(c, dots, scales, norms, squares, worse);
  }
#endif
  check_slab_rows<M>(c, dots, scales, norms, squares, worse);
}

void check_metric_rows(Metric metric, const RowCheck& c, const double* dots, const double* scales,
                       const double* norms, const double* squares, bool* worse) {
  switch (metric) {
    case Metric::Cosine:
      return check_rows<Metric::Cosine>(c, dots, scales, norms, squares, worse);
    case Metric::Dot:
      return check_rows<Metric::Dot>(c, dots, scales, norms, squares, worse);
    case Metric::Euclidean:
      return check_rows<Metric::Euclidean>(c, dots, scales, norms, squares, worse);
  }
}

// The slab bound of every slab at once, written without branches so that the compiler can take
// several slabs per instruction: passed[s] is true when every row of slab s is certainly worse
// than the threshold by the distance of the query to the slab's centre (Int8ScoreBounds::worse
// for cosine and dot). A slab whose norms leave the range of the bounds is never passed over.
struct SlabCheck {
  RowCheck row;
  double root_t, root_rounding;
};

// Checks the slabs [first, first + slabs): centre_dots[s] and passed[s] are slab first + s's.
template <Metric M>
inline void check_slab_centres(const SlabCheck& c, const Int8SlabRows& rows, size_t first,
                               const double* __restrict centre_dots, size_t slabs,
                               uint8_t* __restrict passed) {
  // The slabs' fields through unaliased pointers: `passed` may alias nothing they point at.
  const double* __restrict least_norms = rows.least_norms.data() + first;
  const double* __restrict largest_norms = rows.largest_norms.data() + first;
  const double* __restrict largest_squares_of = rows.largest_squares.data() + first;
  const double* __restrict centre_scales = rows.centre_scales.data() + first;
  const double* __restrict centre_norms = rows.centre_norms.data() + first;
  const double* __restrict radii = rows.radii.data() + first;
  for (size_t s = 0; s < slabs; ++s) {
    const double least_norm = least_norms[s];
    const double least_squares = least_norm * least_norm * (1 - 1e-12);
    const double largest_squares = largest_squares_of[s];
    const bool in_range = (least_squares >= kSmallestSquares) & (least_squares <= kLargestSquares) &
                          (largest_squares >= kSmallestSquares) &
                          (largest_squares <= kLargestSquares);
    // Every row v of the slab lies within the radius of the centre: q.v <= q.c + |q| radius,
    // and (Euclidean) |q - v| >= |q - c| - radius.
    const double centre_dot_high =
        centre_scales[s] * c.row.step * centre_dots[s] + c.row.residual_norm * centre_norms[s];
    const double radius = radii[s];
    bool worse;
    if constexpr (M == Metric::Euclidean) {
      const double centre_norm = centre_norms[s];
      const double to_centre_squared =
          c.row.query_squares + centre_norm * centre_norm - 2 * centre_dot_high;
      const double reach =
          radius + c.root_t + c.root_rounding * (c.row.query_norm + largest_norms[s]);
      worse = to_centre_squared * (1 - 4e-12) > reach * reach;
    } else {
      const double dot_high = centre_dot_high + c.row.query_norm * radius;
      if constexpr (M == Metric::Cosine) {
        // The difference is monotone in |v|: the two ends of the slab's norms suffice.
        const double room = (c.row.t - c.row.rounding) * c.row.query_norm;
        worse = (dot_high + kUnderflowAllowance < room * least_norm) &
                (dot_high + kUnderflowAllowance < room * largest_norms[s]);
      } else {
        worse =
            dot_high + c.row.rounding * c.row.query_norm * largest_norms[s] + kUnderflowAllowance <
            c.row.t;
      }
    }
    passed[s] = static_cast<uint8_t>(in_range & worse);
  }
}

#if defined(ZELKRA_SLAB_DOTS_X86)
// The same operations in AVX2 and AVX-512 lanes (no FMA: each product and sum rounds as in
// plain C++).
template <Metric M>
__attribute__((target("avx2"))) void check_slab_centres_avx2(const SlabCheck& c,
                                                             const Int8SlabRows& rows, size_t first,
                                                             const double* centre_dots,
                                                             size_t slabs, uint8_t* passed) {
  check_slab_centres<M>(c, rows, first, centre_dots, slabs, passed);
}

template <Metric M>
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void check_slab_centres_avx512(
    const SlabCheck& c, const Int8SlabRows& rows, size_t first, const double* centre_dots,
    size_t slabs, uint8_t* passed) {
  check_slab_centres<M>(c, rows, first, centre_dots, slabs, passed);
}
#endif

template <Metric M>
void check_centres(const SlabCheck& c, const Int8SlabRows& rows, size_t first,
                   const double* centre_dots, size_t slabs, uint8_t* passed) {
#if defined(ZELKRA_SLAB_DOTS_X86)
  if (simd_level() >= SimdLevel::Avx512) {
    return check_slab_centres_avx512<M>(c, rows, first, centre_dots, slabs, passed);
  }
  if (simd_level() >= SimdLevel::Avx2) {
    return check_slab_centres_avx2<M>(c, rows, first, centre_dots, slabs, passed);
  }
#endif
  check_slab_centres<M>(c, rows, first, centre_dots, slabs, passed);
}

// Checks the slabs [first, first + slabs) of `rows` by their centres: centre_dots[s] and
// passed[s] are slab first + s's.
void check_metric_centres(Metric metric, const SlabCheck& c, const Int8SlabRows& rows, size_t first,
                          const double* centre_dots, size_t slabs, uint8_t* passed) {
  switch (metric) {
    case Metric::Cosine:
      return check_centres<Metric::Cosine>(c, rows, first, centre_dots, slabs, passed);
    case Metric::Dot:
      return check_centres<Metric::Dot>(c, rows, first, centre_dots, slabs, passed);
    case Metric::Euclidean:
      return check_centres<Metric::Euclidean>(c, rows, first, centre_dots, slabs, passed);
  }
}

}  // namespace

Int8ScoreBounds::Int8ScoreBounds(Metric metric, std::span<const float> query, size_t width)
    : metric_(metric), width_(width), groups_((width + 3) / 4) {
  if (query.size() != width || width == 0 || width > 65536) return;
  double largest = 0, squares = 0;
  for (const float x : query) {
    if (!std::isfinite(x)) return;
    largest = std::max(largest, std::fabs(double{x}));
    squares += double{x} * double{x};
  }
  if (!(squares >= kSmallestSquares && squares <= kLargestSquares)) return;
  step_ = largest / kLargestQuantised;
  quantised_.assign(groups_ * 4, 0);
  high_.assign(groups_ * 4, 0);
  low_.assign(groups_ * 4, 0);
  double residual = 0;
  for (size_t i = 0; i < width; ++i) {
    const double scaled = std::nearbyint(double{query[i]} / step_);
    const auto q = static_cast<int32_t>(std::clamp(scaled, -static_cast<double>(kLargestQuantised),
                                                   static_cast<double>(kLargestQuantised)));
    const double r = double{query[i]} - step_ * q;
    residual += r * r;
    const int32_t high = (q + 128) >> 8;  // floor: the low byte lands in [-128, 127]
    quantised_[i] = static_cast<int16_t>(q);
    high_[i] = static_cast<int8_t>(high);
    low_[i] = static_cast<int8_t>(q - 256 * high);
    quantised_sum_ += q;
    high_sum_ += high;
    low_sum_ += q - 256 * high;
  }
  double coarse_residual = 0;
  for (size_t i = 0; i < width; ++i) {
    const double r = double{query[i]} - step_ * 256 * high_[i];
    coarse_residual += r * r;
  }
  query_squares_ = squares;
  query_norm_ = std::sqrt(squares);
  // The double sums above are off by far less than these allowances.
  residual_norm_ = std::sqrt(residual) * (1 + 1e-9) + 1e-12 * query_norm_;
  coarse_residual_norm_ = std::sqrt(coarse_residual) * (1 + 1e-9) + 1e-12 * query_norm_;
  const double m = static_cast<double>(width);
  switch (metric) {
    case Metric::Cosine:
      // The dot product, both norms, their product and the quotient: within (2m + 7) x 2^-24.
      rounding_ = 12 * (m + 8) * kUnitRoundoff;
      break;
    case Metric::Dot:
      // Dequantising and the sum: within (m + 1) x 2^-24 x |q| |v|.
      rounding_ = 3 * (m + 8) * kUnitRoundoff;
      break;
    case Metric::Euclidean:
      // Per term (q - v)^2 within 5.2 x 2^-24 x (|q_i| + |v_i|)^2, the sum within m x 2^-24 of
      // its terms; both times 2 (|q|^2 + |v|^2) at most.
      rounding_ = 4 * (m + 16) * kUnitRoundoff;
      break;
  }
  usable_ = true;
}

namespace {

// What mark_reachable works in, kept by each thread (a query visits many pages): one thread-local
// object, whose address is looked up once a call.
struct MarkBuffers {
  std::vector<int64_t> centre_dots;  // the centres' dot products
  std::vector<double> centre_values;
  std::vector<uint8_t> passed;  // per slab: passed over whole by its centre
};
thread_local MarkBuffers mark_buffers;

}  // namespace

void prefetch_slab_centres(const Int8SlabRows& rows) {
  prefetch_vector(rows.centre_codes);
  prefetch_vector(rows.centre_scales);
  prefetch_vector(rows.centre_norms);
  prefetch_vector(rows.radii);
  prefetch_vector(rows.largest_squares);
  prefetch_vector(rows.least_norms);
  prefetch_vector(rows.largest_norms);
}

void Int8ScoreBounds::dots_of(const uint8_t* codes, size_t count, int64_t* out) const {
#if defined(ZELKRA_SLAB_DOTS_X86)
  const SimdLevel level = simd_level();
  if (level >= SimdLevel::Avx512) {
    return slab_dots_vnni(codes, groups_, high_.data(), low_.data(), high_sum_, low_sum_, count,
                          out);
  }
  if (level >= SimdLevel::Avx2) {
    return slab_dots_avx2(codes, groups_, quantised_.data(), quantised_sum_, count, out);
  }
#endif
  slab_dots_scalar(codes, groups_, quantised_.data(), count, out);
}

void Int8ScoreBounds::dots(const Int8SlabRows& rows, size_t first, size_t count,
                           int64_t* out) const {
  dots_of(rows.codes.data() + first * groups_ * kInt8SlabBytesPerGroup, count, out);
}

void Int8ScoreBounds::slab_centre_dots(const Int8SlabRows& rows, double* out) const {
  const size_t slabs = rows.slabs();
  if (!usable_ || rows.width != width_) {
    std::fill(out, out + slabs, 0.0);
    return;
  }
  thread_local std::vector<int64_t> dots;
  dots.resize((slabs + kInt8SlabRows - 1) / kInt8SlabRows * kInt8SlabRows);
  dots_of(rows.centre_codes.data(), dots.size() / kInt8SlabRows, dots.data());
  dots_as_doubles(dots.data(), slabs, out);
}

void Int8ScoreBounds::slab_ceilings(const Int8SlabRows& rows, const double* centre_values,
                                    float* out) const {
  const size_t slabs = rows.slabs();
  const float inf = std::numeric_limits<float>::infinity();
  if (!usable_ || rows.width != width_ || metric_ != Metric::Euclidean) {
    std::fill(out, out + slabs, inf);
    return;
  }
  const double root_rounding = std::sqrt(rounding_) * (1 + 1e-12);
  const double* __restrict least_norms = rows.least_norms.data();
  const double* __restrict largest_squares = rows.largest_squares.data();
  const double* __restrict centre_scales = rows.centre_scales.data();
  const double* __restrict centre_norms = rows.centre_norms.data();
  const double* __restrict radii = rows.radii.data();
  const double* __restrict largest_norms = rows.largest_norms.data();
  // Without branches (a slab out of the bounds' range takes infinity at the end), so that the
  // ceilings of the next slabs need not wait on a mispredicted one.
  for (size_t s = 0; s < slabs; ++s) {
    const double least_squares = least_norms[s] * least_norms[s] * (1 - 1e-12);
    const bool in_range = (least_squares >= kSmallestSquares) & (least_squares <= kLargestSquares) &
                          (largest_squares[s] >= kSmallestSquares) &
                          (largest_squares[s] <= kLargestSquares);
    // q.c >= scale x step x J - |r| |c|, so |q - c|^2 <= |q|^2 + |c|^2 - 2 (that); every row v
    // of the slab lies within the radius of c, and its f32 score's square is within rounding x
    // (|q|^2 + |v|^2) of |q - v|^2, so the score is at most |q - c| + radius + sqrt(rounding) x
    // (|q| + |v|) (and the last f32 root rounds by a relative 2^-24).
    const double centre_norm = centre_norms[s];
    const double centre_dot_low =
        centre_scales[s] * step_ * centre_values[s] - residual_norm_ * centre_norm;
    // (The double sums are off by far less than the allowance added.)
    const double to_centre_squared = query_squares_ + centre_norm * centre_norm -
                                     2 * centre_dot_low +
                                     1e-12 * (query_squares_ + centre_norm * centre_norm);
    const double to_centre = std::sqrt(std::max(0.0, to_centre_squared)) * (1 + 1e-12);
    const double ceiling =
        (to_centre + radii[s] + root_rounding * (query_norm_ + largest_norms[s])) * (1 + 1e-6) +
        kUnderflowAllowance;
    // Rounded up to a float: the ceiling is positive, so the next float up is the next bit
    // pattern (infinity past the largest float; an infinite narrowing stays), as nextafter
    // gives it without a call into libm.
    const auto narrowed = static_cast<float>(ceiling);
    const uint32_t bits =
        std::bit_cast<uint32_t>(narrowed) + (static_cast<double>(narrowed) < ceiling ? 1u : 0u);
    out[s] = in_range ? std::bit_cast<float>(bits) : inf;
  }
}

size_t Int8ScoreBounds::mark_reachable(const Int8SlabRows& rows, float threshold, uint64_t* reach,
                                       const double* given_centre_values,
                                       std::vector<uint32_t>* reached_slabs) const {
  const size_t words = reach_words(rows.rows);
  if (reached_slabs != nullptr) reached_slabs->clear();
  const auto reach_all = [&] {
    std::fill(reach, reach + words, ~uint64_t{0});
    if (rows.rows % 64 != 0) reach[words - 1] = (uint64_t{1} << (rows.rows % 64)) - 1;
    if (reached_slabs != nullptr) {
      for (size_t s = 0; s < rows.slabs(); ++s) reached_slabs->push_back(static_cast<uint32_t>(s));
    }
    return rows.rows;
  };
  if (!usable_ || rows.width != width_ || !std::isfinite(threshold)) return reach_all();
  if (metric_ == Metric::Euclidean && !(threshold >= 0.0f)) return reach_all();
  // Rows start passed over; a row is marked when it may reach, so that a slab passed over whole
  // costs nothing per row.
  std::fill(reach, reach + words, uint64_t{0});
  const double t = threshold;
  // For Euclidean the squared distance's bound is compared with the threshold squared, raised so
  // that a root above it rounds above the threshold.
  const double t_squared = t * t * (1 + 0x1p-20) + kUnderflowAllowance;
  const auto in_range = [](double squares) {
    return squares >= kSmallestSquares && squares <= kLargestSquares;
  };
  // Euclidean: a slab's rows are certainly farther than the threshold when the distance to its
  // centre, less the radius, passes sqrt(t^2 + rounding x (|q|^2 + |v|^2)), which is at most
  // sqrt(t^2) + sqrt(rounding) x (|q| + |v|): compared squared, without a root per slab.
  const double root_t = std::sqrt(t_squared) * (1 + 1e-12);
  const double root_rounding = std::sqrt(rounding_) * (1 + 1e-12);
  size_t reachable = 0;
  const auto mark = [&](uint32_t row) {
    reach[row / 64] |= uint64_t{1} << (row % 64);
    ++reachable;
  };
  const size_t slabs = rows.slabs();
  // The centres' dot products, in a buffer each thread keeps (a query visits many pages).
  MarkBuffers& buffers = mark_buffers;
  std::vector<int64_t>& centre_dots = buffers.centre_dots;
  std::vector<double>& centre_values = buffers.centre_values;
  const RowCheck check{step_, residual_norm_, query_squares_, query_norm_, rounding_, t, t_squared};
  const double* values = given_centre_values;
  const size_t centre_slabs = (slabs + kInt8SlabRows - 1) / kInt8SlabRows;
  buffers.passed.resize(slabs);
  uint8_t* const passed = buffers.passed.data();
  const SlabCheck slab_check{check, root_t, root_rounding};
#if defined(ZELKRA_SLAB_DOTS_X86)
  // J_H x 256 is the J of the query quantised as 256 x H, whose residual is the coarse one: the
  // same bound holds with it.
  const RowCheck coarse{step_,    coarse_residual_norm_, query_squares_, query_norm_, rounding_, t,
                        t_squared};
  const bool coarse_first = simd_level() >= SimdLevel::Avx512;
  if (values == nullptr && coarse_first) {
    // The centres are checked on J_H first (most are far from the query): only the sixteen
    // centres of a centre slab holding one that J_H does not pass over take their J.
    centre_dots.resize(centre_slabs * kInt8SlabRows);
    centre_values.resize(centre_slabs * kInt8SlabRows);
    for (size_t g = 0; g < centre_slabs; ++g) {
      slab_high_values_vnni(rows.centre_codes.data() + g * groups_ * kInt8SlabBytesPerGroup,
                            groups_, high_.data(), high_sum_,
                            centre_values.data() + g * kInt8SlabRows);
    }
    check_metric_centres(metric_, SlabCheck{coarse, root_t, root_rounding}, rows, 0,
                         centre_values.data(), slabs, passed);
    for (size_t g = 0; g < centre_slabs; ++g) {
      const size_t first = g * kInt8SlabRows;
      const size_t count = std::min(kInt8SlabRows, slabs - first);
      if (std::all_of(passed + first, passed + first + count, [](uint8_t p) { return p != 0; })) {
        continue;
      }
      dots_of(rows.centre_codes.data() + g * groups_ * kInt8SlabBytesPerGroup, 1,
              centre_dots.data() + first);
      dots_as_doubles(centre_dots.data() + first, count, centre_values.data() + first);
      check_metric_centres(metric_, slab_check, rows, first, centre_values.data() + first, count,
                           passed + first);
    }
  } else
#endif
  {
    if (values == nullptr) {
      centre_dots.resize(centre_slabs * kInt8SlabRows);
      centre_values.resize(slabs);
      dots_of(rows.centre_codes.data(), centre_slabs, centre_dots.data());
      dots_as_doubles(centre_dots.data(), slabs, centre_values.data());
      values = centre_values.data();
    }
    check_metric_centres(metric_, slab_check, rows, 0, values, slabs, passed);
  }
  int64_t row_dots[kInt8SlabRows];
  double row_values[kInt8SlabRows];
  bool row_worse[kInt8SlabRows];
  // The slabs left are spread over the page's codes, where the processor does not foresee the
  // reads: the next one's codes are asked for while this one is checked. (A list of the slabs
  // left, made without a branch per slab, cost more than it saved where few slabs are passed
  // over.)
  const size_t slab_bytes = groups_ * kInt8SlabBytesPerGroup;
  const auto next_left = [&](size_t from) {
    while (from < slabs && passed[from] != 0) ++from;
    return from;
  };
  size_t next = next_left(0);
  if (next < slabs) prefetch_bytes(rows.codes.data() + next * slab_bytes, slab_bytes);
  for (size_t s = next; s < slabs; s = next) {
    next = next_left(s + 1);
    if (next < slabs) prefetch_bytes(rows.codes.data() + next * slab_bytes, slab_bytes);
    const size_t first = s * kInt8SlabRows;
    // The slab's rows are its first `held` positions; padding rows follow.
    const size_t held = rows.held[s];
    const uint8_t* slab = rows.codes.data() + s * slab_bytes;
    const double* scales = rows.scales.data() + first;
    const double* norms = rows.norms.data() + first;
    const double* squares = rows.squares.data() + first;
#if defined(ZELKRA_SLAB_DOTS_X86)
    if (coarse_first) {
      slab_high_values_vnni(slab, groups_, high_.data(), high_sum_, row_values);
      check_metric_rows(metric_, coarse, row_values, scales, norms, squares, row_worse);
      bool every_row = true;
      for (size_t j = 0; j < kInt8SlabRows; ++j) {
        every_row &= (j >= held) | (row_worse[j] & in_range(squares[j]));
      }
      if (every_row) continue;
    }
#endif
    dots_of(slab, 1, row_dots);
    dots_as_doubles(row_dots, kInt8SlabRows, row_values);
    check_metric_rows(metric_, check, row_values, scales, norms, squares, row_worse);
    const size_t before = reachable;
    for (size_t j = 0; j < held; ++j) {
      if (!(in_range(squares[j]) && row_worse[j])) mark(rows.order[first + j]);
    }
    if (reached_slabs != nullptr && reachable != before) {
      reached_slabs->push_back(static_cast<uint32_t>(s));
    }
  }
  return reachable;
}

}  // namespace zelkra::ann
