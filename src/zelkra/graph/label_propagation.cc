/*
 * Each sweep tallies the labels around a node and overwrites that node's label at once, so later
 * nodes in the same sweep already see it. One tally and one touched list serve all visits, and
 * each visit must hand them on zeroed and empty. A last pass turns the surviving labels into
 * consecutive numbers.
 */
#include "zelkra/graph/label_propagation.h"

#include <limits>

namespace zelkra::graph {

std::optional<std::vector<uint64_t>> label_propagation(const GraphProjection& projection,
                                                       uint64_t max_iterations,
                                                       const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  const std::vector<std::vector<uint64_t>> sets = undirected_neighbour_sets(projection);
  std::vector<uint64_t> label(n);
  for (uint64_t i = 0; i < n; ++i) label[i] = i;

  // The tally is a dense counter array indexed by label, reset through the labels it touched.
  std::vector<uint64_t> tally(n, 0);
  std::vector<uint64_t> touched;
  InterruptPoll poll(interrupted);
  for (uint64_t sweep = 0; sweep < max_iterations; ++sweep) {
    bool changed = false;
    for (uint64_t u = 0; u < n; ++u) {
      if (sets[u].empty()) continue;
      uint64_t best = 0;
      for (const uint64_t v : sets[u]) {
        const uint64_t l = label[v];
        if (tally[l]++ == 0) touched.push_back(l);
        if (tally[l] > best) best = tally[l];
      }
      // An own label no neighbour holds tallies 0 while best is at least 1, so the node switches.
      // Neighbour labels 4, 2, 4, 2 give best 2 and label 2.
      if (tally[label[u]] != best) {
        uint64_t smallest = std::numeric_limits<uint64_t>::max();
        for (const uint64_t l : touched) {
          if (tally[l] == best && l < smallest) smallest = l;
        }
        label[u] = smallest;
        changed = true;
      }
      for (const uint64_t l : touched) tally[l] = 0;
      touched.clear();
      if (poll.step()) return std::nullopt;
    }
    if (!changed) break;
  }

  // Labels are node indices, below n, so the maximum can mark "not numbered yet".
  std::vector<uint64_t> number(n, std::numeric_limits<uint64_t>::max());
  std::vector<uint64_t> community(n);
  uint64_t next = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (number[label[i]] == std::numeric_limits<uint64_t>::max()) number[label[i]] = next++;
    community[i] = number[label[i]];
  }
  return community;
}

}  // namespace zelkra::graph
