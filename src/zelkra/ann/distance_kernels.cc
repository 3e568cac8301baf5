#include "zelkra/ann/distance_kernels.h"

#include <algorithm>
#include <cmath>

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

// Calls `lanes(first, count, out)` for groups of up to kLanes ordinals: full groups through the
// fixed-width instance (which the compiler unrolls), the tail one row at a time.
template <class Full, class Single>
void for_each_group(std::span<const uint32_t> ordinals, float* out, Full full, Single single) {
  size_t j = 0;
  for (; j + kLanes <= ordinals.size(); j += kLanes) full(ordinals.data() + j, out + j);
  for (; j < ordinals.size(); ++j) out[j] = single(ordinals[j]);
}

}  // namespace

namespace space {

float cosine_distance(std::span<const float> query, std::span<const float> row) {
  const float nq = root_of_sum(squared_sum(query), query.size());
  const float nr = root_of_sum(squared_sum(row), row.size());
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
  return finish_cosine_int8(squared_sum(query), query.size(), code_squares, codes.size(), scale,
                            dot);
}

float euclidean_distance(std::span<const float> query, std::span<const float> row) {
  const size_t m = std::min(query.size(), row.size());
  float sum = -0.0f;
  for (size_t i = 0; i < m; ++i) {
    const float d = query[i] - row[i];
    sum += d * d;
  }
  return root_of_sum(sum, m);
}

void cosine_distances(std::span<const float> query, const F32RowsView& rows,
                      std::span<const uint32_t> ordinals, float* out) {
  const float nq = root_of_sum(squared_sum(query), query.size());
  const size_t width = rows.width;
  const size_t m = std::min(query.size(), width);
  const float* q = query.data();
  auto full = [&](const uint32_t* ords, float* dst) {
    const float* r[kLanes];
    for (size_t l = 0; l < kLanes; ++l) r[l] = rows.data + size_t{ords[l]} * width;
    float dot[kLanes], squares[kLanes];
    for (size_t l = 0; l < kLanes; ++l) dot[l] = squares[l] = -0.0f;
    for (size_t i = 0; i < m; ++i) {
      const float qi = q[i];
      for (size_t l = 0; l < kLanes; ++l) {
        const float x = r[l][i];
        dot[l] += qi * x;
        squares[l] += x * x;
      }
    }
    for (size_t i = m; i < width; ++i) {
      for (size_t l = 0; l < kLanes; ++l) squares[l] += r[l][i] * r[l][i];
    }
    for (size_t l = 0; l < kLanes; ++l) {
      dst[l] = finish_cosine(nq, query, root_of_sum(squares[l], width), {r[l], width}, dot[l]);
    }
  };
  auto single = [&](uint32_t o) { return cosine_distance(query, rows.row(o)); };
  for_each_group(ordinals, out, full, single);
}

void cosine_distances_int8(std::span<const float> query, const Int8RowsView& rows,
                           std::span<const uint32_t> ordinals, float* out) {
  const float query_squares = squared_sum(query);
  const size_t width = rows.width;
  const size_t m = std::min(query.size(), width);
  const float* q = query.data();
  auto full = [&](const uint32_t* ords, float* dst) {
    const int8_t* k[kLanes];
    for (size_t l = 0; l < kLanes; ++l) k[l] = rows.codes + size_t{ords[l]} * width;
    float dot[kLanes], squares[kLanes];
    for (size_t l = 0; l < kLanes; ++l) dot[l] = squares[l] = -0.0f;
    for (size_t i = 0; i < m; ++i) {
      const float qi = q[i];
      for (size_t l = 0; l < kLanes; ++l) {
        const float x = static_cast<float>(k[l][i]);
        dot[l] += x * qi;
        squares[l] += x * x;
      }
    }
    for (size_t i = m; i < width; ++i) {
      for (size_t l = 0; l < kLanes; ++l) {
        const float x = static_cast<float>(k[l][i]);
        squares[l] += x * x;
      }
    }
    for (size_t l = 0; l < kLanes; ++l) {
      dst[l] = finish_cosine_int8(query_squares, query.size(), squares[l], width,
                                  rows.scales[ords[l]], dot[l]);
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
  const float* q = query.data();
  auto full = [&](const uint32_t* ords, float* dst) {
    const float* r[kLanes];
    for (size_t l = 0; l < kLanes; ++l) r[l] = rows.data + size_t{ords[l]} * rows.width;
    float sum[kLanes];
    for (size_t l = 0; l < kLanes; ++l) sum[l] = -0.0f;
    for (size_t i = 0; i < m; ++i) {
      const float qi = q[i];
      for (size_t l = 0; l < kLanes; ++l) {
        const float d = qi - r[l][i];
        sum[l] += d * d;
      }
    }
    for (size_t l = 0; l < kLanes; ++l) dst[l] = root_of_sum(sum[l], m);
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
  return finish_similarity(metric, dot, query_squares, value_squares, diff_squares, m);
}

namespace {

// The batched int8 similarity of one metric: only that metric's sums are accumulated.
template <Metric M>
void int8_similarity_lanes(std::span<const float> query, const Int8RowsView& rows,
                           std::span<const uint32_t> ordinals, float* out) {
  const size_t width = rows.width;
  const size_t m = std::min(query.size(), width);
  const float* q = query.data();
  float query_squares = -0.0f;
  for (size_t i = 0; i < m; ++i) query_squares += q[i] * q[i];
  auto full = [&](const uint32_t* ords, float* dst) {
    const int8_t* k[kLanes];
    float scale[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
      k[l] = rows.codes + size_t{ords[l]} * width;
      scale[l] = rows.scales[ords[l]];
    }
    float first[kLanes], second[kLanes];  // dot and |v|^2, or the squared differences
    for (size_t l = 0; l < kLanes; ++l) first[l] = second[l] = -0.0f;
    for (size_t i = 0; i < m; ++i) {
      const float qi = q[i];
      for (size_t l = 0; l < kLanes; ++l) {
        const float v = static_cast<float>(k[l][i]) * scale[l];
        if constexpr (M == Metric::Euclidean) {
          const float d = qi - v;
          first[l] += d * d;
        } else {
          first[l] += qi * v;
          if constexpr (M == Metric::Cosine) second[l] += v * v;
        }
      }
    }
    for (size_t l = 0; l < kLanes; ++l) {
      dst[l] = M == Metric::Euclidean
                   ? finish_similarity(M, -0.0f, query_squares, -0.0f, first[l], m)
                   : finish_similarity(M, first[l], query_squares, second[l], -0.0f, m);
    }
  };
  auto single = [&](uint32_t o) { return int8_similarity(M, query, rows.row(o), rows.scales[o]); };
  for_each_group(ordinals, out, full, single);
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

}  // namespace zelkra::ann
