/*
 * Labels each node of a graph projection with the number of its component, weak or strong. Weak
 * components come from merging the two ends of every entry in a union-find, then numbering the
 * roots in a second pass. Strong ones come from Tarjan's depth-first search, run on an explicit
 * stack so that long paths do not exhaust the call stack. Both poll for interruption and return
 * nullopt instead of a partial result.
 */
#include "zelkra/graph/components.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace zelkra::graph {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

// Union-find over `Index` (32 bits whenever the nodes fit: half the memory traffic), the root
// of a union being the smaller index, with path halving. The numbering does not depend on the
// trees' shape.
template <class Index>
std::optional<std::vector<uint64_t>> weak_components(const GraphProjection& projection,
                                                     const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  std::vector<Index> parent(n);
  for (size_t i = 0; i < n; ++i) parent[i] = static_cast<Index>(i);
  const auto root = [&parent](Index x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  InterruptPoll poll(interrupted);
  for (size_t u = 0; u < n; ++u) {
    const std::span<const Neighbour> list = projection.neighbours(u);
    if (poll.steps(list.size())) return std::nullopt;
    // `a` stays the root of u throughout the list: when a smaller root turns up, the old one is
    // hung below it and `a` moves there. With u at root 5 and neighbours at roots 3 and 7,
    // parent[5] becomes 3, then parent[7] becomes 3.
    Index a = root(static_cast<Index>(u));
    for (const Neighbour& entry : list) {
      const Index b = root(static_cast<Index>(entry.node));
      if (a == b) continue;
      if (a < b) {
        parent[b] = a;
      } else {
        parent[a] = b;
        a = b;
      }
    }
  }
  // Root -> component number, numbered at the root's first member in node-list order.
  std::vector<uint64_t> number(n, kNone);
  std::vector<uint64_t> result(n);
  uint64_t next = 0;
  InterruptPoll numbering(interrupted);
  for (size_t i = 0; i < n; ++i) {
    const Index r = root(static_cast<Index>(i));
    if (number[r] == kNone) number[r] = next++;
    result[i] = number[r];
    if (numbering.step()) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<std::vector<uint64_t>> wcc(const GraphProjection& projection,
                                         const InterruptCheck& interrupted) {
  // Every node index is below the node count, so under this bound the cast to 32 bits loses
  // nothing.
  if (projection.node_count() < std::numeric_limits<uint32_t>::max()) {
    return weak_components<uint32_t>(projection, interrupted);
  }
  return weak_components<uint64_t>(projection, interrupted);
}

// Components are numbered as they close, so one is numbered after those it can reach: with the
// single entry 0 -> 1, node 1 gets 0 and node 0 gets 1.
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
      // Growing `calls` can invalidate these references, so p is advanced before the emplace_back
      // below and neither is used after it.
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
          // A visited node that has left the stack belongs to a finished component and must not
          // lower this one.
          low[v] = order[w];
        }
        continue;
      }
      // Copied because v refers into `calls`, whose last element is popped before the final use.
      const uint64_t done = v;
      // Nothing older on the stack is reachable from such a node, so it and everything above it on
      // the stack form one component.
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
        // Takes the place of a recursive return: the finished child hands its low to the node that
        // called it.
        const uint64_t u = calls.back().first;
        if (low[done] < low[u]) low[u] = low[done];
      }
    }
  }
  return component;
}

}  // namespace zelkra::graph
