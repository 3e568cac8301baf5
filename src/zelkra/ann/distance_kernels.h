// Distance kernels between a query vector and stored rows, in single precision.
//
// Two families with opposite directions:
//   - navigation distances (`space`), smaller is nearer: cosine and Euclidean distance over f32
//     rows, cosine distance over int8 rows. The beam search orders its heaps by them.
//   - int8 similarity scores, larger is better for cosine and dot; Euclidean is a distance and
//     ranks by its negation (`int8_ranking_key`).
//
// Every sum lives in one f32 accumulator that starts at -0.0 and adds its terms one at a time in
// ascending component order, so a result is reproducible bit for bit. Products and differences
// run over the common prefix m = min(query length, row length); the norms of the two cosine
// distances run over each vector's own full length. A square root is taken only of a non-empty
// sum (an empty sum stays -0.0). NaN and infinite components propagate.
//
// Finite vectors of very large or very small magnitude would take those f32 sums out of range
// (the squares of 1e30 overflow, those of 1e-30 underflow) and rank rows by nothing. A row whose
// squared norm (cosine) or squared distance (Euclidean), or whose query's squared norm, is
// infinite, NaN or below 2^-80 is therefore measured again in f64, each component widened, and
// narrowed to f32; every other row keeps the f32 result bit for bit.
//
// The batched forms score several rows per call. They run one accumulator per row side by side
// (one lane per row) and never split a single sum, so each lane's result equals the single-row
// kernel bit for bit; the single-row kernels are the plain road they are tested against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace zelkra::ann {

enum class Metric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

// Row-major rows of one width: row r is data[r * width, (r + 1) * width).
struct F32RowsView {
  const float* data = nullptr;
  size_t width = 0;
  std::span<const float> row(uint32_t r) const { return {data + size_t{r} * width, width}; }
};

// Int8 rows of one width: the codes of row r are codes[r * width, (r + 1) * width), its scale
// scales[r]; component i dequantises to codes[i] x scale in f32.
struct Int8RowsView {
  const int8_t* codes = nullptr;
  const float* scales = nullptr;
  size_t width = 0;
  std::span<const int8_t> row(uint32_t r) const { return {codes + size_t{r} * width, width}; }
};

namespace space {

// 1 - clamp(dot / (|q| |r|), -1, 1); when |q| |r| is zero: 0 if every component of both is zero,
// else 1 (a NaN component counts as non-zero). A NaN quotient stays NaN.
float cosine_distance(std::span<const float> query, std::span<const float> row);
// The cosine distance of the dequantised row, computed from the codes: the scale cancels.
float cosine_distance_int8(std::span<const float> query, std::span<const int8_t> codes,
                           float scale);
// sqrt of the sum of squared differences over the common prefix; -0.0 when it is empty.
float euclidean_distance(std::span<const float> query, std::span<const float> row);

// Batched forms: out[j] is the distance of row ordinals[j].
void cosine_distances(std::span<const float> query, const F32RowsView& rows,
                      std::span<const uint32_t> ordinals, float* out);
void cosine_distances_int8(std::span<const float> query, const Int8RowsView& rows,
                           std::span<const uint32_t> ordinals, float* out);
void euclidean_distances(std::span<const float> query, const F32RowsView& rows,
                         std::span<const uint32_t> ordinals, float* out);

}  // namespace space

// Similarity of a query and an int8 row dequantised on the fly (v = code x scale in f32), over
// the common prefix m (the cosine norms too):
//   Cosine     dot / (sqrt(|v|^2) sqrt(|q|^2)), 0 when either squared norm is 0; not clamped
//   Dot        the sum of v_i q_i
//   Euclidean  sqrt of the sum of (q_i - v_i)^2
// With m = 0 every metric scores zero.
// Vectors of very large or very small magnitude would take these sums out of the range of f32
// (squares of 1e30 overflow, squares of 1e-30 underflow). So a cosine query whose squares leave
// it is first scaled by a power of two (exact; cosine ignores the query's length), and a row
// whose cosine squared norm or Euclidean squared distance is infinite, NaN or below 2^-80, or
// whose dot product overflowed to infinity or NaN, is scored again in f64 (code x scale
// widened) and narrowed to f32. Other rows keep the f32 result bit for bit.
// Whether a sum of squares in f32 stands for the true sum: not overflowed (nor NaN) and large
// enough that the terms lost to underflow (each below 2^-126, at most 2^20 of them) are far
// below its last bit. Rows whose sums leave this range are scored in f64.
inline bool int8_squares_in_range(float sum) {
  return sum >= 0x1p-80f && sum <= std::numeric_limits<float>::max();
}
float int8_similarity(Metric metric, std::span<const float> query, std::span<const int8_t> codes,
                      float scale);
void int8_similarities(Metric metric, std::span<const float> query, const Int8RowsView& rows,
                       std::span<const uint32_t> ordinals, float* out);

// Int8 rows laid out for batched scoring: rows in blocks of kInt8BlockRows, each block's codes
// component after component (component i of the block's row l at
// codes[(block x width + i) x kInt8BlockRows + l]), so that one load takes one component of a
// whole block. The last block is padded with zero codes and zero scales.
inline constexpr size_t kInt8BlockRows = 8;
struct Int8BlockedRowsView {
  const int8_t* codes = nullptr;
  const float* scales = nullptr;  // one per padded row
  size_t width = 0;
  // For cosine, when not null: per padded row the sum of the squared dequantised components
  // over the full width, as int8_block_value_squares gives it.
  const float* value_squares = nullptr;
};

// Lays out `row_count` rows of `rows` in blocks; the outputs are resized to the padded count.
void block_int8_rows(const Int8RowsView& rows, size_t row_count, std::vector<int8_t>& codes,
                     std::vector<float>& scales);
// Per padded row: the sum of (code x scale)^2 in f32 over the full width, in component order.
std::vector<float> int8_block_value_squares(const Int8BlockedRowsView& rows, size_t blocks);
// int8_similarity of every row of the blocks [first, first + count): row l of block first + b
// lands in out[b x kInt8BlockRows + l]. Bit for bit the single-row kernel.
void int8_block_similarities(Metric metric, std::span<const float> query,
                             const Int8BlockedRowsView& rows, size_t first, size_t count,
                             float* out);

// The key that ranks int8 similarities, larger is better: the score widened to double, negated
// (after widening) for Euclidean, so an exact match ranks at -0.0 above every distance.
inline double int8_ranking_key(Metric metric, float score) {
  const double wide = score;
  return metric == Metric::Euclidean ? -wide : wide;
}

// Whether this CPU runs AVX2 code (checked once; the kernels pick their vector lanes by it).
bool cpu_has_avx2();

// The vector instructions the int8 navigation kernels use, from none to the widest. Every level
// gives the same results bit for bit; only the speed differs.
//   Scalar     plain C++
//   Avx2       AVX2
//   Avx512     AVX-512 F, BW, DQ, VL and VNNI
enum class SimdLevel : uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };
// The widest level this CPU runs (checked once from its feature flags).
SimdLevel cpu_simd_level();
// The level the int8 navigation kernels use: the CPU's, or the cap set below when lower.
SimdLevel simd_level();
// Caps the level of the int8 navigation kernels (so that each level can be run on a CPU that
// has a wider one); returns the previous cap. The cap starts at Avx512.
SimdLevel limit_simd_level(SimdLevel cap);

}  // namespace zelkra::ann
