/*
 * Moves one slot up a heap whose root is the worst kept result, and turns a finished collector
 * into hits sorted best first.
 */
#include "zelkra/ann/result_heap.h"

#include "zelkra/ann/score_order.h"

namespace zelkra::ann {

namespace {

// Whether `a` is worse than `b` for a slot of direction `direction`.
bool worse_result(const ResultSlot& a, const ResultSlot& b, uint8_t direction) {
  // The scores compare as integer keys, so -0.0 (key -1) is worse than +0.0 (key 0) where higher
  // is better; a float comparison would call them equal.
  const int32_t x = total_order_bits(a.score), y = total_order_bits(b.score);
  if (x != y) return direction == ResultSlot::kHigherIsBetter ? x < y : x > y;
  return b.node < a.node;
}

}  // namespace

void sift_result_heap(std::span<ResultSlot> slots, size_t position) {
  // A position past the end, as in an empty heap, leaves the slots as they are.
  if (position >= slots.size()) return;
  while (position > 0) {
    const size_t parent = (position - 1) / 2;
    if (!worse_result(slots[position], slots[parent], slots[position].direction)) break;
    std::swap(slots[position], slots[parent]);
    position = parent;
  }
}

std::vector<VectorHit> collect_vector_hits_v6(ResultCollector collector) {
  std::vector<VectorHit> hits;
  hits.reserve(collector.slots.size());
  for (const ResultSlot& slot : collector.slots) {
    if (slot.direction == ResultSlot::kEmpty) break;
    hits.push_back({slot.node, slot.score});
  }
  collector.slots = {};
  if (collector.higher_is_better) {
    sort_vector_hits_descending(hits);
  } else {
    sort_vector_hits_ascending(hits);
  }
  return hits;
}

}  // namespace zelkra::ann
