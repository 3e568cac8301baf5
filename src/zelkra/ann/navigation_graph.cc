/*
 * Walks a neighbour graph outward from one entry ordinal and returns the nearest ordinals it
 * meets, sorted. The beam_search overloads each hand their arguments to one template,
 * search_space, which is compiled per space so that distance calls need no virtual dispatch. Each
 * expansion pops a candidate, filters its neighbours through IdSet, scores the new ones in one
 * batch and pushes those within the bound onto both heaps. The heaps and the final sort share one
 * ordering, nearer, so equal distances resolve alike in all of them.
 */
#include "zelkra/ann/navigation_graph.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "zelkra/ann/score_order.h"

namespace zelkra::ann {
namespace {

constexpr size_t kVisitedInitialMax = 4096;
constexpr size_t kOrdinalInsertionSortMax = 20;

// Ranks are compared as integers because a plain float comparison with NaN would break the strict
// weak ordering that the heap and sort algorithms require.
bool nearer(const ScoredOrdinal& a, const ScoredOrdinal& b) {
  const int64_t ra = ascending_rank(a.distance), rb = ascending_rank(b.distance);
  if (ra != rb) return ra < rb;
  return a.ordinal < b.ordinal;
}
// The standard heap functions keep the greatest element on top, so the reversed order puts the
// nearest there.
bool farther(const ScoredOrdinal& a, const ScoredOrdinal& b) { return nearer(b, a); }

template <class Space>
std::vector<ScoredOrdinal> search_space(std::span<const std::vector<uint32_t>> adjacency,
                                        uint64_t n, uint32_t entry, uint64_t k, uint64_t ef,
                                        const Space& space) {
  if (n == 0 || k == 0 || entry >= n) return {};
  const uint64_t k_cut = std::min(n, k);
  // With n = 100, k = 10 and ef = 50, the beam is 50 and k_cut is 10, so the surplus 40 are cut
  // after the sort.
  const uint64_t beam = std::min(n, std::max(k_cut, ef));
  const size_t capacity =
      static_cast<size_t>(std::min<uint64_t>({n, std::max(k, ef), uint64_t{kVisitedInitialMax}}));
  IdSet visited(capacity);
  visited.insert(entry);

  // Candidate queue: a min-heap (the nearest on top). Result heap: a max-heap (the worst on top).
  std::vector<ScoredOrdinal> queue, results;
  queue.reserve(static_cast<size_t>(beam) + 1);
  results.reserve(static_cast<size_t>(beam) + 1);
  const ScoredOrdinal first{entry, space.distance(entry)};
  queue.push_back(first);
  results.push_back(first);

  std::vector<uint32_t> fresh;
  std::vector<float> distances;
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), farther);
    const ScoredOrdinal c = queue.back();
    queue.pop_back();
    // The bound of this whole expansion: read once, not refreshed while neighbours are admitted.
    const float worst =
        results.empty() ? std::numeric_limits<float>::infinity() : results.front().distance;
    // The comparison is strict, so a candidate tied with the worst result is still expanded.
    if (results.size() == beam && c.distance > worst) break;
    // An ordinal below n without an adjacency entry stays a result but leads nowhere.
    if (c.ordinal >= adjacency.size()) continue;

    // Every new neighbour is marked visited before it is judged, so a rejected one is never
    // scored again; the distances of one expansion are computed together.
    fresh.clear();
    for (const uint32_t v : adjacency[c.ordinal]) {
      // The range test comes first, so skipped ordinals never take up slots in the set.
      if (v >= n || visited.insert(v)) continue;
      fresh.push_back(v);
    }
    distances.resize(fresh.size());
    space.distances(fresh, distances.data());
    for (size_t j = 0; j < fresh.size(); ++j) {
      const float d = distances[j];
      // Once the heap is full, a NaN on either side makes the comparison false and the neighbour
      // is dropped.
      if (!(results.size() < beam || worst > d)) continue;
      // Read before the push, which briefly takes results to beam + 1; the pop below restores the
      // limit.
      const bool full = results.size() >= beam;
      queue.push_back({fresh[j], d});
      std::push_heap(queue.begin(), queue.end(), farther);
      results.push_back({fresh[j], d});
      std::push_heap(results.begin(), results.end(), nearer);
      if (full) {
        std::pop_heap(results.begin(), results.end(), nearer);
        results.pop_back();
      }
    }
  }
  sort_row_distances_asc(results);
  if (results.size() > k_cut) results.resize(static_cast<size_t>(k_cut));
  return results;
}

}  // namespace

IdSet::IdSet(size_t capacity) {
  // Power-of-two table at most half full.
  const size_t slots = std::bit_ceil(std::max<size_t>(16, capacity * 2));
  slots_.assign(slots, kEmpty);
  shift_ = 64 - std::countr_zero(slots);
}

// Linear probing ends because at least half the slots stay empty. The id must not be kEmpty, which
// would match a free slot and be reported as present.
bool IdSet::insert(uint32_t id) {
  // With 16 slots the eighth id still fits (16 > 16 is false); the next call doubles the table,
  // even for a duplicate.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  // The shift keeps the product's top bits, as many as index the table: 16 slots give a shift of
  // 60 and indexes 0 to 15.
  size_t i = static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_);
  while (true) {
    if (slots_[i] == id) return true;
    if (slots_[i] == kEmpty) {
      slots_[i] = id;
      ++size_;
      return false;
    }
    i = (i + 1) & mask;
  }
}

void IdSet::grow() {
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, kEmpty);
  shift_ = 64 - std::countr_zero(slots_.size());
  // insert counts each id again, and cannot call grow here since the doubled table ends at most a
  // quarter full.
  size_ = 0;
  for (const uint32_t id : old) {
    if (id != kEmpty) insert(id);
  }
}

void sort_row_distances_asc(std::span<ScoredOrdinal> items) {
  // Every (distance rank, ordinal) pair is distinct, so the method does not change the result.
  if (items.size() <= kOrdinalInsertionSortMax) {
    for (size_t i = 1; i < items.size(); ++i) {
      const ScoredOrdinal item = items[i];
      size_t j = i;
      for (; j > 0 && nearer(item, items[j - 1]); --j) items[j] = items[j - 1];
      items[j] = item;
    }
    return;
  }
  std::sort(items.begin(), items.end(), nearer);
}

std::vector<ScoredOrdinal> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                       uint32_t entry, uint64_t k, uint64_t ef,
                                       const F32CosineSpace& space) {
  return search_space(adjacency, n, entry, k, ef, space);
}

std::vector<ScoredOrdinal> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                       uint32_t entry, uint64_t k, uint64_t ef,
                                       const F32EuclideanSpace& space) {
  return search_space(adjacency, n, entry, k, ef, space);
}

std::vector<ScoredOrdinal> beam_search(std::span<const std::vector<uint32_t>> adjacency, uint64_t n,
                                       uint32_t entry, uint64_t k, uint64_t ef,
                                       const Int8CosineSpace& space) {
  return search_space(adjacency, n, entry, k, ef, space);
}

}  // namespace zelkra::ann
