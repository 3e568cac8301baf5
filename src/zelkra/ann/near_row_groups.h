// The groups of near rows the slab layout of the int8 score bounds (int8_score_bounds.h) puts
// its rows in: rows of one group share a slab, whose centre and radius bound them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zelkra::ann {

// The rows of one slab: a group holds at most this many.
inline constexpr size_t kInt8SlabRows = 16;
// Bytes of one group of four components of a slab: kInt8SlabRows rows of four codes.
inline constexpr size_t kInt8SlabBytesPerGroup = kInt8SlabRows * 4;

// The sum of term(i) over i < width in eight interleaved partial sums, added up in a fixed
// order: the same value however the compiler schedules it, and the additions need not wait on
// each other (a page's layout sums millions of terms when it is decoded).
template <typename T, typename Term>
inline T lane_sum(size_t width, Term term) {
  T part[8] = {};
  size_t i = 0;
  for (; i + 8 <= width; i += 8) {
    for (size_t j = 0; j < 8; ++j) part[j] += term(i + j);
  }
  for (size_t j = 0; i < width; ++i, ++j) part[j] += term(i);
  return ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
}

// lane_sum of term(k, i) for four rows k < 4 at once: out[k] is bit for bit lane_sum of
// term(k, .), and the four rows' additions need not wait on each other (one row's wait on its
// last ones: the grouping's distance scans were bound by that wait).
template <typename T, typename Term>
[[gnu::always_inline]] inline void lane_sums_of_four(size_t width, Term term, T* out) {
  T part[4][8] = {};
  size_t i = 0;
  for (; i + 8 <= width; i += 8) {
    for (size_t k = 0; k < 4; ++k) {
      for (size_t j = 0; j < 8; ++j) part[k][j] += term(k, i + j);
    }
  }
  for (size_t j = 0; i < width; ++i, ++j) {
    for (size_t k = 0; k < 4; ++k) part[k][j] += term(k, i);
  }
  for (size_t k = 0; k < 4; ++k) {
    const T* p = part[k];
    out[k] = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
  }
}

// The largest distance of the rows `ids` of `values` from their mean.
double spread_radius(const std::vector<float>& values, size_t width, std::span<const uint32_t> ids);

// Splits `ids` (rows of `values`, `width` floats each) into groups of at most kInt8SlabRows near
// rows, appended to `groups` as (first, count) of the reordered `ids` (starting at `offset`):
// the rows are sorted by their projections on the line between two far-apart rows and split,
// each side again. Where the projections leave a wide gap in their middle half (as between
// clusters), the split takes it, so that a group seldom holds rows of two clusters; else the
// split is at a multiple of kInt8SlabRows near the middle, so that the groups are full.
// `projection` holds a value per row of `values` (scratch).
void near_groups(const std::vector<float>& values, size_t width, std::span<uint32_t> ids,
                 size_t offset, std::vector<float>& projection,
                 std::vector<std::pair<size_t, size_t>>& groups);

// Splits `ids` into groups whose rows lie within `limit` of their mean (or of one row), appended
// to `groups` as near_groups does: the rows are sorted by their projections on the line between
// two far-apart rows and split at the widest gap, each side again.
void split_wide(const std::vector<float>& values, size_t width, std::span<uint32_t> ids,
                size_t offset, double limit, std::vector<float>& projection,
                std::vector<std::pair<size_t, size_t>>& groups);

}  // namespace zelkra::ann
