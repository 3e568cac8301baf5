// The state shared by the steps of one vector v5 build: the centroid tree and page list being
// built, the output file, the counters and the limits; and the budget check of the retained
// metadata (centroid and page lists) that every step applies after growing them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zelkra/storage/search/vector/base/segment_footer.h"
#include "zelkra/storage/search/vector/base/spool.h"

namespace zelkra::storage {
class SpoolTempFile;
}

namespace zelkra::storage::vector_v5 {

// Memory charges of the retained lists: a slot of the centroid list, a slot of the page list.
inline constexpr uint64_t kCentroidSlotBytes = 64;
inline constexpr uint64_t kPageSlotBytes = 56;

struct VectorV5TreeContext {
  std::vector<VectorV5Centroid> centroids;
  std::vector<VectorV5PageRef> pages;
  VectorV5BuildSettings settings;
  uint64_t dimension = 0;
  uint8_t metric = 0;  // 0 cosine, 1 dot, 2 euclidean
  SpoolTempFile* output = nullptr;
  VectorV5BuildStats stats;
  VectorV5BuildOptions options;
  uint64_t rows_per_page = 1;
  uint64_t metadata_bytes = 0;
};

// Copies the metadata charge into the counters, raises peak_bytes to metadata + working set
// and refuses a peak above the budget.
void check_metadata_budget(VectorV5TreeContext& context);

// Appends to a list whose capacity grows by doubling from 4 slots, and returns the slots added
// (0 when none), so the caller can charge them.
template <class T>
uint64_t push_with_growth(std::vector<T>& list, T value) {
  uint64_t added = 0;
  if (list.size() == list.capacity()) {
    const size_t grown = list.capacity() == 0 ? 4 : list.capacity() * 2;
    added = grown - list.capacity();
    list.reserve(grown);
  }
  list.push_back(std::move(value));
  return added;
}

// Raises the counters by one scan's working estimate.
inline void note_working_estimate(VectorV5BuildStats& stats, uint64_t estimate) {
  stats.working_set_bytes = std::max(stats.working_set_bytes, estimate);
  stats.peak_bytes = std::max(stats.peak_bytes, saturating_add(estimate, stats.metadata_bytes));
}

}  // namespace zelkra::storage::vector_v5
