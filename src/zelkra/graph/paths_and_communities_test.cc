#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/graph/betweenness.h"
#include "zelkra/graph/fast_rp.h"
#include "zelkra/graph/graph_projection.h"
#include "zelkra/graph/louvain.h"
#include "zelkra/graph/shortest_path.h"

namespace zelkra::graph {
namespace {

using core::NodeId;

// Ids whose order is their number's order.
NodeId node_of(uint64_t i) {
  NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

struct Link {
  uint64_t from;
  uint64_t to;
  double weight = 1.0;
};

// Nodes 0..n-1 registered in that order, then the links.
GraphProjection graph_of(uint64_t n, const std::vector<Link>& links) {
  GraphProjection p;
  for (uint64_t i = 0; i < n; ++i) p.add_node(node_of(i));
  for (const Link& l : links) p.add_edge(node_of(l.from), node_of(l.to), l.weight);
  return p;
}

std::vector<Link> both_ways(const std::vector<Link>& links) {
  std::vector<Link> out;
  for (const Link& l : links) {
    out.push_back(l);
    if (l.from != l.to) out.push_back({l.to, l.from, l.weight});
  }
  return out;
}

std::vector<Link> random_links(std::mt19937_64& rng, uint64_t n, uint64_t count) {
  std::vector<Link> links;
  for (uint64_t i = 0; i < count; ++i) {
    links.push_back({rng() % n, rng() % n, 0.25 + static_cast<double>(rng() % 16) / 4.0});
  }
  return links;
}

const InterruptCheck kNoLimits;

TEST(Betweenness, HandCases) {
  const struct {
    const char* name;
    uint64_t n;
    std::vector<Link> links;
    std::vector<double> scores;
  } cases[] = {
      {"no edges", 2, {}, {0.0, 0.0}},
      {"path a b c", 3, {{0, 1}, {1, 2}}, {0.0, 1.0, 0.0}},
      {"undirected path, raw", 3, both_ways({{0, 1}, {1, 2}}), {0.0, 2.0, 0.0}},
      {"directed triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, {1.0, 1.0, 1.0}},
      {"self-loops change nothing", 3, {{0, 1}, {1, 1}, {1, 2}, {2, 2}}, {0.0, 1.0, 0.0}},
      // a -> b twice, a -> c, b -> d, c -> d: three shortest a-d paths, two through b.
      {"parallel entries are paths",
       4,
       {{0, 1}, {0, 1}, {0, 2}, {1, 3}, {2, 3}},
       {0.0, 2.0 / 3.0, 1.0 / 3.0, 0.0}},
  };
  for (const auto& c : cases) {
    const std::vector<double> scores = *betweenness(graph_of(c.n, c.links), kNoLimits);
    ASSERT_EQ(scores.size(), c.scores.size()) << c.name;
    for (size_t i = 0; i < scores.size(); ++i) {
      EXPECT_NEAR(scores[i], c.scores[i], 1e-12) << c.name << " node " << i;
    }
  }
  EXPECT_TRUE(betweenness(GraphProjection{}, kNoLimits)->empty());
}

// Betweenness from its definition: hop distances and path counts of every pair by dynamic
// programming over breadth-first layers, then sigma(s,v) sigma(v,t) / sigma(s,t) for every v
// with d(s,v) + d(v,t) = d(s,t).
std::vector<double> betweenness_by_definition(uint64_t n, const std::vector<Link>& links) {
  std::vector<std::vector<uint64_t>> out(n);
  for (const Link& l : links) out[l.from].push_back(l.to);
  const int64_t unreached = -1;
  std::vector<std::vector<int64_t>> dist(n, std::vector<int64_t>(n, unreached));
  std::vector<std::vector<double>> sigma(n, std::vector<double>(n, 0.0));
  for (uint64_t s = 0; s < n; ++s) {
    dist[s][s] = 0;
    sigma[s][s] = 1.0;
    std::vector<uint64_t> layer{s};
    while (!layer.empty()) {
      std::vector<uint64_t> next;
      for (const uint64_t v : layer) {
        for (const uint64_t w : out[v]) {
          if (dist[s][w] == unreached) {
            dist[s][w] = dist[s][v] + 1;
            next.push_back(w);
          }
          if (dist[s][w] == dist[s][v] + 1) sigma[s][w] += sigma[s][v];
        }
      }
      layer = std::move(next);
    }
  }
  std::vector<double> score(n, 0.0);
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t t = 0; t < n; ++t) {
      if (s == t || dist[s][t] == unreached) continue;
      for (uint64_t v = 0; v < n; ++v) {
        if (v == s || v == t || dist[s][v] == unreached || dist[v][t] == unreached) continue;
        if (dist[s][v] + dist[v][t] == dist[s][t]) {
          score[v] += sigma[s][v] * sigma[v][t] / sigma[s][t];
        }
      }
    }
  }
  return score;
}

TEST(Betweenness, EqualsTheDefinitionOnRandomMultigraphs) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 30; ++round) {
    const uint64_t n = 2 + rng() % 30;
    const std::vector<Link> links = random_links(rng, n, rng() % (3 * n));
    const std::vector<double> expected = betweenness_by_definition(n, links);
    const std::vector<double> scores = *betweenness(graph_of(n, links), kNoLimits);
    for (uint64_t v = 0; v < n; ++v) {
      EXPECT_NEAR(scores[v], expected[v], 1e-9 * (1.0 + expected[v])) << round << " node " << v;
    }
  }
}

TEST(ShortestPath, HandCases) {
  struct Reach {
    uint64_t node;
    double distance;
    uint64_t hops;
  };
  const struct {
    const char* name;
    std::vector<Link> links;
    bool weighted;
    std::vector<Reach> reached;  // in the order found
  } cases[] = {
      {"no out-edges", {{1, 0}}, false, {{0, 0.0, 0}}},
      {"repeats and loops", {{0, 1, 7.0}, {0, 1}, {1, 1}}, false, {{0, 0.0, 0}, {1, 1.0, 1}}},
      {"weights ignored unweighted",
       {{0, 1, 1.0}, {0, 2, 0.5}, {2, 1, 0.25}},
       false,
       {{0, 0.0, 0}, {1, 1.0, 1}, {2, 1.0, 1}}},
      {"shorter by more hops",
       {{0, 1, 1.0}, {0, 2, 0.5}, {2, 1, 0.25}},
       true,
       {{0, 0.0, 0}, {1, 0.75, 2}, {2, 0.5, 1}}},
      {"an equal path found later keeps the first",
       {{0, 1, 2.0}, {0, 2, 1.0}, {2, 1, 1.0}},
       true,
       {{0, 0.0, 0}, {1, 2.0, 1}, {2, 1.0, 1}}},
      {"unit weights as hops",
       {{0, 1}, {1, 2}, {0, 2}, {2, 3}},
       true,
       {{0, 0.0, 0}, {1, 1.0, 1}, {2, 1.0, 1}, {3, 2.0, 2}}},
      {"negative, NaN and infinite entries never shorten",
       {{0, 1, -0.5},
        {0, 2, std::numeric_limits<double>::quiet_NaN()},
        {0, 3, std::numeric_limits<double>::infinity()},
        {0, 4, -0.0}},
       true,
       {{0, 0.0, 0}, {4, 0.0, 1}}},
  };
  for (const auto& c : cases) {
    const std::vector<PathEntry> found =
        *shortest_path(graph_of(5, c.links), node_of(0), c.weighted, kNoLimits);
    ASSERT_EQ(found.size(), c.reached.size()) << c.name;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].node, c.reached[i].node) << c.name;
      EXPECT_EQ(found[i].distance, c.reached[i].distance) << c.name;
      EXPECT_EQ(found[i].hops, c.reached[i].hops) << c.name;
    }
  }
  // A source outside the projection reaches nothing.
  EXPECT_TRUE(shortest_path(graph_of(2, {{0, 1}}), node_of(9), true, kNoLimits)->empty());
  EXPECT_TRUE(shortest_path(GraphProjection{}, node_of(0), false, kNoLimits)->empty());
}

// Of two heap entries at one distance the smaller id is settled first, and its relaxation
// wins: b is one hop from a, c two, both at 1.0, and each reaches d at 2.0. The node list
// holds c before b, so only the id order decides.
TEST(ShortestPath, EqualDistancesSettleBySmallerId) {
  const struct {
    uint64_t b;
    uint64_t c;
    uint64_t hops_of_d;
  } cases[] = {{3, 5, 2}, {5, 3, 3}};
  for (const auto& t : cases) {
    const NodeId a = node_of(0), y = node_of(1), b = node_of(t.b), c = node_of(t.c), d = node_of(9);
    GraphProjection p;
    for (const NodeId& id : {a, c, b, y, d}) p.add_node(id);
    p.add_edge(a, b, 1.0);
    p.add_edge(a, y, 0.5);
    p.add_edge(y, c, 0.5);
    p.add_edge(b, d, 1.0);
    p.add_edge(c, d, 1.0);
    const std::vector<PathEntry> found = *shortest_path(p, a, true, kNoLimits);
    ASSERT_EQ(found.size(), 5u);
    for (const PathEntry& e : found) {
      if (p.nodes()[e.node] != d) continue;
      EXPECT_EQ(e.distance, 2.0);
      EXPECT_EQ(e.hops, t.hops_of_d) << "b " << t.b;
    }
  }
}

TEST(ShortestPath, DijkstraEqualsRelaxationToFixedPoint) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    const uint64_t n = 2 + rng() % 40;
    const std::vector<Link> links = random_links(rng, n, rng() % (4 * n));
    std::vector<double> expected(n, std::numeric_limits<double>::infinity());
    expected[0] = 0.0;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Link& l : links) {
        if (expected[l.from] + l.weight < expected[l.to]) {
          expected[l.to] = expected[l.from] + l.weight;
          changed = true;
        }
      }
    }
    const GraphProjection p = graph_of(n, links);
    std::vector<double> found(n, std::numeric_limits<double>::infinity());
    const std::vector<PathEntry> reached = *shortest_path(p, node_of(0), true, kNoLimits);
    for (const PathEntry& e : reached) found[e.node] = e.distance;
    EXPECT_EQ(found, expected) << round;
  }
}

// Two triangles, optionally joined by one edge, registered interleaved so that numbering
// follows first members: node 0 is in the triangle {0, 2, 4}.
TEST(Louvain, HandCases) {
  const std::vector<Link> triangles = {{0, 2}, {2, 4}, {4, 0}, {1, 3}, {3, 5}, {5, 1}};
  std::vector<Link> joined = triangles;
  joined.push_back({4, 5});
  const struct {
    const char* name;
    uint64_t n;
    std::vector<Link> links;
    LouvainParameters parameters;
    std::vector<uint64_t> community;
  } cases[] = {
      {"no edges", 3, {}, {}, {0, 1, 2}},
      {"weights summing to zero", 3, {{0, 1, 1.0}, {1, 2, -1.0}}, {}, {0, 1, 2}},
      {"two triangles", 6, triangles, {}, {0, 1, 0, 1, 0, 1}},
      {"joined by one edge", 6, joined, {}, {0, 1, 0, 1, 0, 1}},
      {"one level, one sweep", 6, joined, {0, 0, 0.0001}, {0, 1, 0, 1, 0, 1}},
      {"both ways", 6, both_ways(joined), {}, {0, 1, 0, 1, 0, 1}},
      // Node 0 between two nodes held back by self-loops: it joins the one of higher gain,
      // unless that gains no more than 2^-52 above the other (then the smaller number wins).
      {"even gains", 3, {{0, 1, 1.0}, {0, 2, 1.0}, {1, 1}, {2, 2}}, {}, {0, 0, 1}},
      {"a gain 2^-52 higher",
       3,
       {{0, 1, 1.0}, {0, 2, 1.0 + 0x1p-52}, {1, 1}, {2, 2}},
       {},
       {0, 0, 1}},
      {"a gain 2^-51 higher",
       3,
       {{0, 1, 1.0}, {0, 2, 1.0 + 0x1p-51}, {1, 1}, {2, 2}},
       {},
       {0, 1, 0}},
      // Self-loops weigh once into m and twice into their node's strength.
      {"self-loops", 4, {{0, 0, 5.0}, {0, 1}, {2, 3}, {3, 3, 5.0}}, {}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*louvain(graph_of(c.n, c.links), c.parameters, kNoLimits), c.community) << c.name;
  }
  EXPECT_TRUE(louvain(GraphProjection{}, {}, kNoLimits)->empty());
}

// A ring of cliques merges pairwise at the second level. With a tolerance no gain can meet,
// the second level still runs (the first never fails the test) and its moves stay.
TEST(Louvain, LaterLevelsMergeAndKeepTheirMoves) {
  const uint64_t cliques = 16;
  const uint64_t size = 4;
  std::vector<Link> links;
  for (uint64_t c = 0; c < cliques; ++c) {
    for (uint64_t a = 0; a < size; ++a) {
      for (uint64_t b = a + 1; b < size; ++b) links.push_back({c * size + a, c * size + b});
    }
    links.push_back({c * size, ((c + 1) % cliques) * size + 1});
  }
  const GraphProjection p = graph_of(cliques * size, links);
  const auto count_of = [](const std::vector<uint64_t>& community) {
    uint64_t top = 0;
    for (const uint64_t c : community) top = std::max(top, c + 1);
    return top;
  };
  const std::vector<uint64_t> one_level = *louvain(p, {1, 10, 0.0001}, kNoLimits);
  const std::vector<uint64_t> levels = *louvain(p, {10, 10, 0.0001}, kNoLimits);
  const std::vector<uint64_t> strict = *louvain(p, {10, 10, 1e9}, kNoLimits);
  EXPECT_EQ(count_of(one_level), cliques);
  EXPECT_LT(count_of(levels), cliques);
  EXPECT_LT(count_of(strict), cliques);
  EXPECT_GT(count_of(strict), count_of(levels) - 1);
  // Every clique stays whole.
  for (const auto* community : {&one_level, &levels, &strict}) {
    for (uint64_t i = 0; i < cliques * size; ++i) {
      EXPECT_EQ((*community)[i], (*community)[i - i % size]);
    }
  }
}

float norm_of(const std::vector<float>& v) {
  double sum = 0.0;
  for (const float x : v) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum));
}

// Golden values of a separate computation of the defined hash (splitmix64 finaliser: node seed
// mix(((node * golden) ^ seed) + golden), element k from mix(node seed + golden + k), u its top 53
// bits over 2^53: +sqrt(3) below 1/6, -sqrt(3) below 1/3, else 0) and of the propagation in
// double precision.
std::vector<float> golden_fast_rp_vector(std::string_view pattern) {
  std::vector<float> out;
  for (const char c : pattern) out.push_back(c == '+' ? 1.7320508f : c == '-' ? -1.7320508f : 0.0f);
  return out;
}

TEST(FastRp, RandomVectorsAndPropagation) {
  // The random elements: +-sqrt(3) with odds 1/6 each, 0 otherwise.
  uint64_t plus = 0, minus = 0, total = 0;
  for (uint64_t node = 0; node < 64; ++node) {
    for (uint64_t k = 0; k < 1024; ++k, ++total) {
      const float e = fast_rp_random_element(42, node, k);
      plus += e == 1.7320508f;
      minus += e == -1.7320508f;
      ASSERT_TRUE(e == 0.0f || std::fabs(e) == 1.7320508f);
    }
  }
  EXPECT_NEAR(static_cast<double>(plus) / total, 1.0 / 6, 0.01);
  EXPECT_NEAR(static_cast<double>(minus) / total, 1.0 / 6, 0.01);

  // Seed 7, nodes 0 to 3, elements 0 to 63.
  const std::string_view seed7[] = {
      "0+00+000-00+0+-00+0000-000-0+0-00++0000+-+00-+00+0++0000+000+--0",
      "00-0--000+0000--000-0000000000-000000000+00-0+0++00000000-+0+000",
      "0-+-00000000-000-0-0000-00+0++-00-+000+0+-+000--++-+0-0000000000",
      "00+0+-+--0++0000+00-00+00000--+0-0000000+++-00-00--000-+0-00+0+0",
  };
  for (uint64_t l = 0; l < 4; ++l) {
    const std::vector<float> want = golden_fast_rp_vector(seed7[l]);
    for (uint64_t k = 0; k < 64; ++k) {
      EXPECT_EQ(fast_rp_random_element(7, l, k), want[k]) << "node " << l << " element " << k;
    }
  }

  // One weight: that weight times the normalised random vector, no propagation.
  const GraphProjection p = graph_of(4, {{0, 1}, {1, 2}, {2, 2}});
  const auto only_random = *fast_rp(p, {{2.0f}, 64, 7, 0.0f}, kNoLimits);
  for (uint64_t l = 0; l < 4; ++l) {
    const std::vector<float> want = golden_fast_rp_vector(seed7[l]);
    const float norm = norm_of(want);
    for (uint64_t k = 0; k < 64; ++k) {
      EXPECT_NEAR(only_random[l][k], 2.0f * want[k] / norm, 1e-6) << "node " << l << " " << k;
    }
  }

  // Node 0's only neighbour is 1, so its first propagated vector is 1's normalised vector
  // (seed 9, 32 elements).
  const auto one_step = *fast_rp(p, {{0.0f, 1.0f}, 32, 9, 0.0f}, kNoLimits);
  const std::vector<float> node1 = golden_fast_rp_vector("00-0-+0-0000000-00000-0-00000-00");
  for (uint64_t k = 0; k < 32; ++k) EXPECT_NEAR(one_step[0][k], node1[k] / norm_of(node1), 1e-6);

  // Default weights (0, 1, 1, 1), 256 elements, seed 42: three propagations over the lists
  // 0: [1], 1: [0, 2], 2: [1, 2, 2]; the isolated node 3 is all zeros.
  const auto embedded = *fast_rp(p, {}, kNoLimits);
  ASSERT_EQ(embedded.size(), 4u);
  EXPECT_EQ(embedded[3], std::vector<float>(256, 0.0f));
  struct Golden {
    uint64_t node;
    float norm;
    float at6, at8, at9, at11;
  };
  for (const Golden& g : {Golden{0, 2.251285f, -0.06845f, 0.205194f, 0.136744f, 0.21582f},
                          Golden{1, 2.558691f, 0.118505f, 0.11324f, 0.231745f, 0.36775f},
                          Golden{2, 2.968739f, 0.151091f, 0.1451f, 0.296191f, 0.345975f}}) {
    const std::vector<float>& v = embedded[g.node];
    EXPECT_NEAR(norm_of(v), g.norm, 1e-5) << "node " << g.node;
    EXPECT_NEAR(v[6], g.at6, 1e-5) << "node " << g.node;
    EXPECT_NEAR(v[8], g.at8, 1e-5) << "node " << g.node;
    EXPECT_NEAR(v[9], g.at9, 1e-5) << "node " << g.node;
    EXPECT_NEAR(v[11], g.at11, 1e-5) << "node " << g.node;
  }
  EXPECT_EQ(*fast_rp(p, {}, kNoLimits), embedded);
  EXPECT_NE(*fast_rp(p, {{0.0f, 1.0f, 1.0f, 1.0f}, 256, 43, 0.0f}, kNoLimits), embedded);

  EXPECT_TRUE(fast_rp(GraphProjection{}, {}, kNoLimits)->empty());
}

TEST(FastRp, WorkingBytesOverflowIsNone) {
  EXPECT_EQ(fast_rp_working_bytes(1000, 256), 1000u * (256u * 12u + 64u));
  EXPECT_EQ(fast_rp_working_bytes(uint64_t{1} << 40, uint64_t{1} << 30), std::nullopt);
  EXPECT_EQ(fast_rp_working_bytes(2, UINT64_MAX / 4), std::nullopt);
}

// Every run stops with no result once interrupted, on its cadence: betweenness and Louvain
// within 4096 entries (betweenness also after every source), shortest paths within 4096
// entries, FastRP before each propagation.
TEST(PathsAndCommunities, InterruptedRunsReturnNothing) {
  std::mt19937_64 rng(3);
  const GraphProjection p = graph_of(3000, random_links(rng, 3000, 30000));
  const InterruptCheck always = [] { return true; };
  EXPECT_FALSE(betweenness(p, always));
  EXPECT_FALSE(shortest_path(p, node_of(0), false, always));
  EXPECT_FALSE(shortest_path(p, node_of(0), true, always));
  EXPECT_FALSE(louvain(p, {}, always));
  EXPECT_FALSE(fast_rp(p, {}, always));
  // Without propagation FastRP never asks.
  EXPECT_TRUE(fast_rp(p, {{1.0f}, 8, 1, 0.0f}, always));

  // Betweenness over edgeless nodes asks once per source.
  uint64_t asked = 0;
  const InterruptCheck count = [&asked] { return ++asked > 5; };
  EXPECT_FALSE(betweenness(graph_of(100, {}), count));
  EXPECT_EQ(asked, 6u);
}

}  // namespace
}  // namespace zelkra::graph
