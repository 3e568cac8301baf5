/*
 * Scores the rows of chosen slabs against one query, sixteen rows a slab, under cosine, dot or
 * Euclidean. The entry point turns the metric into a template argument; slab_similarities then
 * gathers up to sixteen slabs at a time, lets slab_sums run the widest kernel that simd_level()
 * allows, and turns the raw sums into scores in place. The scalar, AVX2 and AVX-512 kernels read
 * the same interleaved codes and add the components in the same order. A row whose sums leave the
 * range of f32 is scored again alone by int8_similarity, so the range test has to follow the sums
 * and precede their use.
 */
#include "zelkra/ann/int8_slab_scores.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZELKRA_SLAB_SCORES_X86 1
#endif

namespace zelkra::ann {
namespace {

// Slabs whose sums run side by side: enough independent accumulators to hide the latency of a
// floating-point add.
constexpr size_t kSlabsAtOnce = 4;

// One component's terms of a row: the code dequantised, then the metric's sums.
template <Metric M, class T>
inline void add_term(T& sum0, T& sum1, T q, T x, T s) {
  // The scale is applied to each code before the metric's arithmetic. add_component16 and
  // add_component8 repeat these steps in this order, so a change here belongs in both of them too,
  // or scores would depend on the machine's SIMD level.
  const T v = x * s;
  if constexpr (M == Metric::Euclidean) {
    const T d = q - v;
    sum0 += d * d;
  } else {
    sum0 += q * v;
    if constexpr (M == Metric::Cosine) sum1 += v * v;
  }
}

// The sums of the rows of `count` slabs (codes of slab i at slabs[i], its scales at
// scales[i x kInt8SlabRows]) over components [0, m), lane by lane without vector registers.
template <Metric M>
void slab_sums_scalar(const float* q, size_t m, const uint8_t* const* slabs, const float* scales,
                      size_t count, float* first, float* second) {
  for (size_t p = 0; p < count; ++p) {
    for (size_t j = 0; j < kInt8SlabRows; ++j) {
      // Negative zero is the start that changes no sum: -0.0 + x is x even when x is -0.0, whereas
      // +0.0 would turn a sum of negative zeros positive.
      float s0 = -0.0f, s1 = -0.0f;
      for (size_t i = 0; i < m; ++i) {
        // Component i lies in group i / 4, where row j owns four bytes from j * 4. For j = 3 and i
        // = 6 that is group 1, byte 3 * 4 + 2 = 14.
        const uint8_t code = slabs[p][(i / 4) * kInt8SlabBytesPerGroup + j * 4 + i % 4];
        add_term<M>(s0, s1, q[i], static_cast<float>(int32_t{code} - 128),
                    scales[p * kInt8SlabRows + j]);
      }
      first[p * kInt8SlabRows + j] = s0;
      second[p * kInt8SlabRows + j] = s1;
    }
  }
}

#if defined(ZELKRA_SLAB_SCORES_X86)

// A 32-bit lane holds one row's four codes of a group, code + 128 in each byte: flipping the
// top bits gives the signed codes, and component J of the row is byte J sign-extended.
// (The zero-masking forms, all lanes kept, are the plain instructions without the undefined
// pass-through operand that GCC 12 warns about.)
template <int J>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512 component16(__m512i w) {
  constexpr __mmask16 kAll = 0xFFFF;
  if constexpr (J == 3) {
    return _mm512_maskz_cvtepi32_ps(kAll, _mm512_maskz_srai_epi32(kAll, w, 24));
  } else {
    // The left shift drops the later components and puts byte J on top; the arithmetic right shift
    // then brings it down with its sign. For J = 1 the lane moves left by 16, then right by 24, so
    // a byte 0xFD becomes -3. Byte 3 is on top already and needs the second shift alone.
    return _mm512_maskz_cvtepi32_ps(
        kAll, _mm512_maskz_srai_epi32(kAll, _mm512_maskz_slli_epi32(kAll, w, 24 - 8 * J), 24));
  }
}

template <Metric M, int J, size_t P>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void add_component16(
    const __m512i (&w)[P], __m512 q, const __m512 (&scale)[P], __m512 (&sum0)[P],
    __m512 (&sum1)[P]) {
  // Going through the slabs inside one component makes successive additions fall on different
  // accumulators, so none waits for the one before it.
  for (size_t p = 0; p < P; ++p) {
    const __m512 v = _mm512_mul_ps(component16<J>(w[p]), scale[p]);
    if constexpr (M == Metric::Euclidean) {
      const __m512 d = _mm512_sub_ps(q, v);
      sum0[p] = _mm512_add_ps(sum0[p], _mm512_mul_ps(d, d));
    } else {
      sum0[p] = _mm512_add_ps(sum0[p], _mm512_mul_ps(q, v));
      if constexpr (M == Metric::Cosine) sum1[p] = _mm512_add_ps(sum1[p], _mm512_mul_ps(v, v));
    }
  }
}

// slab_sums_scalar for P slabs with AVX-512: one register holds one component of a slab's
// sixteen rows.
template <Metric M, size_t P>
__attribute__((target("avx512f,avx512bw"))) void slab_sums_avx512(const float* q, size_t m,
                                                                  const uint8_t* const* slabs,
                                                                  const float* scales, float* first,
                                                                  float* second) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512 sum0[P], sum1[P], scale[P];
  for (size_t p = 0; p < P; ++p) {
    sum0[p] = _mm512_set1_ps(-0.0f);
    sum1[p] = _mm512_set1_ps(-0.0f);
    scale[p] = _mm512_loadu_ps(scales + p * kInt8SlabRows);
  }
  const size_t whole = m / 4;
  // The turn at g == whole takes the components left over. With m = 10, groups 0 and 1 use four
  // each and group 2 uses two. With m = 8 nothing is left, and the break comes before a load that
  // could run past the last group of the slab.
  for (size_t g = 0; g <= whole; ++g) {
    const size_t left = g < whole ? 4 : m % 4;
    if (left == 0) break;
    __m512i w[P];
    for (size_t p = 0; p < P; ++p) {
      // The load takes a whole group even when fewer than four components count, which the layout
      // allows because it rounds the width up to whole groups. The flip undoes the stored offset:
      // 125 (0x7D) becomes 0xFD, which is -3.
      w[p] = _mm512_xor_si512(_mm512_loadu_si512(slabs[p] + g * kInt8SlabBytesPerGroup), flip);
    }
    const float* qg = q + 4 * g;
    add_component16<M, 0>(w, _mm512_set1_ps(qg[0]), scale, sum0, sum1);
    // These guards keep the reads of the query below m, since the last group may reach past its
    // end.
    if (left > 1) add_component16<M, 1>(w, _mm512_set1_ps(qg[1]), scale, sum0, sum1);
    if (left > 2) add_component16<M, 2>(w, _mm512_set1_ps(qg[2]), scale, sum0, sum1);
    if (left > 3) add_component16<M, 3>(w, _mm512_set1_ps(qg[3]), scale, sum0, sum1);
  }
  for (size_t p = 0; p < P; ++p) {
    // Both sums are stored under every metric; outside cosine the second is still the negative
    // zero it began with.
    _mm512_storeu_ps(first + p * kInt8SlabRows, sum0[p]);
    _mm512_storeu_ps(second + p * kInt8SlabRows, sum1[p]);
  }
}

template <int J>
__attribute__((target("avx2"), always_inline)) inline __m256 component8(__m256i w) {
  if constexpr (J == 3) {
    return _mm256_cvtepi32_ps(_mm256_srai_epi32(w, 24));
  } else {
    return _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(w, 24 - 8 * J), 24));
  }
}

template <Metric M, int J, size_t H>
__attribute__((target("avx2"), always_inline)) inline void add_component8(const __m256i (&w)[H],
                                                                          __m256 q,
                                                                          const __m256 (&scale)[H],
                                                                          __m256 (&sum0)[H],
                                                                          __m256 (&sum1)[H]) {
  for (size_t h = 0; h < H; ++h) {
    const __m256 v = _mm256_mul_ps(component8<J>(w[h]), scale[h]);
    if constexpr (M == Metric::Euclidean) {
      const __m256 d = _mm256_sub_ps(q, v);
      sum0[h] = _mm256_add_ps(sum0[h], _mm256_mul_ps(d, d));
    } else {
      sum0[h] = _mm256_add_ps(sum0[h], _mm256_mul_ps(q, v));
      if constexpr (M == Metric::Cosine) sum1[h] = _mm256_add_ps(sum1[h], _mm256_mul_ps(v, v));
    }
  }
}

// slab_sums_scalar for P slabs with AVX2: one register holds one component of half a slab's
// rows (the first eight rows' codes are a group's first 32 bytes).
template <Metric M, size_t P>
__attribute__((target("avx2"))) void slab_sums_avx2(const float* q, size_t m,
                                                    const uint8_t* const* slabs,
                                                    const float* scales, float* first,
                                                    float* second) {
  // Half h belongs to slab h / 2 and holds its rows 0 to 7 when h is even, 8 to 15 when odd.
  // Scales and results lie row after row, so h * 8 finds a half's place in them.
  constexpr size_t H = 2 * P;
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256 sum0[H], sum1[H], scale[H];
  for (size_t h = 0; h < H; ++h) {
    sum0[h] = _mm256_set1_ps(-0.0f);
    sum1[h] = _mm256_set1_ps(-0.0f);
    scale[h] = _mm256_loadu_ps(scales + h * 8);
  }
  const size_t whole = m / 4;
  for (size_t g = 0; g <= whole; ++g) {
    const size_t left = g < whole ? 4 : m % 4;
    if (left == 0) break;
    __m256i w[H];
    for (size_t h = 0; h < H; ++h) {
      // For h = 3 this is slab 1, 32 bytes into the group, where row 8 begins.
      const uint8_t* at = slabs[h / 2] + g * kInt8SlabBytesPerGroup + (h % 2) * 32;
      w[h] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), flip);
    }
    const float* qg = q + 4 * g;
    add_component8<M, 0>(w, _mm256_set1_ps(qg[0]), scale, sum0, sum1);
    if (left > 1) add_component8<M, 1>(w, _mm256_set1_ps(qg[1]), scale, sum0, sum1);
    if (left > 2) add_component8<M, 2>(w, _mm256_set1_ps(qg[2]), scale, sum0, sum1);
    if (left > 3) add_component8<M, 3>(w, _mm256_set1_ps(qg[3]), scale, sum0, sum1);
  }
  for (size_t h = 0; h < H; ++h) {
    _mm256_storeu_ps(first + h * 8, sum0[h]);
    _mm256_storeu_ps(second + h * 8, sum1[h]);
  }
}

#endif

// The sums of `count` slabs at the current simd_level().
template <Metric M>
void slab_sums(const float* q, size_t m, const uint8_t* const* slabs, const float* scales,
               size_t count, float* first, float* second) {
  // p counts the slabs already summed and is shared by all the loops below, each going on where
  // the last one stopped.
  size_t p = 0;
#if defined(ZELKRA_SLAB_SCORES_X86)
  const SimdLevel level = simd_level();
  if (level >= SimdLevel::Avx512) {
    // Seven slabs take one call for four and then three calls for one.
    for (; p + kSlabsAtOnce <= count; p += kSlabsAtOnce) {
      slab_sums_avx512<M, kSlabsAtOnce>(q, m, slabs + p, scales + p * kInt8SlabRows,
                                        first + p * kInt8SlabRows, second + p * kInt8SlabRows);
    }
    for (; p < count; ++p) {
      slab_sums_avx512<M, 1>(q, m, slabs + p, scales + p * kInt8SlabRows, first + p * kInt8SlabRows,
                             second + p * kInt8SlabRows);
    }
  } else if (level >= SimdLevel::Avx2) {
    // Two slabs are already four registers of sums here, as many as four slabs give with AVX-512.
    for (; p + 2 <= count; p += 2) {
      slab_sums_avx2<M, 2>(q, m, slabs + p, scales + p * kInt8SlabRows, first + p * kInt8SlabRows,
                           second + p * kInt8SlabRows);
    }
    for (; p < count; ++p) {
      slab_sums_avx2<M, 1>(q, m, slabs + p, scales + p * kInt8SlabRows, first + p * kInt8SlabRows,
                           second + p * kInt8SlabRows);
    }
  }
#endif
  // After a vector branch count - p is 0 and this does nothing; otherwise it sums every slab.
  slab_sums_scalar<M>(q, m, slabs + p, scales + p * kInt8SlabRows, count - p,
                      first + p * kInt8SlabRows, second + p * kInt8SlabRows);
}

// The signed codes of the row at position `at` of `rows`, in `out` (width values).
void row_codes(const Int8SlabRows& rows, size_t groups, size_t at, int8_t* out) {
  // Reads back what put_slab_layout_row wrote, with the same position arithmetic; the two have to
  // change together.
  const uint8_t* slab = rows.codes.data() + (at / kInt8SlabRows) * groups * kInt8SlabBytesPerGroup +
                        (at % kInt8SlabRows) * 4;
  for (size_t i = 0; i < rows.width; ++i) {
    out[i] = static_cast<int8_t>(int32_t{slab[(i / 4) * kInt8SlabBytesPerGroup + i % 4]} - 128);
  }
}

template <Metric M>
void slab_similarities(std::span<const float> query, const Int8SlabRows& rows,
                       std::span<const uint32_t> slabs, float* out) {
  const size_t width = rows.width;
  const size_t groups = (width + 3) / 4;
  // Only the components that query and rows both have enter the sums.
  const size_t m = std::min(query.size(), width);
  std::vector<int8_t> codes;
  // Scores the row at one layout position from its unpacked codes. The buffer is kept between
  // calls, and the scale is narrowed to float just as for the kernels.
  const auto single = [&](size_t at) {
    codes.resize(width);
    row_codes(rows, groups, at, codes.data());
    return int8_similarity(M, query, codes, static_cast<float>(rows.scales[at]));
  };
  float query_squares = 0.0f;
  if constexpr (M == Metric::Cosine) {
    query_squares = -0.0f;
    for (size_t i = 0; i < m; ++i) query_squares += query[i] * query[i];
  }
  // An empty prefix, or a cosine query whose squares leave the range of f32 (which the
  // single-row kernel rescales first): every row by the single-row kernel.
  if (m == 0 || (M == Metric::Cosine && !int8_squares_in_range(query_squares))) {
    for (size_t i = 0; i < slabs.size(); ++i) {
      for (size_t j = 0; j < kInt8SlabRows; ++j) {
        const size_t at = size_t{slabs[i]} * kInt8SlabRows + j;
        // Padding positions hold an order entry equal to the row count, so this test finds them.
        // They get 0 here, but on the path below whatever a row of zeros works out to, so a lane's
        // value alone does not tell padding from a row.
        out[i * kInt8SlabRows + j] = rows.order[at] < rows.rows ? single(at) : 0.0f;
      }
    }
    return;
  }
  // A multiple of kSlabsAtOnce, so that only the last run can leave slabs over for the narrower
  // calls. It also fixes the size of the stack arrays: 40 slabs go as runs of 16, 16 and 8.
  constexpr size_t kRun = kSlabsAtOnce * 4;
  const uint8_t* pointers[kRun];
  float scales[kRun * kInt8SlabRows], second[kRun * kInt8SlabRows];
  for (size_t done = 0; done < slabs.size(); done += kRun) {
    const size_t run = std::min(kRun, slabs.size() - done);
    for (size_t p = 0; p < run; ++p) {
      // The wanted slabs may be scattered over the layout: codes are reached by pointer, while
      // scales are copied side by side because the kernels load them as one array.
      const size_t s = slabs[done + p];
      pointers[p] = rows.codes.data() + s * groups * kInt8SlabBytesPerGroup;
      for (size_t j = 0; j < kInt8SlabRows; ++j) {
        scales[p * kInt8SlabRows + j] = static_cast<float>(rows.scales[s * kInt8SlabRows + j]);
      }
    }
    // The raw first sums go straight into the caller's array and are replaced there by the scores.
    float* first = out + done * kInt8SlabRows;
    slab_sums<M>(query.data(), m, pointers, scales, run, first, second);
    for (size_t p = 0; p < run; ++p) {
      for (size_t j = 0; j < kInt8SlabRows; ++j) {
        const size_t lane = p * kInt8SlabRows + j;
        // lane counts within this run, at within the whole layout. With done = 16, p = 2, j = 3
        // and slabs[18] = 5, lane is 35 and at is 83.
        const size_t at = size_t{slabs[done + p]} * kInt8SlabRows + j;
        bool wide;
        if constexpr (M == Metric::Euclidean) {
          // The test is on the squared sum, so it has to come before the root overwrites it.
          wide = !int8_squares_in_range(first[lane]);
          first[lane] = std::sqrt(first[lane]);
        } else if constexpr (M == Metric::Dot) {
          wide = !std::isfinite(first[lane]);
        } else {
          wide = !int8_squares_in_range(second[lane]);
          // The roots are taken apart because the product of the squares could overflow: 1e30
          // times 1e30 is past f32, while the roots multiply to 1e30.
          first[lane] = first[lane] / (std::sqrt(second[lane]) * std::sqrt(query_squares));
        }
        // Padding is left out because there is no row behind it to score again.
        if (wide && rows.order[at] < rows.rows) first[lane] = single(at);
      }
    }
  }
}

}  // namespace

// out needs room for kInt8SlabRows floats for each entry of slabs. Results follow the order of
// that list, not the slab numbers: row j of slabs[i] lands at i * kInt8SlabRows + j, and
// rows.order gives the page row behind it.
void int8_slab_similarities(Metric metric, std::span<const float> query, const Int8SlabRows& rows,
                            std::span<const uint32_t> slabs, float* out) {
  switch (metric) {
    case Metric::Cosine:
      return slab_similarities<Metric::Cosine>(query, rows, slabs, out);
    case Metric::Dot:
      return slab_similarities<Metric::Dot>(query, rows, slabs, out);
    case Metric::Euclidean:
      return slab_similarities<Metric::Euclidean>(query, rows, slabs, out);
  }
}

}  // namespace zelkra::ann
