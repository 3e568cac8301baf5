// Best-first beam search over a navigation graph: a directed graph over vector ordinals
// 0..n-1, each with a short list of out-neighbours, searched from one entry ordinal.
//
// The search keeps a candidate queue (min-heap) and a result heap of at most ef' entries
// (max-heap, the worst on top), both ordered by (distance, ordinal) with the distance in IEEE
// total order and NaN last; it expands the nearest candidate and stops when that candidate is
// farther than the worst of a full result heap. It knows nothing of node identifiers, filters
// or files: the caller supplies the graph and a space that measures distances to the query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zelkra/ann/distance_kernels.h"

namespace zelkra::ann {

// A hash set of ordinals for one search. It starts small whatever n is (the caller gives an
// initial capacity of at most 4096) and grows with the part of the graph a search touches.
class IdSet {
 public:
  explicit IdSet(size_t capacity);
  // Adds `id`; true when it was already present.
  bool insert(uint32_t id);
  size_t size() const { return size_; }

 private:
  void grow();
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // never an ordinal: n < 2^32
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
  int shift_ = 0;
};

struct ScoredOrdinal {
  uint32_t ordinal = 0;
  float distance = 0;
  bool operator==(const ScoredOrdinal&) const = default;
};

// Spaces: the stored rows and the query (both borrowed), measured by one navigation distance.
struct F32CosineSpace {
  F32RowsView rows;
  std::span<const float> query;
  float distance(uint32_t o) const { return space::cosine_distance(query, rows.row(o)); }
  void distances(std::span<const uint32_t> ords, float* out) const {
    space::cosine_distances(query, rows, ords, out);
  }
};
struct F32EuclideanSpace {
  F32RowsView rows;
  std::span<const float> query;
  float distance(uint32_t o) const { return space::euclidean_distance(query, rows.row(o)); }
  void distances(std::span<const uint32_t> ords, float* out) const {
    space::euclidean_distances(query, rows, ords, out);
  }
};
struct Int8CosineSpace {
  Int8RowsView rows;
  std::span<const float> query;
  float distance(uint32_t o) const {
    return space::cosine_distance_int8(query, rows.row(o), rows.scales[o]);
  }
  void distances(std::span<const uint32_t> ords, float* out) const {
    space::cosine_distances_int8(query, rows, ords, out);
  }
};

// The at most min(n, k) nearest ordinals reached from `entry`, nearest first (ties by ordinal).
// Empty when n, k or ef is 0 or entry >= n; neighbours at or above n are skipped. ef' =
// min(n, max(k', ef)) bounds the result heap. Every ordinal below n must have a row in `space`.
std::vector<ScoredOrdinal> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                       uint32_t entry, uint64_t k, uint64_t ef,
                                       const F32CosineSpace& space);
std::vector<ScoredOrdinal> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                       uint32_t entry, uint64_t k, uint64_t ef,
                                       const F32EuclideanSpace& space);
std::vector<ScoredOrdinal> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                       uint32_t entry, uint64_t k, uint64_t ef,
                                       const Int8CosineSpace& space);

// Sorts by (distance in total order with NaN last, ordinal).
void sort_row_distances_asc(std::span<ScoredOrdinal> items);

}  // namespace zelkra::ann
