#include "zelkra/graph/triangle_count.h"

#include <algorithm>

#include "zelkra/graph/dense_lists.h"

namespace zelkra::graph {
namespace {

// Lists packed into one array, delimited by offsets (node count + 1 values).
struct PackedLists {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> items;

  std::span<uint32_t> list(uint32_t node) {
    return {items.data() + offsets[node], items.data() + offsets[node + 1]};
  }
};

// The simple undirected view: per node the distinct other nodes joined to it by an entry in
// either direction (the members of undirected_neighbour_sets, in no set order), in two counting
// passes; repeats are dropped by marking each list's members.
PackedLists undirected_lists(const GraphProjection& projection) {
  const uint32_t n = static_cast<uint32_t>(projection.node_count());
  PackedLists out;
  out.offsets.assign(size_t{n} + 1, 0);
  for (uint32_t u = 0; u < n; ++u) {
    for (const Neighbour& entry : projection.neighbours(u)) {
      if (entry.node == u) continue;
      ++out.offsets[u + 1];
      ++out.offsets[entry.node + 1];
    }
  }
  for (uint32_t u = 0; u < n; ++u) out.offsets[u + 1] += out.offsets[u];
  out.items.resize(out.offsets[n]);
  std::vector<uint64_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (uint32_t u = 0; u < n; ++u) {
    for (const Neighbour& entry : projection.neighbours(u)) {
      if (entry.node == u) continue;
      out.items[next[u]++] = static_cast<uint32_t>(entry.node);
      out.items[next[entry.node]++] = u;
    }
  }
  // Without repeats, compacted in place.
  std::vector<uint32_t> seen(n, 0);
  uint64_t kept = 0;
  for (uint32_t u = 0; u < n; ++u) {
    const uint64_t start = kept;
    for (const uint32_t v : out.list(u)) {
      if (seen[v] == u + 1) continue;
      seen[v] = u + 1;
      out.items[kept++] = v;
    }
    out.offsets[u] = start;
  }
  out.offsets[n] = kept;
  out.items.resize(kept);
  out.items.shrink_to_fit();
  return out;
}

}  // namespace

std::optional<TriangleCounts> triangle_count(const GraphProjection& projection,
                                             const InterruptCheck& interrupted) {
  require_32_bit_indices(projection.node_count());
  const uint32_t n = static_cast<uint32_t>(projection.node_count());
  PackedLists sets = undirected_lists(projection);
  const auto degree = [&sets](uint32_t u) { return sets.offsets[u + 1] - sets.offsets[u]; };

  // Rank: by degree ascending, then index ascending (a stable counting sort by degree).
  uint64_t max_degree = 0;
  for (uint32_t u = 0; u < n; ++u) max_degree = std::max(max_degree, degree(u));
  std::vector<uint32_t> first_of_degree(max_degree + 2, 0);
  for (uint32_t u = 0; u < n; ++u) ++first_of_degree[degree(u) + 1];
  for (uint64_t d = 0; d <= max_degree; ++d) first_of_degree[d + 1] += first_of_degree[d];
  std::vector<uint32_t> order(n);
  std::vector<uint32_t> rank(n);
  for (uint32_t u = 0; u < n; ++u) {
    const uint32_t r = first_of_degree[degree(u)]++;
    order[r] = u;
    rank[u] = r;
  }

  // Forward lists by rank: the ranks of the higher-ranked neighbours.
  PackedLists forward;
  forward.offsets.assign(size_t{n} + 1, 0);
  for (uint32_t r = 0; r < n; ++r) {
    uint64_t higher = 0;
    for (const uint32_t v : sets.list(order[r])) higher += rank[v] > r ? 1 : 0;
    forward.offsets[r + 1] = forward.offsets[r] + higher;
  }
  forward.items.resize(forward.offsets[n]);
  for (uint32_t r = 0; r < n; ++r) {
    uint64_t at = forward.offsets[r];
    for (const uint32_t v : sets.list(order[r])) {
      if (rank[v] > r) forward.items[at++] = rank[v];
    }
  }

  // Each triangle is met once, at its lowest corner r: for every forward neighbour s of r, the
  // forward neighbours of s that r also reaches forward (marked with r + 1).
  std::vector<uint64_t> by_rank(n, 0);
  std::vector<uint32_t> mark(n, 0);
  InterruptPoll poll(interrupted);
  for (uint32_t r = 0; r < n; ++r) {
    const std::span<uint32_t> mine = forward.list(r);
    if (mine.size() < 2) continue;
    for (const uint32_t s : mine) mark[s] = r + 1;
    for (const uint32_t s : mine) {
      if (poll.steps(1 + forward.list(s).size())) return std::nullopt;
      uint64_t found = 0;
      for (const uint32_t t : forward.list(s)) {
        if (mark[t] == r + 1) {
          ++found;
          ++by_rank[t];
        }
      }
      by_rank[s] += found;
      by_rank[r] += found;
    }
  }

  TriangleCounts result{std::vector<uint64_t>(n, 0), std::vector<double>(n, 0.0)};
  for (uint32_t r = 0; r < n; ++r) result.triangles[order[r]] = by_rank[r];
  for (uint32_t u = 0; u < n; ++u) {
    const uint64_t d_count = degree(u);
    if (d_count < 2) continue;
    const double d = static_cast<double>(d_count);
    const double t = static_cast<double>(result.triangles[u]);
    result.coefficient[u] = (t + t) / ((d - 1.0) * d);
  }
  return result;
}

}  // namespace zelkra::graph
