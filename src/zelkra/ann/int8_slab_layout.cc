#include "zelkra/ann/int8_score_bounds.h"

// The slab layout of the int8 score bounds: a page's rows in slabs of near rows, each slab's
// centre and radius, worked out when the page is decoded.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "zelkra/ann/near_row_groups.h"

namespace zelkra::ann {

namespace {

// Writes the codes of one row (code + 128) at slab position `at` of a slab layout.
void put_slab_layout_row(uint8_t* layout, size_t groups, size_t at, const int8_t* codes,
                         size_t width) {
  uint8_t* out =
      layout + (at / kInt8SlabRows) * groups * kInt8SlabBytesPerGroup + (at % kInt8SlabRows) * 4;
  // Four codes at a time: flipping a byte's top bit adds 128 to it as a signed code.
  size_t i = 0;
  for (; i + 4 <= width; i += 4) {
    uint32_t four;
    std::memcpy(&four, codes + i, 4);
    four ^= 0x80808080u;
    std::memcpy(out + (i / 4) * kInt8SlabBytesPerGroup, &four, 4);
  }
  for (; i < width; ++i) {
    out[(i / 4) * kInt8SlabBytesPerGroup + i % 4] = static_cast<uint8_t>(int32_t{codes[i]} + 128);
  }
}

[[gnu::always_inline]] inline Int8SlabRows slab_int8_rows_of(const Int8RowsView& rows,
                                                             size_t row_count) {
  Int8SlabRows out;
  const size_t width = rows.width;
  out.width = width;
  out.rows = row_count;
  const size_t groups = (width + 3) / 4;
  // The rows' dequantised values, in a buffer each thread keeps (up to 4 MiB of them): a page's
  // (256 KiB at 512 rows of 128) is past the allocator's mapping threshold, so that a fresh one
  // took new zeroed pages from the kernel for every page decoded. Every value is written below.
  constexpr size_t kLayoutValuesKeptPerThread = size_t{1} << 20;
  thread_local std::vector<float> kept_values;
  std::vector<float> own_values;
  std::vector<float>& values =
      row_count * width <= kLayoutValuesKeptPerThread ? kept_values : own_values;
  values.resize(row_count * width);
  for (size_t r = 0; r < row_count; ++r) {
    for (size_t i = 0; i < width; ++i) {
      values[r * width + i] = static_cast<float>(rows.codes[r * width + i]) * rows.scales[r];
    }
  }
  // Each group of near rows takes a slab of its own, padded with zero rows.
  std::vector<uint32_t> near(row_count);
  std::iota(near.begin(), near.end(), 0u);
  std::vector<float> projection(row_count);
  std::vector<std::pair<size_t, size_t>> row_groups;
  if (row_count > 0) near_groups(values, width, near, 0, projection, row_groups);
  // A slab holding rows of several far-apart clusters (a few rows of each, as a page's leftovers
  // of clusters it shares with other pages may be) has a radius many times that of a cluster's
  // slab: no query's threshold passes it over, so that its rows are checked one by one by every
  // query. Such a group is split until its parts lie within four times the median radius of the
  // page's groups: a few more slabs, each passed over whole by the queries far from it.
  std::vector<double> group_radii(row_groups.size());
  for (size_t g = 0; g < row_groups.size(); ++g) {
    const auto [first, count] = row_groups[g];
    group_radii[g] = spread_radius(values, width, std::span(near).subspan(first, count));
  }
  std::vector<double> spread;
  for (const double r : group_radii) {
    if (r > 0) spread.push_back(r);
  }
  if (!spread.empty()) {
    const auto middle = spread.begin() + static_cast<ptrdiff_t>(spread.size() / 2);
    std::nth_element(spread.begin(), middle, spread.end());
    const double limit = 4 * *middle;
    std::vector<std::pair<size_t, size_t>> split_groups;
    split_groups.reserve(row_groups.size());
    for (size_t g = 0; g < row_groups.size(); ++g) {
      const auto [first, count] = row_groups[g];
      if (group_radii[g] <= limit) {
        split_groups.emplace_back(first, count);
      } else {
        split_wide(values, width, std::span(near).subspan(first, count), first, limit, projection,
                   split_groups);
      }
    }
    row_groups = std::move(split_groups);
  }
  const size_t slabs = row_groups.size();
  const size_t padded = slabs * kInt8SlabRows;
  out.order.assign(padded, static_cast<uint32_t>(row_count));
  out.held.assign(slabs, 0);
  for (size_t s = 0; s < slabs; ++s) {
    const auto [first, count] = row_groups[s];
    out.held[s] = static_cast<uint8_t>(count);
    std::copy(near.begin() + static_cast<ptrdiff_t>(first),
              near.begin() + static_cast<ptrdiff_t>(first + count),
              out.order.begin() + static_cast<ptrdiff_t>(s * kInt8SlabRows));
  }

  out.codes.assign(slabs * groups * kInt8SlabBytesPerGroup, 128);
  out.scales.assign(padded, 0.0);
  out.norms.assign(padded, 0.0);
  out.squares.assign(padded, 0.0);
  for (size_t at = 0; at < padded; ++at) {
    const uint32_t r = out.order[at];
    if (r >= row_count) continue;
    const int8_t* codes = rows.codes + size_t{r} * width;
    put_slab_layout_row(out.codes.data(), groups, at, codes, width);
    int64_t squares = 0;
    for (size_t i = 0; i < width; ++i) squares += int32_t{codes[i]} * int32_t{codes[i]};
    const double scale = rows.scales[r];
    out.scales[at] = scale;
    out.norms[at] = scale * std::sqrt(static_cast<double>(squares));
    out.squares[at] = scale * scale * static_cast<double>(squares);
  }

  const size_t centre_slabs = (slabs + kInt8SlabRows - 1) / kInt8SlabRows;
  out.centre_codes.assign(centre_slabs * groups * kInt8SlabBytesPerGroup, 128);
  out.centre_scales.assign(slabs, 0.0);
  out.centre_norms.assign(slabs, 0.0);
  out.radii.assign(slabs, 0.0);
  out.largest_squares.assign(slabs, 0.0);
  out.least_norms.assign(slabs, 0.0);
  out.largest_norms.assign(slabs, 0.0);
  std::vector<double> mean(width);
  std::vector<int8_t> centre(width);
  for (size_t s = 0; s < slabs; ++s) {
    const size_t first = s * kInt8SlabRows;
    const size_t last = first + row_groups[s].second;  // the slab's rows, padding after them
    std::fill(mean.begin(), mean.end(), 0.0);
    double largest = 0;
    for (size_t at = first; at < last; ++at) {
      const uint32_t r = out.order[at];
      for (size_t i = 0; i < width; ++i) {
        mean[i] += static_cast<double>(rows.codes[size_t{r} * width + i]) * out.scales[at];
      }
    }
    for (double& x : mean) {
      x /= static_cast<double>(last - first);
      largest = std::max(largest, std::fabs(x));
    }
    const double scale = largest / 127;
    int64_t centre_squares = 0;
    for (size_t i = 0; i < width; ++i) {
      centre[i] =
          scale == 0
              ? int8_t{0}
              : static_cast<int8_t>(std::clamp(std::nearbyint(mean[i] / scale), -127.0, 127.0));
      centre_squares += int32_t{centre[i]} * int32_t{centre[i]};
    }
    put_slab_layout_row(out.centre_codes.data(), groups, s, centre.data(), width);
    out.centre_scales[s] = scale;
    out.centre_norms[s] = scale * std::sqrt(static_cast<double>(centre_squares));
    double radius = 0, least = std::numeric_limits<double>::infinity(), most = 0, most_norm = 0;
    // The rows' squared distances from the centre, four rows at a time.
    const auto codes_at = [&](size_t at) { return rows.codes + size_t{out.order[at]} * width; };
    const auto term = [&](const int8_t* codes, double row_scale, size_t i) {
      const double x =
          static_cast<double>(codes[i]) * row_scale - static_cast<double>(centre[i]) * scale;
      return x * x;
    };
    size_t at = first;
    for (; at + 4 <= last; at += 4) {
      const int8_t* codes[4] = {codes_at(at), codes_at(at + 1), codes_at(at + 2), codes_at(at + 3)};
      const double* row_scales = out.scales.data() + at;
      double d[4];
      lane_sums_of_four<double>(
          width, [&](size_t k, size_t i) { return term(codes[k], row_scales[k], i); }, d);
      for (const double x : d) radius = std::max(radius, std::sqrt(x));
    }
    for (; at < last; ++at) {
      const int8_t* codes = codes_at(at);
      const double row_scale = out.scales[at];
      radius = std::max(radius, std::sqrt(lane_sum<double>(
                                    width, [&](size_t i) { return term(codes, row_scale, i); })));
    }
    for (size_t at = first; at < last; ++at) {
      least = std::min(least, out.norms[at]);
      most_norm = std::max(most_norm, out.norms[at]);
      most = std::max(most, out.squares[at]);
    }
    // The double sums are off by far less than this allowance.
    out.radii[s] = radius * (1 + 1e-9) + 1e-12 * (out.centre_norms[s] + most_norm);
    out.largest_squares[s] = most;
    out.least_norms[s] = least;
    out.largest_norms[s] = most_norm;
  }
  return out;
}

// The layout's sums take eight floats (four doubles) a vector instruction at simd_level() AVX2
// and up: the same operations in the same order, so the same layout.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) Int8SlabRows slab_int8_rows_avx2(const Int8RowsView& rows,
                                                                 size_t row_count) {
  return slab_int8_rows_of(rows, row_count);
}
#endif

}  // namespace

// The slab layout of a page's rows.
Int8SlabRows slab_int8_rows(const Int8RowsView& rows, size_t row_count) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (simd_level() >= SimdLevel::Avx2) return slab_int8_rows_avx2(rows, row_count);
#endif
  return slab_int8_rows_of(rows, row_count);
}

}  // namespace zelkra::ann
