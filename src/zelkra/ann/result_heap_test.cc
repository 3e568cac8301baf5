/*
 * Checks the sift one comparison at a time in both directions, then over a deeper path, and checks
 * which slots become hits and in what order.
 */
#include "zelkra/ann/result_heap.h"

#include <gtest/gtest.h>

namespace zelkra::ann {
namespace {

core::NodeId node(uint8_t n) {
  core::NodeId id;
  id.bytes[15] = n;
  return id;
}

// The direction defaults to higher-is-better, so the distance cases pass 0 themselves.
ResultSlot slot(uint8_t n, float score, uint8_t direction = ResultSlot::kHigherIsBetter) {
  return {node(n), score, direction};
}

TEST(ResultHeap, SiftKeepsTheWorstResultAtTheRoot) {
  struct Case {
    const char* name;
    ResultSlot root;
    ResultSlot moving;
    bool moves;
  };
  const Case cases[] = {
      {"similarity: lower score moves up", slot(1, 0.5f), slot(2, 0.2f), true},
      {"similarity: higher score stays", slot(1, 0.5f), slot(2, 0.9f), false},
      {"similarity: equal score, smaller id stays", slot(5, 0.5f), slot(2, 0.5f), false},
      {"similarity: equal score, larger id moves", slot(1, 0.5f), slot(2, 0.5f), true},
      {"distance: higher score moves up", slot(1, 0.5f, 0), slot(2, 0.9f, 0), true},
      {"distance: lower score stays", slot(1, 0.5f, 0), slot(2, 0.2f, 0), false},
      {"-0.0 is below +0.0", slot(1, 0.0f), slot(2, -0.0f), true},
  };
  for (const Case& c : cases) {
    // The moving slot is at index 2, whose parent is (2 - 1) / 2 = 0, so one comparison with the
    // root decides each case. Index 1 is filler that the sift never reads.
    std::vector<ResultSlot> heap = {c.root, slot(9, 1.0f), c.moving};
    sift_result_heap(heap, 2);
    EXPECT_EQ(heap[0].node, c.moves ? c.moving.node : c.root.node) << c.name;
  }
  // A deeper slot climbs until its parent is at least as bad.
  std::vector<ResultSlot> heap = {slot(1, 0.1f), slot(2, 0.4f), slot(3, 0.5f), slot(4, 0.3f)};
  // Index 3 has parent 1: 0.3 is worse than 0.4, so they swap. At index 1 the parent is the root
  // with 0.1, which is worse still, so the slot stops there.
  sift_result_heap(heap, 3);
  EXPECT_EQ(heap[1].node, node(4));
  EXPECT_EQ(heap[0].node, node(1));
}

TEST(ResultHeap, CollectionStopsAtTheFirstEmptySlotAndOrdersTheHits) {
  // The 0.8 after the empty slot would rank second if collection skipped the gap instead of ending
  // at it.
  ResultCollector similarity{{slot(1, 0.9f), slot(2, 0.7f), {}, slot(3, 0.8f)}, true};
  EXPECT_EQ(collect_vector_hits_v6(similarity),
            (std::vector<VectorHit>{{node(1), 0.9f}, {node(2), 0.7f}}));
  for (bool higher : {true, false}) {
    const uint8_t d = higher ? ResultSlot::kHigherIsBetter : ResultSlot::kLowerIsBetter;
    // The tied ids enter as 7 then 3, so a sort by score alone could leave them in the wrong
    // order.
    ResultCollector c{{slot(7, 0.5f, d), slot(3, 0.5f, d), slot(5, 0.1f, d)}, higher};
    const auto hits = collect_vector_hits_v6(c);
    const std::vector<VectorHit> expected =
        higher ? std::vector<VectorHit>{{node(3), 0.5f}, {node(7), 0.5f}, {node(5), 0.1f}}
               : std::vector<VectorHit>{{node(5), 0.1f}, {node(3), 0.5f}, {node(7), 0.5f}};
    EXPECT_EQ(hits, expected) << "ties by NodeId ascending in both directions";
  }
}

}  // namespace
}  // namespace zelkra::ann
