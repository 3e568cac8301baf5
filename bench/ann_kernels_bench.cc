// Nanoseconds per distance of each ann kernel at dimensions 96, 128 and 768 (the int8 and f32
// distances, the int8 similarities and the exact f32 scores of rescoring): the batched form
// (one accumulator per row, eight rows side by side) beside the single-row kernel, the scalar
// road both equal bit for bit. Rows are scored in storage order over one random row set per
// dimension; each figure is the best of three timed passes of at least 0.2 s.
//
// Prints one line per kernel and dimension (read by bench/ann_kernels_bench.py, which adds
// numpy's batched dot products to the same table); asserts nothing.
//
//   ann_kernels_bench [rows]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/exact_scores.h"
#include "zelkra/ann/vector_hits.h"

using namespace zelkra::ann;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

struct RowSet {
  size_t dim = 0;
  size_t rows = 0;
  std::vector<float> f32;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  std::vector<float> query;
  std::vector<uint32_t> ordinals;
};

RowSet make_rows(size_t dim, size_t rows) {
  std::mt19937 rng(static_cast<uint32_t>(dim));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> code(-127, 127);
  RowSet set{dim, rows, {}, {}, {}, {}, {}};
  set.f32.resize(dim * rows);
  for (float& x : set.f32) x = normal(rng);
  set.codes.resize(dim * rows);
  for (int8_t& c : set.codes) c = static_cast<int8_t>(code(rng));
  set.scales.assign(rows, 0.01f);
  set.query.resize(dim);
  for (float& x : set.query) x = normal(rng);
  set.ordinals.resize(rows);
  std::iota(set.ordinals.begin(), set.ordinals.end(), 0u);
  return set;
}

// Best nanoseconds per distance over three passes; `pass` scores every row once into `out`.
double ns_per_distance(const RowSet& set, const std::function<void(float*)>& pass) {
  std::vector<float> out(set.rows);
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    size_t passes = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
      pass(out.data());
      ++passes;
      elapsed = seconds_since(start);
    } while (elapsed < 0.2);
    best = std::min(best, elapsed * 1e9 / static_cast<double>(passes * set.rows));
  }
  volatile float sink = std::accumulate(out.begin(), out.end(), 0.0f);
  (void)sink;
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  std::printf("%-22s %5s %12s %12s\n", "kernel", "dim", "batched_ns", "single_ns");
  for (const size_t dim : {96, 128, 768}) {
    const RowSet set = make_rows(dim, rows);
    const F32RowsView f32{set.f32.data(), dim};
    const Int8RowsView int8{set.codes.data(), set.scales.data(), dim};
    const std::span<const float> q(set.query);
    struct Kernel {
      const char* name;
      std::function<void(float*)> batched;
      std::function<void(float*)> single;
    };
    const Kernel kernels[] = {
        {"f32_cosine_distance",
         [&](float* out) { space::cosine_distances(q, f32, set.ordinals, out); },
         [&](float* out) {
           for (uint32_t r = 0; r < rows; ++r) out[r] = space::cosine_distance(q, f32.row(r));
         }},
        {"f32_euclidean_distance",
         [&](float* out) { space::euclidean_distances(q, f32, set.ordinals, out); },
         [&](float* out) {
           for (uint32_t r = 0; r < rows; ++r) out[r] = space::euclidean_distance(q, f32.row(r));
         }},
        {"int8_cosine_distance",
         [&](float* out) { space::cosine_distances_int8(q, int8, set.ordinals, out); },
         [&](float* out) {
           for (uint32_t r = 0; r < rows; ++r) {
             out[r] = space::cosine_distance_int8(q, int8.row(r), set.scales[r]);
           }
         }},
    };
    for (const Kernel& k : kernels) {
      std::printf("%-22s %5zu %12.1f %12.1f\n", k.name, dim, ns_per_distance(set, k.batched),
                  ns_per_distance(set, k.single));
    }
    const char* similarity_names[] = {"int8_similarity_cos", "int8_similarity_dot",
                                      "int8_similarity_euc"};
    for (int m = 0; m < 3; ++m) {
      const Metric metric = static_cast<Metric>(m);
      const double batched = ns_per_distance(
          set, [&](float* out) { int8_similarities(metric, q, int8, set.ordinals, out); });
      const double single = ns_per_distance(set, [&](float* out) {
        for (uint32_t r = 0; r < rows; ++r) {
          out[r] = int8_similarity(metric, q, int8.row(r), set.scales[r]);
        }
      });
      std::printf("%-22s %5zu %12.1f %12.1f\n", similarity_names[m], dim, batched, single);
    }
    const char* exact_names[] = {"f32_exact_score_cos", "f32_exact_score_dot",
                                 "f32_exact_score_euc"};
    for (uint8_t m = 0; m < 3; ++m) {
      const double batched = ns_per_distance(
          set, [&](float* out) { exact_metric_scores(m, q, f32, set.ordinals, out); });
      const double single = ns_per_distance(set, [&](float* out) {
        for (uint32_t r = 0; r < rows; ++r) out[r] = vector_metric_score(m, f32.row(r), q);
      });
      std::printf("%-22s %5zu %12.1f %12.1f\n", exact_names[m], dim, batched, single);
    }
  }
  return 0;
}
