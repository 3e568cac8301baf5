#include "zelkra/query/optimize/rewrite/multiway_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/query/plan/plan_tree_text.h"

namespace zelkra::query::optimize {
namespace {

using LP = plan::LogicalPlan;
using parser::Direction;

LP one_hop(LP input, std::string source, std::string target, std::vector<std::string> labels,
           std::string type, Direction direction = Direction::Right) {
  LP::Expand e;
  e.input = plan::PlanBox(std::move(input));
  e.source = std::move(source);
  e.target = std::move(target);
  e.target_labels = std::move(labels);
  e.edge_types = std::vector<std::string>{std::move(type)};
  e.direction = direction;
  return LP{std::move(e)};
}

LP labelled_scan(std::string variable, std::string label) {
  return LP{LP::NodeScan{std::move(label), std::move(variable), {}, std::nullopt}};
}

std::string multiway_tree(const LP& p) {
  std::string out;
  plan::explain::render_plain(p, 0, out);
  return out;
}

// The head, then by degree (highest first) and name, with no repair.
std::vector<size_t> degree_order(const LP::MultiwayJoin& join) {
  std::vector<size_t> degree(join.vars.size(), 0);
  for (const plan::MultiwayEdge& e : join.edges) {
    ++degree[e.from_idx];
    ++degree[e.to_idx];
  }
  std::vector<size_t> rest;
  for (size_t i = 1; i < join.vars.size(); ++i) rest.push_back(i);
  std::stable_sort(rest.begin(), rest.end(), [&](size_t a, size_t b) {
    if (degree[a] != degree[b]) return degree[a] > degree[b];
    return join.vars[a].name < join.vars[b].name;
  });
  rest.insert(rest.begin(), 0);
  return rest;
}

// Random chains over a labelled scan: every emitted join binds every variable once, in an order
// in which each one after the head has an edge to an earlier one, lists one edge per hop, and is
// left alone by a second application.
TEST(MultiwayJoin, EveryEmittedOrderingIsConnected) {
  std::mt19937 rng(48);
  size_t emitted = 0;
  size_t repaired = 0;  // joins whose plain degree order would have been unconnected
  for (int round = 0; round < 3000; ++round) {
    const int variables = 2 + static_cast<int>(rng() % 6);
    const int hops = 1 + static_cast<int>(rng() % 9);
    std::vector<std::string> names;
    for (int i = 0; i < variables; ++i)
      names.push_back(std::string(1, static_cast<char>('a' + rng() % 8)) + std::to_string(i % 3));
    LP plan = labelled_scan(names[0], "L0");
    std::vector<std::string> bound{names[0]};
    for (int h = 0; h < hops; ++h) {
      const std::string source = bound[rng() % bound.size()];
      const std::string target = names[rng() % names.size()];
      std::vector<std::string> labels;
      if (rng() % 4 != 0) labels.push_back("L" + std::to_string(rng() % 2));
      plan = one_hop(std::move(plan), source, target, labels, rng() % 2 ? "R" : "S",
                     rng() % 2 ? Direction::Right : Direction::Left);
      bound.push_back(target);
    }
    const LP out = multiway_join(plan.clone());
    // The join replaces the top of the chain, or a shorter chain below a hop that fails.
    const LP* node = &out;
    while (node->as<LP::Expand>() != nullptr) node = node->as<LP::Expand>()->input.get();
    const auto* join = node->as<LP::MultiwayJoin>();
    if (join == nullptr) {
      EXPECT_TRUE(out == plan) << multiway_tree(plan);
      continue;
    }
    ++emitted;
    SCOPED_TRACE(multiway_tree(plan));
    EXPECT_TRUE(ordering_connected(*join)) << multiway_tree(out);
    EXPECT_EQ(join->ordering.front(), 0u);
    EXPECT_TRUE(join->factorize_required);
    std::set<std::string> distinct;
    for (const plan::MultiwayVar& v : join->vars) {
      distinct.insert(v.name);
      EXPECT_TRUE(v.label.has_value()) << v.name;
    }
    EXPECT_EQ(distinct.size(), join->vars.size());
    EXPECT_TRUE(multiway_join(out.clone()) == out);
    LP::MultiwayJoin unrepaired = *join;
    unrepaired.ordering = degree_order(*join);
    if (!ordering_connected(unrepaired)) ++repaired;
  }
  EXPECT_GT(repaired, 0u);
  EXPECT_GT(emitted, 100u);
}

TEST(MultiwayJoin, OrderingByDegreeThenNameAfterTheHead) {
  // head z (degree 2), then b (3), then a before ab (both 2).
  LP plan = labelled_scan("z", "L");
  plan = one_hop(std::move(plan), "z", "b", {"L"}, "R");
  plan = one_hop(std::move(plan), "b", "ab", {"L"}, "R");
  plan = one_hop(std::move(plan), "ab", "a", {"L"}, "R");
  plan = one_hop(std::move(plan), "a", "b", {}, "R");
  plan = one_hop(std::move(plan), "a", "z", {}, "R");
  const LP out = multiway_join(std::move(plan));
  ASSERT_NE(out.as<LP::MultiwayJoin>(), nullptr) << multiway_tree(out);
  const LP::MultiwayJoin& join = *out.as<LP::MultiwayJoin>();
  std::vector<std::string> order;
  for (size_t i : join.ordering) order.push_back(join.vars[i].name);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "a", "b", "ab"}));
}

TEST(MultiwayJoin, ConnectedOrderingCheck) {
  LP::MultiwayJoin join;
  join.vars = {{"h", "A", {}}, {"a", "A", {}}, {"b", "A", {}}};
  join.edges = {{{"R"}, 0, 1, Direction::Right}, {{"R"}, 1, 2, Direction::Right}};
  join.ordering = {0, 1, 2};
  EXPECT_TRUE(ordering_connected(join));
  join.ordering = {0, 2, 1};
  EXPECT_FALSE(ordering_connected(join));
  join.ordering = {0, 1};
  EXPECT_FALSE(ordering_connected(join));
}

// Patterns in the per-row side of a SemiApply are never rewritten; on both sides of a
// CrossProduct they are.
TEST(MultiwayJoin, SubplansOfCorrelatedOperatorsAreLeftAlone) {
  const auto cycle = [](LP start) {
    LP p = one_hop(std::move(start), "a", "b", {"B"}, "R");
    return one_hop(std::move(p), "b", "a", {}, "S");
  };
  LP semi{LP::SemiApply{plan::PlanBox(labelled_scan("x", "X")),
                        plan::PlanBox(cycle(labelled_scan("a", "A"))), false}};
  EXPECT_TRUE(multiway_join(semi.clone()) == semi);
  LP cross{LP::CrossProduct{plan::PlanBox(cycle(labelled_scan("a", "A"))),
                            plan::PlanBox(cycle(labelled_scan("a", "A")))}};
  const LP out = multiway_join(std::move(cross));
  EXPECT_NE(out.as<LP::CrossProduct>()->left->as<LP::MultiwayJoin>(), nullptr);
  EXPECT_NE(out.as<LP::CrossProduct>()->right->as<LP::MultiwayJoin>(), nullptr);
}

}  // namespace
}  // namespace zelkra::query::optimize
