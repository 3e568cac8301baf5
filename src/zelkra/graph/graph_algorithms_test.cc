#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelkra/graph/components.h"
#include "zelkra/graph/degree.h"
#include "zelkra/graph/graph_projection.h"
#include "zelkra/graph/label_propagation.h"
#include "zelkra/graph/pagerank.h"
#include "zelkra/graph/triangle_count.h"

namespace zelkra::graph {
namespace {

using core::NodeId;

NodeId nid(uint64_t i) {
  NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

struct Arc {
  uint64_t from;
  uint64_t to;
  std::optional<double> weight = std::nullopt;
};

// Nodes 0..n-1 registered first in that order, then the arcs.
GraphProjection projection_of(uint64_t n, const std::vector<Arc>& arcs) {
  GraphProjection p;
  for (uint64_t i = 0; i < n; ++i) p.add_node(nid(i));
  for (const Arc& a : arcs) p.add_edge(nid(a.from), nid(a.to), a.weight);
  return p;
}

const InterruptCheck kNever;

TEST(GraphProjection, RegistersNodesOnceAndKeepsEveryEntry) {
  GraphProjection p;
  p.add_edge(nid(1), nid(2), std::nullopt);
  p.add_edge(nid(1), nid(2), 2.5);
  p.add_edge(nid(3), nid(3), std::nullopt);
  p.add_node(nid(2));
  EXPECT_EQ(p.nodes(), (std::vector<NodeId>{nid(1), nid(2), nid(3)}));
  ASSERT_EQ(p.neighbours(0).size(), 2u);
  EXPECT_EQ(p.neighbours(0)[0].weight, 1.0);
  EXPECT_EQ(p.neighbours(0)[1].weight, 2.5);
  EXPECT_TRUE(p.neighbours(1).empty());
  ASSERT_EQ(p.neighbours(2).size(), 1u);
  EXPECT_EQ(p.neighbours(2)[0].node, 2u);
  EXPECT_EQ(p.entry_count(), 3u);

  // The undirected view drops self-loops and repeats.
  const auto sets = undirected_neighbour_sets(projection_of(2, {{0, 1}, {1, 0}, {0, 1}, {0, 0}}));
  EXPECT_EQ(sets[0], std::vector<uint64_t>{1});
  EXPECT_EQ(sets[1], std::vector<uint64_t>{0});
}

// Differential against per-node lists: entries appended in any source order, with reads
// between appends (which group the entries) and nodes registered late, keep every list in
// append order and every node at its first registration.
TEST(GraphProjection, GroupedEntriesEqualPerNodeLists) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937_64 rng(seed);
    GraphProjection p;
    std::vector<NodeId> order;
    std::vector<std::vector<std::pair<NodeId, double>>> lists;
    const auto index_in = [&](const NodeId& id) {
      for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == id) return i;
      }
      order.push_back(id);
      lists.emplace_back();
      return order.size() - 1;
    };
    // Few distinct ids, so that the index map sees hits and misses, and far apart ones.
    const auto random_id = [&] { return nid((rng() % 300) * 0x0101010101ull); };
    for (int step = 0; step < 3000; ++step) {
      const NodeId a = random_id(), b = random_id();
      const uint64_t roll = rng() % 100;
      if (roll < 5) {
        p.add_node(a);
        index_in(a);
      } else if (roll < 8) {
        // A read in the middle groups the entries; appending goes on after it.
        ASSERT_EQ(p.node_count(), order.size());
        if (p.node_count() > 0) (void)p.neighbours(rng() % p.node_count());
      } else {
        const double w = static_cast<double>(rng() % 7) - 2.0;
        p.add_edge(a, b, w);
        const size_t from = index_in(a);
        index_in(b);
        lists[from].emplace_back(b, w);
      }
    }
    ASSERT_EQ(p.nodes(), order) << seed;
    for (size_t i = 0; i < order.size(); ++i) {
      EXPECT_EQ(p.index_of(order[i]), i);
      const std::span<const Neighbour> got = p.neighbours(i);
      ASSERT_EQ(got.size(), lists[i].size()) << seed << " node " << i;
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(order[got[k].node], lists[i][k].first);
        EXPECT_EQ(got[k].weight, lists[i][k].second);
      }
    }
    EXPECT_FALSE(p.index_of(nid(7)).has_value());
  }
}

TEST(GraphProjection, NegativeWeightIsBelowZeroOnly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> weights;
    bool negative;
  } cases[] = {{{}, false}, {{0.0, -0.0, nan}, false}, {{1.0, -0.5}, true}};
  for (const auto& c : cases) {
    std::vector<Arc> arcs;
    for (const double w : c.weights) arcs.push_back({0, 1, w});
    EXPECT_EQ(projection_of(2, arcs).has_negative_weight(), c.negative);
  }
}

TEST(GraphAlgorithms, DegreeCountsEveryEntry) {
  // a -> b twice, a self-loop on c, d isolated.
  const GraphProjection p = projection_of(4, {{0, 1}, {0, 1, -3.0}, {2, 2, 0.0}});
  const auto d = degree(p, kNever);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->in, (std::vector<uint64_t>{0, 2, 1, 0}));
  EXPECT_EQ(d->out, (std::vector<uint64_t>{2, 0, 1, 0}));
}

TEST(GraphAlgorithms, ComponentNumbering) {
  const struct {
    std::string name;
    uint64_t n;
    std::vector<Arc> arcs;
    std::vector<uint64_t> wcc;
    std::vector<uint64_t> scc;
  } cases[] = {
      {"empty", 0, {}, {}, {}},
      {"isolated", 2, {}, {0, 1}, {0, 1}},
      {"a->b, c->b", 3, {{0, 1}, {2, 1}}, {0, 0, 0}, {1, 0, 2}},
      {"cycle then tail", 4, {{0, 1}, {1, 2}, {2, 0}, {0, 3}}, {0, 0, 0, 0}, {1, 1, 1, 0}},
      {"first member numbers", 4, {{3, 1}}, {0, 1, 2, 1}, {0, 1, 2, 3}},
      {"self-loop and parallel", 2, {{0, 0}, {0, 1}, {0, 1}}, {0, 0}, {1, 0}},
      {"both ways", 3, {{0, 1}, {1, 0}, {2, 2}}, {0, 0, 1}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    const GraphProjection p = projection_of(c.n, c.arcs);
    EXPECT_EQ(*wcc(p, kNever), c.wcc) << c.name;
    EXPECT_EQ(*scc(p, kNever), c.scc) << c.name;
  }
}

TEST(GraphAlgorithms, SccOfMillionNodeChainNeedsNoRecursion) {
  const uint64_t n = 1000000;
  std::vector<Arc> arcs;
  arcs.reserve(n);
  for (uint64_t i = 0; i + 1 < n; ++i) arcs.push_back({i, i + 1});
  arcs.push_back({n - 1, 0});
  const GraphProjection p = projection_of(n, arcs);
  const auto s = scc(p, kNever);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0], 0u);
  EXPECT_EQ((*s)[n - 1], 0u);
  const auto w = wcc(p, kNever);
  EXPECT_EQ((*w)[n / 2], 0u);
}

// Components against reachability on random graphs: scc joins mutually reachable nodes, wcc
// nodes joined ignoring direction.
TEST(GraphAlgorithms, ComponentsMatchReachability) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 30; ++round) {
    const uint64_t n = 1 + rng() % 12;
    std::vector<Arc> arcs;
    const uint64_t m = rng() % (2 * n);
    for (uint64_t i = 0; i < m; ++i) arcs.push_back({rng() % n, rng() % n});
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    std::vector<std::vector<bool>> joined(n, std::vector<bool>(n, false));
    for (uint64_t i = 0; i < n; ++i) reach[i][i] = joined[i][i] = true;
    for (const Arc& a : arcs)
      reach[a.from][a.to] = joined[a.from][a.to] = joined[a.to][a.from] = true;
    for (uint64_t k = 0; k < n; ++k)
      for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = 0; j < n; ++j) {
          if (reach[i][k] && reach[k][j]) reach[i][j] = true;
          if (joined[i][k] && joined[k][j]) joined[i][j] = true;
        }
    const GraphProjection p = projection_of(n, arcs);
    const auto s = *scc(p, kNever);
    const auto w = *wcc(p, kNever);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < n; ++j) {
        EXPECT_EQ(s[i] == s[j], reach[i][j] && reach[j][i]);
        EXPECT_EQ(w[i] == w[j], joined[i][j]);
      }
  }
}

TEST(GraphAlgorithms, TrianglesMatchBruteForce) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 30; ++round) {
    const uint64_t n = 1 + rng() % 14;
    std::vector<Arc> arcs;
    // Sparse rounds, and dense ones where most triples are triangles, repeats and loops included.
    const uint64_t m = rng() % ((round % 2 == 0 ? 3 : 2 * n) * n);
    for (uint64_t i = 0; i < m; ++i) arcs.push_back({rng() % n, rng() % n});
    std::vector<std::vector<bool>> adj(n, std::vector<bool>(n, false));
    for (const Arc& a : arcs)
      if (a.from != a.to) adj[a.from][a.to] = adj[a.to][a.from] = true;
    const auto t = *triangle_count(projection_of(n, arcs), kNever);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t count = 0;
      uint64_t d = 0;
      for (uint64_t j = 0; j < n; ++j) {
        if (!adj[i][j]) continue;
        ++d;
        for (uint64_t k = j + 1; k < n; ++k) count += adj[i][k] && adj[j][k];
      }
      EXPECT_EQ(t.triangles[i], count);
      const double expected = d < 2 ? 0.0 : 2.0 * count / (d * (d - 1.0));
      EXPECT_DOUBLE_EQ(t.coefficient[i], expected);
    }
  }
}

TEST(GraphAlgorithms, PageRankHandCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // a -> b, d = 0.85, one iteration: a 0.2875, b 0.7125.
  auto one = *pagerank(projection_of(2, {{0, 1}}), {0.85, 1, 1e-6}, kNever);
  EXPECT_DOUBLE_EQ(one[0], 0.2875);
  EXPECT_DOUBLE_EQ(one[1], 0.7125);
  // No iteration: 1/N everywhere.
  EXPECT_EQ(*pagerank(projection_of(4, {{0, 1}}), {0.85, 0, 1e-6}, kNever),
            std::vector<double>(4, 0.25));
  // Zero, negative and NaN weights carry nothing: a is dangling like c, and no score is NaN.
  const PageRankParameters many{0.85, 50, 0.0};
  const auto carried =
      *pagerank(projection_of(3, {{0, 1, 0.0}, {0, 1, -1.0}, {0, 1, nan}}), many, kNever);
  const auto plain = *pagerank(projection_of(3, {}), many, kNever);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(carried[i], plain[i]);
  // Parallel entries count twice: a -> b twice and a -> c once sends b twice c's share.
  const auto parallel = *pagerank(projection_of(3, {{0, 1}, {0, 1}, {0, 2}}), {0.85, 1, 0}, kNever);
  const double base = parallel[0];
  EXPECT_NEAR(parallel[1] - base, 2 * (parallel[2] - base), 1e-15);
}

TEST(GraphAlgorithms, LabelPropagationHandCases) {
  const struct {
    std::string name;
    uint64_t n;
    std::vector<Arc> arcs;
    uint64_t sweeps;
    std::vector<uint64_t> community;
  } cases[] = {
      {"path joins", 3, {{0, 1}, {1, 2}}, 10, {0, 0, 0}},
      {"no sweep", 3, {{0, 1}, {1, 2}}, 0, {0, 1, 2}},
      {"self-loop alone", 2, {{1, 1}}, 10, {0, 1}},
      // In one sweep node 4 sees labels 1 and 3 once each (its repeated edges to 3 count
      // once) and takes the smaller; nodes 1 and 3 keep theirs on a tie.
      {"tie takes smallest",
       5,
       {{0, 1}, {2, 3}, {4, 1}, {4, 3}, {3, 4}, {4, 3}},
       1,
       {0, 0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*label_propagation(projection_of(c.n, c.arcs), c.sweeps, kNever), c.community)
        << c.name;
  }
}

TEST(GraphAlgorithms, InterruptedRunsReturnNothing) {
  std::vector<Arc> arcs;
  std::mt19937_64 rng(3);
  for (uint64_t i = 0; i < 40000; ++i) arcs.push_back({rng() % 5000, rng() % 5000});
  const GraphProjection p = projection_of(5000, arcs);
  const InterruptCheck always = [] { return true; };
  EXPECT_FALSE(degree(p, always));
  EXPECT_FALSE(wcc(p, always));
  EXPECT_FALSE(scc(p, always));
  EXPECT_FALSE(pagerank(p, {}, always));
  EXPECT_FALSE(triangle_count(p, always));
  EXPECT_FALSE(label_propagation(p, 100, always));
  // An empty projection never asks.
  EXPECT_TRUE(pagerank(GraphProjection{}, {}, always));
}

}  // namespace
}  // namespace zelkra::graph
