/*
 * Turns a source id into a dense index and runs one of two searches from it, both returning a row
 * for each node they reach. The unweighted search grows a queue that also serves as its result
 * list. The weighted one works from a binary heap and keeps a separate list of reached nodes. Both
 * share one poll object with their caller, and an interrupt discards the partial result.
 */
#include "zelkra/graph/shortest_path.h"

#include <algorithm>
#include <limits>

#include "zelkra/graph/dense_lists.h"

namespace zelkra::graph {
namespace {

// Doubles as the "not yet seen" mark, so a real hop count must stay below it; hops are at most the
// node count minus one.
constexpr uint32_t kUnreached = std::numeric_limits<uint32_t>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::optional<std::vector<PathEntry>> breadth_first(const GraphProjection& projection,
                                                    uint32_t source, InterruptPoll& poll) {
  // hops[v] is kUnreached until v is reached; `order` is the queue and the reached list.
  std::vector<uint32_t> hops(projection.node_count(), kUnreached);
  std::vector<uint32_t> order{source};
  hops[source] = 0;
  // Indexing rather than iterators, because push_back inside the loop may reallocate `order`.
  for (size_t head = 0; head < order.size(); ++head) {
    const uint32_t v = order[head];
    const uint32_t next = hops[v] + 1;
    for (const Neighbour& entry : projection.neighbours(v)) {
      if (hops[entry.node] == kUnreached) {
        hops[entry.node] = next;
        order.push_back(static_cast<uint32_t>(entry.node));
      }
      if (poll.step()) return std::nullopt;
    }
  }
  std::vector<PathEntry> out;
  out.reserve(order.size());
  for (const uint32_t v : order) out.push_back({v, static_cast<double>(hops[v]), hops[v]});
  return out;
}

struct HeapEntry {
  double distance;
  uint32_t node;
};

std::optional<std::vector<PathEntry>> dijkstra(const GraphProjection& projection, uint32_t source,
                                               InterruptPoll& poll) {
  const std::vector<core::NodeId>& ids = projection.nodes();
  std::vector<double> distance(projection.node_count(), kInfinity);
  std::vector<uint32_t> hops(projection.node_count(), kUnreached);
  std::vector<uint32_t> reached{source};
  // A recorded distance is never NaN (nd < recorded fails for NaN) and never -0.0 (the source
  // holds +0.0 and +0.0 + w is -0.0 for no w), so `<` here is the IEEE total order.
  const auto later = [&ids](const HeapEntry& a, const HeapEntry& b) {
    if (a.distance != b.distance) return a.distance > b.distance;
    return ids[b.node] < ids[a.node];
  };
  std::vector<HeapEntry> heap{{0.0, source}};
  distance[source] = 0.0;
  hops[source] = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const HeapEntry top = heap.back();
    heap.pop_back();
    // Improved nodes are pushed again, not updated in place. If a node is queued at 5.0 and then
    // at 3.0, the 3.0 entry settles it and the 5.0 one is dropped here.
    if (top.distance > distance[top.node]) continue;
    const uint32_t h = hops[top.node] + 1;
    for (const Neighbour& entry : projection.neighbours(top.node)) {
      if (entry.weight < 0.0) continue;
      const double nd = top.distance + entry.weight;
      if (nd < distance[entry.node]) {
        // Must run before `hops` is overwritten below, so that a node improved several times is
        // listed once.
        if (hops[entry.node] == kUnreached) reached.push_back(static_cast<uint32_t>(entry.node));
        distance[entry.node] = nd;
        hops[entry.node] = h;
        heap.push_back({nd, static_cast<uint32_t>(entry.node)});
        std::push_heap(heap.begin(), heap.end(), later);
      }
      if (poll.step()) return std::nullopt;
    }
  }
  std::vector<PathEntry> out;
  out.reserve(reached.size());
  // Rows follow the order of first reach, which need not be ascending distance.
  for (const uint32_t v : reached) out.push_back({v, distance[v], hops[v]});
  return out;
}

}  // namespace

std::optional<std::vector<PathEntry>> shortest_path(const GraphProjection& projection,
                                                    const core::NodeId& source, bool weighted,
                                                    const InterruptCheck& interrupted) {
  const std::optional<uint64_t> start = projection.index_of(source);
  if (!start) return std::vector<PathEntry>{};
  // Comes before the narrowing cast of the index below and those inside both searches.
  require_32_bit_indices(projection.node_count());
  InterruptPoll poll(interrupted);
  const uint32_t s = static_cast<uint32_t>(*start);
  return weighted ? dijkstra(projection, s, poll) : breadth_first(projection, s, poll);
}

}  // namespace zelkra::graph
