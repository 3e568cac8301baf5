/*
 * Scores a stored vector against a query and puts hits and candidates in best-first order. Callers
 * fill the entries of a buffer made here, then hand it to a collector, which copies the entries
 * without their heap keys and sorts the copy. The sorts share one routine and compare integer
 * ranks from score_order.h instead of raw floats, so a NaN cannot break the strict order they
 * need.
 */
#include "zelkra/ann/vector_hits.h"

#include <algorithm>
#include <cmath>

#include "zelkra/ann/score_order.h"

namespace zelkra::ann {
namespace {

constexpr size_t kHitInsertionSortMax = 20;

// Insertion for short sequences (each element moved left past every element that must follow
// it), a stable merge sort beyond; `before(a, b)` is a strict order.
template <class T, class Before>
void sort_small_or_stable(std::span<T> items, Before before) {
  // Both branches are stable, so the switch from 20 to 21 items never changes the result.
  if (items.size() <= kHitInsertionSortMax) {
    for (size_t i = 1; i < items.size(); ++i) {
      // Copied out first, because the shifting below overwrites items[i].
      T item = items[i];
      size_t j = i;
      // Stops at the first neighbour that need not follow item, so equal elements keep their
      // order: 3 in {1, 4, 3} shifts 4 right and lands after 1.
      for (; j > 0 && before(item, items[j - 1]); --j) items[j] = items[j - 1];
      items[j] = item;
    }
    return;
  }
  std::stable_sort(items.begin(), items.end(), before);
}

template <class RankOf>
void sort_hits(std::span<VectorHit> hits, RankOf rank) {
  sort_small_or_stable(hits, [&](const VectorHit& a, const VectorHit& b) {
    const int64_t ra = rank(a.score), rb = rank(b.score);
    if (ra != rb) return ra < rb;
    return a.node < b.node;
  });
}

double widened_sum_of_squares(std::span<const float> v) {
  // Starting from +0.0 would lose the sign of a sum made only of negative zeros, as +0.0 + -0.0 is
  // +0.0.
  double sum = -0.0;
  for (const float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return sum;
}

}  // namespace

double exact_metric_value(uint8_t metric, std::span<const float> stored,
                          std::span<const float> query) {
  const size_t n = std::min(stored.size(), query.size());
  if (metric == 0 || metric == 1) {
    double dot = -0.0;
    for (size_t i = 0; i < n; ++i) dot += static_cast<double>(stored[i]) * query[i];
    if (metric == 1) return dot;
    // Full lengths, unlike the dot: stored {1, 1} against query {1} gives 1 / sqrt(2), about
    // 0.707.
    const double a = widened_sum_of_squares(stored);
    const double b = widened_sum_of_squares(query);
    // Avoids 0 / 0, which would be NaN. A NaN norm fails these tests and reaches the division.
    if (query.empty() || a == 0.0 || b == 0.0) return 0.0;
    return dot / (std::sqrt(a) * std::sqrt(b));
  }
  double sum = -0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(stored[i]) - static_cast<double>(query[i]);
    sum += d * d;
  }
  return n == 0 ? sum : std::sqrt(sum);
}

void sort_vector_hits_ascending(std::span<VectorHit> hits) { sort_hits(hits, ascending_rank); }

void sort_vector_hits_descending(std::span<VectorHit> hits) { sort_hits(hits, descending_rank); }

void sort_vector_hits_for_metric(std::span<VectorHit> hits, uint8_t metric) {
  if (metric == 2) {
    sort_vector_hits_ascending(hits);
  } else {
    sort_vector_hits_descending(hits);
  }
}

VectorHitBuffer new_vector_hit_buffer(size_t k) {
  VectorHitBuffer buffer{k, {}};
  buffer.entries.reserve(std::min(k, kBufferReserveCap));
  return buffer;
}

VectorCandidateBuffer new_vector_candidate_buffer(size_t k) {
  VectorCandidateBuffer buffer{k, {}};
  buffer.entries.reserve(std::min(k, kBufferReserveCap));
  return buffer;
}

std::vector<VectorHit> collect_vector_hits_v5(VectorHitBuffer buffer, uint8_t metric) {
  std::vector<VectorHit> hits;
  hits.reserve(buffer.entries.size());
  // The limit is not applied here; every entry is returned.
  for (const VectorV5RerankEntry& e : buffer.entries) hits.push_back({e.node, e.score});
  sort_vector_hits_for_metric(hits, metric);
  return hits;
}

std::vector<CollectedVectorCandidate> collect_vector_candidates_v5(VectorCandidateBuffer buffer,
                                                                   uint8_t metric) {
  std::vector<CollectedVectorCandidate> out;
  out.reserve(buffer.entries.size());
  for (const VectorV5Candidate& c : buffer.entries) {
    out.push_back({c.node, c.visit_order, c.page_index, c.row_index, c.approximate_score});
  }
  auto rank = metric == 2 ? ascending_rank : descending_rank;
  sort_small_or_stable(std::span<CollectedVectorCandidate>(out),
                       [&](const CollectedVectorCandidate& a, const CollectedVectorCandidate& b) {
                         const int64_t ra = rank(a.approximate_score);
                         const int64_t rb = rank(b.approximate_score);
                         if (ra != rb) return ra < rb;
                         if (a.node != b.node) return a.node < b.node;
                         // Separates entries of one node with equal scores, so the earlier visit
                         // comes first.
                         return a.visit_order < b.visit_order;
                       });
  return out;
}

}  // namespace zelkra::ann
