#include "zelkra/ann/int8_score_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
constexpr size_t kSlabBytesPerGroup = kInt8SlabRows * 4;

// Rows' J for `slabs` slabs, plain C++.
void slab_dots_scalar(const uint8_t* codes, size_t groups, const int16_t* quantised, size_t slabs,
                      int64_t* out) {
  for (size_t s = 0; s < slabs; ++s) {
    const uint8_t* slab = codes + s * groups * kSlabBytesPerGroup;
    int64_t sums[kInt8SlabRows] = {};
    for (size_t g = 0; g < groups; ++g) {
      const uint8_t* group = slab + g * kSlabBytesPerGroup;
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
    const uint8_t* slab = codes + s * groups * kSlabBytesPerGroup;
    int64_t sums[kInt8SlabRows] = {};
    for (size_t from = 0; from < groups; from += kGroupsPerFlush) {
      const size_t to = std::min(groups, from + kGroupsPerFlush);
      __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
      for (size_t g = from; g < to; ++g) {
        int64_t four;
        std::memcpy(&four, quantised + g * 4, 8);
        const __m256i q = _mm256_set1_epi64x(four);
        const uint8_t* group = slab + g * kSlabBytesPerGroup;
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
    const uint8_t* slab = codes + s * groups * kSlabBytesPerGroup;
    __m512i h = _mm512_setzero_si512(), l = _mm512_setzero_si512();
    for (size_t g = 0; g < groups; ++g) {
      int32_t hw, lw;
      std::memcpy(&hw, high + g * 4, 4);
      std::memcpy(&lw, low + g * 4, 4);
      const __m512i c = _mm512_loadu_si512(slab + g * kSlabBytesPerGroup);
      h = _mm512_dpbusd_epi32(h, c, _mm512_set1_epi32(hw));
      l = _mm512_dpbusd_epi32(l, c, _mm512_set1_epi32(lw));
    }
    int32_t hs[kInt8SlabRows], ls[kInt8SlabRows];
    _mm512_storeu_si512(hs, h);
    _mm512_storeu_si512(ls, l);
    for (size_t r = 0; r < kInt8SlabRows; ++r) {
      out[s * kInt8SlabRows + r] =
          256 * (int64_t{hs[r]} - 128 * high_sum) + (int64_t{ls[r]} - 128 * low_sum);
    }
  }
}

#endif

}  // namespace

Int8SlabRows slab_int8_rows(const Int8RowsView& rows, size_t row_count) {
  Int8SlabRows out;
  out.width = rows.width;
  const size_t groups = (rows.width + 3) / 4;
  const size_t slabs = (row_count + kInt8SlabRows - 1) / kInt8SlabRows;
  const size_t padded = slabs * kInt8SlabRows;
  out.codes.assign(slabs * groups * kSlabBytesPerGroup, 128);
  out.scales.assign(padded, 0.0);
  out.norms.assign(padded, 0.0);
  out.squares.assign(padded, 0.0);
  for (size_t r = 0; r < row_count; ++r) {
    const int8_t* row = rows.codes + r * rows.width;
    uint8_t* slab = out.codes.data() + (r / kInt8SlabRows) * groups * kSlabBytesPerGroup +
                    (r % kInt8SlabRows) * 4;
    int64_t squares = 0;
    for (size_t i = 0; i < rows.width; ++i) {
      slab[(i / 4) * kSlabBytesPerGroup + i % 4] = static_cast<uint8_t>(int32_t{row[i]} + 128);
      squares += int32_t{row[i]} * int32_t{row[i]};
    }
    const double scale = rows.scales[r];
    out.scales[r] = scale;
    out.norms[r] = scale * std::sqrt(static_cast<double>(squares));
    out.squares[r] = scale * scale * static_cast<double>(squares);
  }
  return out;
}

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
  query_squares_ = squares;
  query_norm_ = std::sqrt(squares);
  // The double sums above are off by far less than these allowances.
  residual_norm_ = std::sqrt(residual) * (1 + 1e-9) + 1e-12 * query_norm_;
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

void Int8ScoreBounds::dots(const Int8SlabRows& rows, size_t first, size_t count,
                           int64_t* out) const {
  const uint8_t* codes = rows.codes.data() + first * groups_ * kSlabBytesPerGroup;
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

void Int8ScoreBounds::mark_reachable(const Int8SlabRows& rows, size_t first, size_t count,
                                     float threshold, bool* may_reach) const {
  const size_t n = count * kInt8SlabRows;
  std::fill(may_reach, may_reach + n, true);
  if (!usable_ || rows.width != width_ || !std::isfinite(threshold)) return;
  if (metric_ == Metric::Euclidean && !(threshold >= 0.0f)) return;
  constexpr size_t kChunkSlabs = 8;
  int64_t dots_of[kChunkSlabs * kInt8SlabRows];
  const double t = threshold;
  // For Euclidean the squared distance's bound is compared with the threshold squared, raised so
  // that a root above it rounds above the threshold.
  const double t_squared = t * t * (1 + 0x1p-20) + kUnderflowAllowance;
  for (size_t done = 0; done < count; done += kChunkSlabs) {
    const size_t slabs = std::min(kChunkSlabs, count - done);
    dots(rows, first + done, slabs, dots_of);
    const size_t base = (first + done) * kInt8SlabRows;
    for (size_t j = 0; j < slabs * kInt8SlabRows; ++j) {
      const size_t row = base + j;
      const double v_squares = rows.squares[row];
      if (!(v_squares >= kSmallestSquares && v_squares <= kLargestSquares)) continue;
      const double norm = rows.norms[row];
      const double dot_high =
          rows.scales[row] * step_ * static_cast<double>(dots_of[j]) + residual_norm_ * norm;
      const double both = query_norm_ * norm;
      bool worse = false;
      switch (metric_) {
        case Metric::Cosine:
          worse = dot_high + rounding_ * both + kUnderflowAllowance < t * both;
          break;
        case Metric::Dot:
          worse = dot_high + rounding_ * both + kUnderflowAllowance < t;
          break;
        case Metric::Euclidean: {
          const double sum = query_squares_ + v_squares;
          worse = sum - 2 * dot_high - rounding_ * sum > t_squared;
          break;
        }
      }
      may_reach[done * kInt8SlabRows + j] = !worse;
    }
  }
}

}  // namespace zelkra::ann
