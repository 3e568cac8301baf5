// The bounded top-k collector of vector results: slots kept as a heap whose root is the worst
// kept result, so a better candidate replaces it, and its conversion into the final hits.
//
//   slot  NodeId | f32 score | direction: 1 higher is better (cosine, dot), 0 lower is better
//         (euclidean), 2 empty
//
// Scores compare in the IEEE total order of f32; between equal scores the larger NodeId is
// worse.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/ann/vector_hits.h"

namespace zelkra::ann {

struct ResultSlot {
  static constexpr uint8_t kLowerIsBetter = 0;
  static constexpr uint8_t kHigherIsBetter = 1;
  static constexpr uint8_t kEmpty = 2;
  core::NodeId node;
  float score = 0;
  uint8_t direction = kEmpty;
};

struct ResultCollector {
  std::vector<ResultSlot> slots;
  bool higher_is_better = true;
};

// Moves the slot at `position` toward the root while it is worse than its parent (by the
// direction of the moving slot).
void sift_result_heap(std::span<ResultSlot> slots, size_t position);

// The hits of the slots before the first empty one, best first (ties by NodeId ascending). The
// collector is consumed.
std::vector<VectorHit> collect_vector_hits_v6(ResultCollector collector);

}  // namespace zelkra::ann
