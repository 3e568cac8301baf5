#include "zelkra/ann/near_row_groups.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "zelkra/ann/distance_kernels.h"

// The distance sums of the grouping (lane_sum's eight partial sums) take eight floats a vector
// instruction at simd_level() AVX2 and up: the same operations in the same order, so the same
// groups.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZELKRA_NEAR_ROWS_X86 1
#endif

namespace zelkra::ann {

namespace {

[[gnu::always_inline]] inline double spread_radius_of(const std::vector<float>& values,
                                                      size_t width, std::span<const uint32_t> ids) {
  std::vector<double> mean(width, 0.0);
  for (const uint32_t r : ids) {
    for (size_t i = 0; i < width; ++i) mean[i] += values[size_t{r} * width + i];
  }
  for (double& x : mean) x /= static_cast<double>(ids.size());
  double largest = 0;
  const auto row = [&](uint32_t r) { return values.data() + size_t{r} * width; };
  size_t at = 0;
  for (; at + 4 <= ids.size(); at += 4) {
    const float* v[4] = {row(ids[at]), row(ids[at + 1]), row(ids[at + 2]), row(ids[at + 3])};
    double d[4];
    lane_sums_of_four<double>(
        width,
        [&](size_t k, size_t i) {
          const double x = v[k][i] - mean[i];
          return x * x;
        },
        d);
    largest = std::max({largest, d[0], d[1], d[2], d[3]});
  }
  for (; at < ids.size(); ++at) {
    const float* v = row(ids[at]);
    largest = std::max(largest, lane_sum<double>(width, [&](size_t i) {
                         const double x = v[i] - mean[i];
                         return x * x;
                       }));
  }
  return std::sqrt(largest);
}

#if defined(ZELKRA_NEAR_ROWS_X86)
__attribute__((target("avx2"))) double spread_radius_avx2(const std::vector<float>& values,
                                                          size_t width,
                                                          std::span<const uint32_t> ids) {
  return spread_radius_of(values, width, ids);
}
#endif

}  // namespace

// The largest distance of the rows `ids` of `values` from their mean.
double spread_radius(const std::vector<float>& values, size_t width,
                     std::span<const uint32_t> ids) {
#if defined(ZELKRA_NEAR_ROWS_X86)
  if (simd_level() >= SimdLevel::Avx2) return spread_radius_avx2(values, width, ids);
#endif
  return spread_radius_of(values, width, ids);
}

namespace {

// term(v, i) summed over i < width by lane_sum for each row v of `ids`, into out[j] for ids[j]:
// four rows at a time (lane_sums_of_four), in one function so that the sums take the widest
// vector registers the CPU has.
template <typename Term>
[[gnu::always_inline]] inline void row_lane_sums(const std::vector<float>& values, size_t width,
                                                 std::span<const uint32_t> ids, Term term,
                                                 float* out) {
  const auto row = [&](uint32_t r) { return values.data() + size_t{r} * width; };
  size_t at = 0;
  for (; at + 4 <= ids.size(); at += 4) {
    const float* v[4] = {row(ids[at]), row(ids[at + 1]), row(ids[at + 2]), row(ids[at + 3])};
    lane_sums_of_four<float>(
        width, [&](size_t k, size_t i) { return term(v[k], i); }, out + at);
  }
  for (; at < ids.size(); ++at) {
    const float* v = row(ids[at]);
    out[at] = lane_sum<float>(width, [&](size_t i) { return term(v, i); });
  }
}

// The squared distances of the rows `ids` from `from`.
[[gnu::always_inline]] inline void row_distances_of(const std::vector<float>& values, size_t width,
                                                    std::span<const uint32_t> ids,
                                                    const float* from, float* out) {
  row_lane_sums(
      values, width, ids,
      [&](const float* v, size_t i) {
        const float x = v[i] - from[i];
        return x * x;
      },
      out);
}

// The rows' `ids` projections (v - from) . (to - from).
[[gnu::always_inline]] inline void row_projections_of(const std::vector<float>& values,
                                                      size_t width, std::span<const uint32_t> ids,
                                                      const float* from, const float* to,
                                                      float* out) {
  row_lane_sums(
      values, width, ids,
      [&](const float* v, size_t i) { return (v[i] - from[i]) * (to[i] - from[i]); }, out);
}

#if defined(ZELKRA_NEAR_ROWS_X86)
__attribute__((target("avx2"))) void row_distances_avx2(const std::vector<float>& values,
                                                        size_t width, std::span<const uint32_t> ids,
                                                        const float* from, float* out) {
  row_distances_of(values, width, ids, from, out);
}

__attribute__((target("avx2"))) void row_projections_avx2(const std::vector<float>& values,
                                                          size_t width,
                                                          std::span<const uint32_t> ids,
                                                          const float* from, const float* to,
                                                          float* out) {
  row_projections_of(values, width, ids, from, to, out);
}
#endif

void row_distances_from(const std::vector<float>& values, size_t width,
                        std::span<const uint32_t> ids, const float* from, float* out) {
#if defined(ZELKRA_NEAR_ROWS_X86)
  if (simd_level() >= SimdLevel::Avx2) return row_distances_avx2(values, width, ids, from, out);
#endif
  row_distances_of(values, width, ids, from, out);
}

void row_projections(const std::vector<float>& values, size_t width, std::span<const uint32_t> ids,
                     const float* from, const float* to, float* out) {
#if defined(ZELKRA_NEAR_ROWS_X86)
  if (simd_level() >= SimdLevel::Avx2) {
    return row_projections_avx2(values, width, ids, from, to, out);
  }
#endif
  row_projections_of(values, width, ids, from, to, out);
}

// Sorts `ids` (rows of `values`, `width` floats each) by their projections on the line between
// two far-apart rows (the row farthest from the first, and the row farthest from that one),
// kept in `projection` by row; ties in row order.
void sort_along_far_line(const std::vector<float>& values, size_t width, std::span<uint32_t> ids,
                         std::vector<float>& projection) {
  const auto row = [&](uint32_t r) { return values.data() + size_t{r} * width; };
  thread_local std::vector<float> sums;
  sums.resize(ids.size());
  const auto farthest = [&](uint32_t from) {
    row_distances_from(values, width, ids, row(from), sums.data());
    uint32_t best = from;
    float best_distance = -1.0f;
    for (size_t j = 0; j < ids.size(); ++j) {
      if (sums[j] > best_distance) {
        best_distance = sums[j];
        best = ids[j];
      }
    }
    return best;
  };
  const uint32_t a = farthest(ids[0]);
  const uint32_t b = farthest(a);
  row_projections(values, width, ids, row(a), row(b), sums.data());
  // Sorted with each row's projection beside it (the same order: by projection, then row),
  // instead of looking the projections up by row at every comparison.
  thread_local std::vector<std::pair<float, uint32_t>> keyed;
  keyed.resize(ids.size());
  for (size_t j = 0; j < ids.size(); ++j) {
    projection[ids[j]] = sums[j];
    keyed[j] = {sums[j], ids[j]};
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return x.second < y.second;
  });
  for (size_t j = 0; j < ids.size(); ++j) ids[j] = keyed[j].second;
}

}  // namespace

// Splits `ids` (rows of `values`, `width` floats each) into groups of at most kInt8SlabRows near
// rows, appended to `groups` as (first, count) of the reordered `ids` (starting at `offset`):
// the rows are sorted by their projections on the line between two far-apart rows and split,
// each side again. Where the projections leave a wide gap in their middle half (as between
// clusters), the split takes it, so that a group seldom holds rows of two clusters; else the
// split is at a multiple of kInt8SlabRows near the middle, so that the groups are full.
void near_groups(const std::vector<float>& values, size_t width, std::span<uint32_t> ids,
                 size_t offset, std::vector<float>& projection,
                 std::vector<std::pair<size_t, size_t>>& groups) {
  if (ids.size() <= 1) {
    groups.emplace_back(offset, ids.size());
    return;
  }
  sort_along_far_line(values, width, ids, projection);
  const size_t n = ids.size();
  const auto at = [&](size_t i) { return double{projection[ids[i]]}; };
  const double range = at(n - 1) - at(0);
  const bool small = n <= kInt8SlabRows;
  size_t split = 0;
  double widest = 0;
  for (size_t i = small ? 1 : std::max<size_t>(1, n / 4); i <= n - (small ? 1 : n / 4); ++i) {
    const double gap = at(i) - at(i - 1);
    if (gap > widest) {
      widest = gap;
      split = i;
    }
  }
  if (small) {
    // A group that fits a slab is split only where its rows fall apart: at a gap wider than
    // either side's own extent (a slab's radius then stays that of one side), and only when the
    // groups the two sides then make all have under half the whole group's radius. (In many
    // dimensions the far-apart rows of one tight cluster stand apart on the line between them,
    // so the gap alone would split them off one by one into slabs of their own, while the
    // radius of the rest hardly shrinks.)
    if (split > 0 && widest > at(split - 1) - at(0) && widest > at(n - 1) - at(split)) {
      std::vector<std::pair<size_t, size_t>> parts;
      near_groups(values, width, ids.first(split), offset, projection, parts);
      near_groups(values, width, ids.subspan(split), offset + split, projection, parts);
      double largest = 0;
      for (const auto& [first, count] : parts) {
        largest =
            std::max(largest, spread_radius(values, width, ids.subspan(first - offset, count)));
      }
      if (2 * largest < spread_radius(values, width, ids)) {
        groups.insert(groups.end(), parts.begin(), parts.end());
        return;
      }
    }
    groups.emplace_back(offset, n);
    return;
  }
  // Eight times the mean spacing: wider than the widest gap rows spread evenly leave.
  if (!(widest > 8 * range / static_cast<double>(n - 1))) {
    const size_t half =
        std::min(n - 1, (n / 2 + kInt8SlabRows / 2) / kInt8SlabRows * kInt8SlabRows);
    split = std::max(kInt8SlabRows, half);
  }
  near_groups(values, width, ids.first(split), offset, projection, groups);
  near_groups(values, width, ids.subspan(split), offset + split, projection, groups);
}

// Splits `ids` (rows of `values`) into groups whose rows lie within `limit` of their mean (or of
// one row), appended to `groups` as (first, count) of the reordered `ids` (starting at
// `offset`): the rows are sorted by their projections on the line between two far-apart rows
// and split at the widest gap, each side again.
void split_wide(const std::vector<float>& values, size_t width, std::span<uint32_t> ids,
                size_t offset, double limit, std::vector<float>& projection,
                std::vector<std::pair<size_t, size_t>>& groups) {
  if (ids.size() <= 1 || spread_radius(values, width, ids) <= limit) {
    groups.emplace_back(offset, ids.size());
    return;
  }
  sort_along_far_line(values, width, ids, projection);
  size_t split = 1;
  float widest = -1.0f;
  for (size_t i = 1; i < ids.size(); ++i) {
    const float gap = projection[ids[i]] - projection[ids[i - 1]];
    if (gap > widest) {
      widest = gap;
      split = i;
    }
  }
  split_wide(values, width, ids.first(split), offset, limit, projection, groups);
  split_wide(values, width, ids.subspan(split), offset + split, limit, projection, groups);
}

}  // namespace zelkra::ann
