/*
 * Checks the sorted-list algorithms and the multiway join built on them. The cursor has a table of
 * seeks, while intersection, union and triangle counts are compared with simple reference
 * computations on random data. The join tests run on a small in-memory graph and compare rendered
 * rows, where repeated rows stand for multiplicity. Random generators use fixed seeds, so a
 * failing round can be repeated.
 */
#include "zelkra/query/exec/read/leapfrog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using plan::ExecError;
using testing::InMemoryGraphReads;
using Dir = parser::Direction;

// Only the last byte is set, so these ids sort in the order of their numbers.
core::NodeId id_of(uint8_t n) {
  core::NodeId id;
  id.bytes[15] = n;
  return id;
}

// Keeps the given order, so callers must pass ascending numbers where a sorted list is needed.
std::vector<core::NodeId> ids(const std::vector<uint8_t>& ns) {
  std::vector<core::NodeId> out;
  for (const uint8_t n : ns) out.push_back(id_of(n));
  return out;
}

TEST(LeapfrogCursor, SeekGallopsForwardOnly) {
  const std::vector<core::NodeId> keys = ids({1, 3, 5, 7, 9, 11});
  struct Case {
    size_t start;
    uint8_t target;
    size_t expected;
  };
  // Each case is start, target and expected position. The set covers a target between keys (8
  // lands on 9, at 4), beyond the last key (6, the end), equal to the current key, behind the
  // cursor (start 2, target 3 stays at 2), and a cursor already at the end.
  for (const Case& c : {Case{0, 8, 4}, Case{0, 12, 6}, Case{0, 1, 0}, Case{0, 0, 0}, Case{2, 3, 2},
                        Case{2, 6, 3}, Case{5, 11, 5}, Case{5, 200, 6}, Case{6, 1, 6}}) {
    LeapfrogCursor cursor(keys);
    while (cursor.position() < c.start) cursor.next();
    cursor.seek(id_of(c.target));
    EXPECT_EQ(cursor.position(), c.expected) << c.start << " -> " << int(c.target);
  }
  // Keys compare as 16-byte big-endian numbers: a high first byte sorts last.
  core::NodeId high = id_of(0);
  high.bytes[0] = 1;
  const std::vector<core::NodeId> mixed{id_of(200), high};
  LeapfrogCursor cursor(mixed);
  cursor.seek(id_of(201));
  // 200 is below 201, but the id with the high first byte is above it, so the seek stops at
  // position 1.
  EXPECT_EQ(cursor.position(), 1u);
}

// Intersections and unions against std::set_intersection / std::set_union on random lists.
TEST(Leapfrog, IntersectAndUnionEqualTheSetAlgorithms) {
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<core::NodeId>> lists(1 + rng() % 4);
    for (auto& list : lists) {
      // The set gives what the algorithms require of their input: ascending ids without repeats.
      std::set<uint8_t> members;
      // The size may be 0, so empty lists are covered too.
      const size_t size = rng() % 30;
      // A small range of 5 to 64 values makes the lists overlap often. The size can exceed it,
      // which is why the loop below also stops once the range is used up.
      const unsigned range = 5 + rng() % 60;
      while (members.size() < size && members.size() < range) members.insert(rng() % range);
      for (const uint8_t m : members) list.push_back(id_of(m));
    }
    std::vector<core::NodeId> common = lists[0];
    std::vector<core::NodeId> all = lists[0];
    // Folds the lists in pairwise; with a single list both expected results are that list itself.
    for (size_t i = 1; i < lists.size(); ++i) {
      std::vector<core::NodeId> next;
      std::set_intersection(common.begin(), common.end(), lists[i].begin(), lists[i].end(),
                            std::back_inserter(next));
      common = std::move(next);
      std::vector<core::NodeId> joined;
      std::set_union(all.begin(), all.end(), lists[i].begin(), lists[i].end(),
                     std::back_inserter(joined));
      all = std::move(joined);
    }
    EXPECT_EQ(leapfrog::intersect(lists), common) << "round " << round;
    EXPECT_EQ(leapfrog::merge_union(lists), all) << "round " << round;
  }
  // The random rounds have at least one list, so the case of none is checked here.
  EXPECT_TRUE(leapfrog::intersect(std::vector<std::vector<core::NodeId>>{}).empty());
}

// Passing `std::nullopt` makes a variable without a label; leaving the argument out gives `P`.
plan::MultiwayVar var(std::string name, std::optional<std::string> label = "P") {
  return plan::MultiwayVar{std::move(name), std::move(label), {}};
}

plan::MultiwayEdge edge(std::vector<std::string> types, size_t from, size_t to,
                        Dir direction = Dir::Right) {
  return plan::MultiwayEdge{std::move(types), from, to, direction};
}

// Materialises one text per row, so an entry whose leaf is repeated shows up as that many equal
// texts.
std::vector<std::string> join_rows(const InMemoryGraphReads& g,
                                   const std::vector<plan::MultiwayVar>& vars,
                                   const std::vector<size_t>& ordering,
                                   const std::vector<plan::MultiwayEdge>& edges) {
  return testing::row_texts(
      factor::materialize_rows(walker::execute_multiway_join_factor(vars, ordering, edges, g)));
}

TEST(MultiwayJoin, PlanShapeFailures) {
  InMemoryGraphReads g;
  // The nodes matter to the failure cases: an unconnected variable or an undirected edge is
  // noticed only after the outer scan has bound a node.
  g.add_node(1, {"P"});
  g.add_node(2, {"P"});
  g.add_edge("K", 1, 2);
  const std::vector<plan::MultiwayVar> abc{var("a"), var("b"), var("c")};
  struct Case {
    std::vector<plan::MultiwayVar> vars;
    std::vector<size_t> ordering;
    std::vector<plan::MultiwayEdge> edges;
    const char* message;
  };
  // The two undirected cases fail at different places. Between two variables the edge is rejected
  // while constraints are collected; the self-loop gives no constraint, so it gets as far as the
  // leaf and raises the other text.
  const Case cases[] = {
      {abc, {0, 1}, {}, "runtime: MultiwayJoin: ordering length 2 does not match vars length 3"},
      {{var("a", std::nullopt), var("b")},
       {0, 1},
       {edge({"K"}, 0, 1)},
       "runtime: MultiwayJoin v0: outer variable `a` requires a label"},
      {abc,
       {0, 2, 1},
       {edge({"K"}, 0, 1), edge({"K"}, 1, 2)},
       "runtime: MultiwayJoin: variable `c` at level 1 has no edge to a prior variable; planner "
       "emitted an unconnected ordering"},
      {{var("a"), var("b")},
       {0, 1},
       {edge({"K"}, 0, 1, Dir::Undirected)},
       "runtime: MultiwayJoin v0: undirected edges (`-[]-`) are not supported; cycle detection "
       "pass should canonicalise to Right or Left"},
      {{var("a")},
       {0},
       {edge({"K"}, 0, 0, Dir::Undirected)},
       "runtime: MultiwayJoin v0: undirected edges not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(walker::execute_multiway_join_factor(c.vars, c.ordering, c.edges, g),
                         ExecError, c.message);
  }
  // No variables: one row binding nothing, whatever the ordering says.
  EXPECT_EQ(join_rows(g, {}, {7}, {}), std::vector<std::string>{""});
}

TEST(MultiwayJoin, TriangleWithRepeatedTypesAndPredicates) {
  InMemoryGraphReads g;
  g.add_node(1, {"P"}, {{"x", RuntimeValue::integer(1)}});
  g.add_node(2, {"P"});
  g.add_node(3, {"P"});
  g.add_node(4, {"Q"});
  // Were node 4 allowed, (1, 2, 4), (1, 4, 3) and (2, 4, 3) would be triangles as well, so the
  // count of 1 below depends on the label check.
  for (const auto& [s, d] : {std::pair{1, 2}, {2, 3}, {1, 3}, {2, 4}, {4, 3}, {1, 4}}) {
    g.add_edge("K", static_cast<uint8_t>(s), static_cast<uint8_t>(d));
  }
  // A second relationship from 1 to 3, under another type, for the multiplicity check.
  g.add_edge("L", 1, 3);
  const std::vector<plan::MultiwayVar> vars{var("a"), var("b"), var("c")};
  const std::vector<size_t> ordering{0, 1, 2};
  // Node 4 is no P, so only (1, 2, 3) is a triangle.
  EXPECT_EQ(join_rows(g, vars, ordering, {edge({"K"}, 0, 1), edge({"K"}, 1, 2), edge({"K"}, 0, 2)})
                .size(),
            1u);
  // a->c under both listed types: two identical rows.
  const auto twice =
      join_rows(g, vars, ordering, {edge({"K"}, 0, 1), edge({"K"}, 1, 2), edge({"K", "L"}, 0, 2)});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);
  // An edge with no type never matches; a Left edge runs from to_idx to from_idx.
  EXPECT_TRUE(
      join_rows(g, vars, ordering, {edge({"K"}, 0, 1), edge({"K"}, 1, 2), edge({}, 0, 2)}).empty());
  EXPECT_EQ(join_rows(g, vars, ordering,
                      {edge({"K"}, 0, 1), edge({"K"}, 1, 2), edge({"K"}, 2, 0, Dir::Left)})
                .size(),
            1u);
  // A predicate on a property the node lacks sees no value.
  std::vector<plan::MultiwayVar> filtered = vars;
  // Node 1 is the only `a` that closes a triangle and its `x` is 1, so requiring null leaves no
  // rows.
  filtered[0].predicates.push_back(plan::PropertyPredicate::is_null("x", false));
  EXPECT_TRUE(
      join_rows(g, filtered, ordering, {edge({"K"}, 0, 1), edge({"K"}, 1, 2), edge({"K"}, 0, 2)})
          .empty());
  // Node 1 has no such property, so the null test holds and the triangle returns.
  filtered[0].predicates = {plan::PropertyPredicate::is_null("nope", false)};
  EXPECT_EQ(
      join_rows(g, filtered, ordering, {edge({"K"}, 0, 1), edge({"K"}, 1, 2), edge({"K"}, 0, 2)})
          .size(),
      1u);
}

// The directed triangle count equals brute force over random graphs, every variable order.
TEST(MultiwayJoin, TriangleCountEqualsBruteForce) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    InMemoryGraphReads g;
    const int n = 4 + static_cast<int>(rng() % 9);
    for (int i = 1; i <= n; ++i) g.add_node(static_cast<uint8_t>(i), {"P"});
    std::set<std::pair<int, int>> k;
    // Repeated draws collapse in the set, and a draw may be a self-loop. The loops below let a, b
    // and c coincide, as the join does: an edge from 1 to itself makes (1, 1, 1) a triangle.
    for (int e = 0; e < n * 3; ++e) k.insert({1 + rng() % n, 1 + rng() % n});
    for (const auto& [s, d] : k) g.add_edge("K", static_cast<uint8_t>(s), static_cast<uint8_t>(d));
    size_t expected = 0;
    for (int a = 1; a <= n; ++a) {
      for (int b = 1; b <= n; ++b) {
        for (int c = 1; c <= n; ++c) {
          expected += k.count({a, b}) && k.count({b, c}) && k.count({a, c});
        }
      }
    }
    const std::vector<plan::MultiwayEdge> edges{edge({"K"}, 0, 1), edge({"K"}, 1, 2),
                                                edge({"K"}, 0, 2)};
    // `next_permutation` reaches all six orders only when started from the ascending one. Every
    // pair of variables shares an edge, so no order is unconnected.
    std::vector<size_t> ordering{0, 1, 2};
    do {
      EXPECT_EQ(join_rows(g, {var("a"), var("b"), var("c")}, ordering, edges).size(), expected)
          << "round " << round;
    } while (std::next_permutation(ordering.begin(), ordering.end()));
  }
}

}  // namespace
}  // namespace zelkra::query::exec
