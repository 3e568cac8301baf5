// Vector hits, their order, and the exact score that ranks stored vectors against a query.
//
// Metric codes are shared by every vector format and query: 0 cosine, 1 dot, 2 euclidean.
// Cosine and dot are similarities (higher is better); euclidean is a distance (lower is better).
//
// Every hit order is by score in IEEE total order (ascending for distances, descending for
// similarities), a NaN score last in both directions, ties by NodeId ascending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::ann {

struct VectorHit {
  core::NodeId node;
  float score = 0;
  bool operator==(const VectorHit&) const = default;
};

// The exact score in double precision, each f32 widened before use, terms summed one after
// another from index 0 from -0.0, n = the smaller length (x stored, y query):
//   1      dot: the sum of x[i] y[i] (-0.0 when n = 0)
//   0      cosine: dot / (sqrt(|x|^2) sqrt(|y|^2)), the norms over each vector's full length;
//          +0.0 when y is empty or either squared norm is zero (a NaN norm is not zero)
//   other  euclidean: sqrt of the sum of (x[i] - y[i])^2 (-0.0 when n = 0)
double exact_metric_value(uint8_t metric, std::span<const float> stored,
                          std::span<const float> query);
// The same score narrowed to f32: the score of exact vector search and of rescoring.
inline float vector_metric_score(uint8_t metric, std::span<const float> stored,
                                 std::span<const float> query) {
  return static_cast<float>(exact_metric_value(metric, stored, query));
}

// In place; sequences of at most 20 by insertion, longer ones by a stable merge sort.
void sort_vector_hits_ascending(std::span<VectorHit> hits);
void sort_vector_hits_descending(std::span<VectorHit> hits);
// Best first for `metric`: ascending for euclidean (2), descending otherwise.
void sort_vector_hits_for_metric(std::span<VectorHit> hits, uint8_t metric);

// A candidate of the navigated (v5) query while it is collected. The heap key is the score's
// bits, or the negated score's bits for euclidean, so a larger key is always better.
struct VectorV5Candidate {
  core::NodeId node;
  uint64_t visit_order = 0;
  uint32_t page_index = 0;
  uint32_t row_index = 0;
  float approximate_score = 0;
  int32_t heap_key = 0;
};
// A collected candidate: everything but the heap key.
struct CollectedVectorCandidate {
  core::NodeId node;
  uint64_t visit_order = 0;
  uint32_t page_index = 0;
  uint32_t row_index = 0;
  float approximate_score = 0;
  bool operator==(const CollectedVectorCandidate&) const = default;
};
struct VectorV5RerankEntry {
  core::NodeId node;
  int32_t heap_key = 0;
  float score = 0;
};

// Bounded buffers: `limit` is k; the storage is reserved for min(k, kBufferReserveCap) entries
// and grows past it only as entries arrive, so a huge k never reserves memory up front.
inline constexpr size_t kBufferReserveCap = 4096;
struct VectorHitBuffer {
  size_t limit = 0;
  std::vector<VectorV5RerankEntry> entries;
};
struct VectorCandidateBuffer {
  size_t limit = 0;
  std::vector<VectorV5Candidate> entries;
};
VectorHitBuffer new_vector_hit_buffer(size_t k);
VectorCandidateBuffer new_vector_candidate_buffer(size_t k);

// The buffer's entries as hits, best first for `metric`.
std::vector<VectorHit> collect_vector_hits_v5(VectorHitBuffer buffer, uint8_t metric);
// The buffer's candidates without heap keys: approximate score ascending for metric 2,
// descending otherwise; ties by NodeId ascending, then visit order ascending.
std::vector<CollectedVectorCandidate> collect_vector_candidates_v5(VectorCandidateBuffer buffer,
                                                                   uint8_t metric);

}  // namespace zelkra::ann
