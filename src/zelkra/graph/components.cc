#include "zelkra/graph/components.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace zelkra::graph {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

uint64_t find_root(std::vector<uint64_t>& parent, uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

std::optional<std::vector<uint64_t>> wcc(const GraphProjection& projection,
                                         const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  std::vector<uint64_t> parent(n);
  std::vector<uint8_t> rank(n, 0);
  for (uint64_t i = 0; i < n; ++i) parent[i] = i;
  InterruptPoll poll(interrupted);
  for (uint64_t u = 0; u < n; ++u) {
    for (const Neighbour& entry : projection.neighbours(u)) {
      const uint64_t a = find_root(parent, u);
      const uint64_t b = find_root(parent, entry.node);
      if (a != b) {
        if (rank[a] < rank[b]) {
          parent[a] = b;
        } else if (rank[a] > rank[b]) {
          parent[b] = a;
        } else {
          parent[b] = a;
          ++rank[a];
        }
      }
      if (poll.step()) return std::nullopt;
    }
  }
  // Root -> component number, numbered at the root's first member in node-list order.
  std::vector<uint64_t> number(n, kNone);
  std::vector<uint64_t> result(n);
  uint64_t next = 0;
  InterruptPoll numbering(interrupted);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t root = find_root(parent, i);
    if (number[root] == kNone) number[root] = next++;
    result[i] = number[root];
    if (numbering.step()) return std::nullopt;
  }
  return result;
}

std::optional<std::vector<uint64_t>> scc(const GraphProjection& projection,
                                         const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  std::vector<uint64_t> order(n, kNone);
  std::vector<uint64_t> low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint64_t> component(n, kNone);
  std::vector<uint64_t> stack;
  std::vector<std::pair<uint64_t, size_t>> calls;  // (node, position of the next entry)
  uint64_t next_order = 0;
  uint64_t next_component = 0;
  InterruptPoll poll(interrupted);
  for (uint64_t start = 0; start < n; ++start) {
    if (order[start] != kNone) continue;
    calls.emplace_back(start, 0);
    while (!calls.empty()) {
      auto& [v, p] = calls.back();
      if (p == 0 && order[v] == kNone) {
        order[v] = low[v] = next_order++;
        stack.push_back(v);
        on_stack[v] = 1;
      }
      if (poll.step()) return std::nullopt;
      const std::span<const Neighbour> list = projection.neighbours(v);
      if (p < list.size()) {
        const uint64_t w = list[p].node;
        ++p;
        if (order[w] == kNone) {
          calls.emplace_back(w, 0);
        } else if (on_stack[w] && order[w] < low[v]) {
          low[v] = order[w];
        }
        continue;
      }
      const uint64_t done = v;
      if (low[done] == order[done]) {
        while (true) {
          if (stack.empty()) throw std::logic_error("scc stack non-empty at root");
          const uint64_t w = stack.back();
          stack.pop_back();
          on_stack[w] = 0;
          component[w] = next_component;
          if (w == done) break;
        }
        ++next_component;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const uint64_t u = calls.back().first;
        if (low[done] < low[u]) low[u] = low[done];
      }
    }
  }
  return component;
}

}  // namespace zelkra::graph
