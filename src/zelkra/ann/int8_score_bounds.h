// Bounds on int8 similarity scores (int8_similarity) from exact integer dot products, so that a
// row whose score cannot reach a threshold is passed over before it is scored.
//
// The query is quantised once to integers Q_i = round(q_i / step), |Q_i| <= 32639, with
// Q_i = 256 x H_i + L_i for bytes H_i and L_i. A row's codes c give the exact integer
// J = sum c_i Q_i, and the real dot product of the query and the dequantised row (c_i x scale)
// lies within scale x |r| x |c| of scale x step x J, where r = q - step x Q is the quantisation
// residual (Cauchy-Schwarz). A sum of m single-precision terms is off its real value by less
// than about m x 2^-24 times the sum of the terms' magnitudes; from both, each metric's f32
// score gets an interval, and a row whose interval lies wholly on the worse side of the
// threshold is certainly worse than it. Rows of very small or large magnitude are never passed
// over: there the f32 sums may underflow or take the f64 road.
//
// The integer dot products run on rows laid out in slabs of kInt8SlabRows rows: per four
// components, the four codes of each row of the slab side by side (64 bytes per slab), each
// code stored plus 128 as an unsigned byte; components are padded with zero codes to a multiple
// of four, and a slab whose group holds fewer rows with zero rows. With AVX-512 VNNI one
// instruction adds four components of sixteen rows.
//
// The rows go into the slabs in groups of near rows (the rows split along the line between two
// far-apart rows, at a wide gap where there is one, again and again), and each slab keeps a
// centre (in int8 codes, in the same layout, sixteen centres to a slab) and the radius around it
// that holds its rows. A slab whose centre is far enough from the query that none of its rows can
// reach the threshold is passed over whole, its rows' codes not read. With AVX-512 VNNI a slab
// that is not is first checked on J_H = sum c_i H_i alone (one instruction per four components
// instead of two): the query quantised at 256 times the step, with its own, larger residual.
// Only a slab with a row that may still reach the threshold by that bound is checked on J.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/near_row_groups.h"

namespace zelkra::ann {

struct Int8SlabRows {
  size_t width = 0;  // components of a row, before padding
  size_t rows = 0;   // rows laid out, before padding
  std::vector<uint8_t> codes;
  // Per slab position: the row there (past the last row: rows, a zero padding row).
  std::vector<uint32_t> order;
  // Per slab: the rows it holds, at its first positions (the padding rows after them).
  std::vector<uint8_t> held;
  // Per slab position: the scale, scale x sqrt(sum c_i^2) and scale^2 x sum c_i^2.
  std::vector<double> scales;
  std::vector<double> norms;
  std::vector<double> squares;
  // Per slab: its centre's codes (slab layout, sixteen centres a slab, padded to whole slabs)
  // and scale; the radius around the centre that holds its rows, the squared norm of the
  // largest row, and the least and largest row norms.
  std::vector<uint8_t> centre_codes;
  std::vector<double> centre_scales;
  std::vector<double> centre_norms;
  std::vector<double> radii;
  std::vector<double> largest_squares;
  std::vector<double> least_norms;
  std::vector<double> largest_norms;
  size_t slabs() const { return scales.size() / kInt8SlabRows; }
  size_t bytes() const {
    return codes.size() + centre_codes.size() + held.size() + order.size() * sizeof(uint32_t) +
           (3 * scales.size() + 6 * centre_scales.size()) * sizeof(double);
  }
};

// The 64-bit words of a bitmap of `rows` rows.
inline size_t reach_words(size_t rows) { return (rows + 63) / 64; }

// Lays out `row_count` rows of `rows` in slabs, near rows together.
Int8SlabRows slab_int8_rows(const Int8RowsView& rows, size_t row_count);

// Asks for the memory of the slabs' centres (what mark_reachable reads first) ahead of its reads,
// so that a query can have the next page's come in while it checks one.
void prefetch_slab_centres(const Int8SlabRows& rows);

class Int8ScoreBounds {
 public:
  // For `query` scored against rows of `width` components by `metric`. Not usable when the
  // query's length is not the width, the width is above 65536, or the query is zero or of a
  // magnitude where the bounds would not hold.
  Int8ScoreBounds(Metric metric, std::span<const float> query, size_t width);
  bool usable() const { return usable_; }

  // Bit r of `reach` (reach_words(rows.rows) words, row r in word r / 64 at bit r % 64) for
  // every laid out row r: clear only when the row's int8_similarity is certainly worse than
  // `threshold`: below it for cosine and dot, above it for Euclidean. Bits past the last row
  // are clear. Nothing is passed over for a threshold that is not finite (or negative, for
  // Euclidean). Returns the number of rows that may reach it.
  // `centre_values`, when not null, holds what slab_centre_dots gives for `rows`, taken instead
  // of computing them again. `reached_slabs`, when not null, is set to the slabs holding a row
  // that may reach it, in ascending order.
  size_t mark_reachable(const Int8SlabRows& rows, float threshold, uint64_t* reach,
                        const double* centre_values = nullptr,
                        std::vector<uint32_t>* reached_slabs = nullptr) const;

  // The dot products J of the slabs' centres (as doubles, exact), one per slab of `rows`.
  void slab_centre_dots(const Int8SlabRows& rows, double* out) const;

  // Per slab of `rows`, a distance its rows' int8 Euclidean scores (int8_similarity) certainly do
  // not exceed, from its centre and radius: out[s] for slab s (rows.slabs() values), infinite
  // where the bounds do not hold and for the other metrics. With the rows each slab holds, a
  // query knows before it scores a row how near its best rows lie, so that it may pass over the
  // rest from the first page on.
  // `centre_values` are slab_centre_dots' for `rows`.
  void slab_ceilings(const Int8SlabRows& rows, const double* centre_values, float* out) const;

  // The integer dot products J of the rows at the positions of slabs [first, first + count),
  // computed at the current simd_level().
  void dots(const Int8SlabRows& rows, size_t first, size_t count, int64_t* out) const;

 private:
  Metric metric_;
  bool usable_ = false;
  size_t width_ = 0;
  size_t groups_ = 0;  // components / 4, rounded up
  double step_ = 0;
  double residual_norm_ = 0;
  double coarse_residual_norm_ = 0;  // |q - 256 x step x H|
  double query_squares_ = 0;
  double query_norm_ = 0;
  double rounding_ = 0;             // relative bound of the f32 sums' rounding, as used per metric
  std::vector<int16_t> quantised_;  // Q, padded with zeros to groups_ x 4
  std::vector<int8_t> high_, low_;  // H and L, padded alike
  int64_t high_sum_ = 0, low_sum_ = 0, quantised_sum_ = 0;

  void dots_of(const uint8_t* codes, size_t slabs, int64_t* out) const;
};

}  // namespace zelkra::ann
