/*
 * Checks the rows that execute_expand returns, first on small hand-made graphs and then on seeded
 * random ones against independent breadth-first searches. Most tests follow one path: a graph is
 * built in memory from numbered nodes, source_rows binds its start nodes to `a`, the operator
 * runs, and short_rows turns the result into texts that are compared in exact order. The random
 * tests compare sets of reached nodes, or path counts and lengths, with oracles that read plain
 * adjacency maps instead of the operator's reads. A subclass that counts node lookups shows how
 * many targets are read, both under a row limit and in expand_target_view.
 */
#include "zelkra/query/exec/expand/expand_operator.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_graph_reads.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::query::exec {
namespace {

using testing::InMemoryGraphReads;
using Expand = plan::LogicalPlan::Expand;
using Dir = parser::Direction;
using RV = RuntimeValue;

// A node id whose last two bytes hold `n`.
core::NodeId expand_node_id(uint32_t n) {
  core::NodeId id;
  // Only 16 bits of `n` are kept, so numbers stay distinct up to 65535. Node 3001 is stored as 11
  // and 185, since 11 * 256 + 185 = 3001.
  id.bytes[14] = static_cast<uint8_t>(n >> 8);
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

// The inverse of expand_node_id, used to print nodes by their number; it reads the last two bytes
// and ignores the rest.
uint32_t expand_node_number(const core::NodeId& id) { return id.bytes[14] * 256u + id.bytes[15]; }

// Nodes 1..n (label L unless listed in `unlabelled`) and the given edges of type T.
InMemoryGraphReads expand_graph(uint32_t nodes,
                                const std::vector<std::pair<uint32_t, uint32_t>>& edges,
                                const std::set<uint32_t>& unlabelled = {}) {
  InMemoryGraphReads g;
  for (uint32_t i = 1; i <= nodes; ++i) {
    NodeValue node;
    node.id = expand_node_id(i);
    if (unlabelled.count(i) == 0) node.labels = {"L"};
    g.nodes.push_back(std::move(node));
  }
  // Edges are stored in the order given, and the expected rows of the tests list a node's matches
  // in that same order.
  for (const auto& [s, d] : edges) {
    RelValue r;
    r.edge_type = "T";
    r.src = expand_node_id(s);
    r.dst = expand_node_id(d);
    g.edges.push_back(std::move(r));
  }
  return g;
}

// A short text of a value: nodes by number, relationships as src>dst, lists and paths.
std::string short_text(const RV& v) {
  if (const NodeValue* n = v.as_node()) return std::to_string(expand_node_number(n->id));
  if (const RelValue* r = v.as_rel()) {
    return std::to_string(expand_node_number(r->src)) + ">" +
           std::to_string(expand_node_number(r->dst));
  }
  // A path is printed through its element list by the same loop as a plain list; only the opening
  // `p[` tells them apart. A walk from 1 to 2 gives `p[1 1>2 2]`.
  const RV::List* items = v.get_if<RV::List>();
  if (const auto* p = v.get_if<RV::Path>()) items = &p->elements;
  if (items != nullptr) {
    std::string out = v.get_if<RV::Path>() ? "p[" : "[";
    for (size_t i = 0; i < items->size(); ++i) out += (i ? " " : "") + short_text((*items)[i]);
    return out + "]";
  }
  // A value of another kind prints as `?`, so it shows up as a mismatch instead of passing for
  // Null.
  return v.is_null() ? "null" : "?";
}

// Names come out in the row's own iteration order, and the expected texts depend on it: `b` stands
// before `p` and `r`.
std::vector<std::string> short_rows(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string text;
    for (const auto& [name, value] : row) {
      if (name == "a") continue;
      text += (text.empty() ? "" : " ") + name + "=" + short_text(value);
    }
    out.push_back(text);
  }
  return out;
}

// Gives one row per listed source, repeats included. The lookup result is dereferenced unchecked,
// so each source must be a node of the graph.
std::vector<Row> source_rows(const InMemoryGraphReads& g, std::vector<uint32_t> sources) {
  std::vector<Row> rows;
  for (uint32_t s : sources)
    rows.push_back(Row{{"a", RV::node(*g.lookup_node(std::nullopt, expand_node_id(s)))}});
  return rows;
}

// With `rel` empty no relationship is bound and the result texts hold only the target and, if set,
// the path. Labels, OPTIONAL, bound targets and shortest paths are left for the caller to set on
// the returned plan.
Expand expand_of(Dir d, std::optional<plan::VarLength> range,
                 std::optional<std::string> rel = "r") {
  Expand e;
  e.source = "a";
  e.target = "b";
  e.direction = d;
  e.rel_variable = std::move(rel);
  e.var_length = range;
  return e;
}

plan::VarLength hops(uint32_t min, uint32_t max) {
  plan::VarLength v;
  v.min = min;
  v.max = max;
  return v;
}

// The operator takes its hop bounds from the options, not from the plan's var_length, so the range
// is copied over here. Without that copy `r` would be bound as a bare relationship instead of a
// list. The empty environment leaves the view budget at its default.
std::vector<std::string> run_expand(const InMemoryGraphReads& g, const Expand& e,
                                    std::vector<uint32_t> sources, ExpandOptions options = {}) {
  if (e.var_length) options.range = HopRange{e.var_length->min, e.var_length->max};
  return short_rows(
      execute_expand(source_rows(g, std::move(sources)), e, options, g, core::env_from_map({})));
}

TEST(ExpandOperator, PatternsOverSmallGraphs) {
  const InMemoryGraphReads triangle = expand_graph(3, {{1, 2}, {2, 3}, {3, 1}});
  const InMemoryGraphReads diamond = expand_graph(4, {{1, 2}, {1, 3}, {2, 4}, {3, 4}});
  // 1 -> 2 -> 3 where 2 lacks the label L.
  const InMemoryGraphReads gap = expand_graph(3, {{1, 2}, {2, 3}}, {2});
  // The self-loop is both an outgoing and an incoming edge of node 1, so an undirected read could
  // easily report it twice.
  const InMemoryGraphReads loop = expand_graph(2, {{1, 1}, {1, 2}});
  struct Case {
    const char* name;
    // Held by reference, so the graphs above must outlive the table of cases.
    const InMemoryGraphReads& graph;
    Expand expand;
    std::vector<std::string> expected;
    std::vector<std::string> labels = {};
  };
  // In the *1..10 case the walk returns to node 1 at depth 3; the only edge onward is 1>2, already
  // in the walk, so it ends long before 10 hops. In the last two cases node 2 lacks the label: one
  // hop gives nothing, while the range emits no row for 2 but still walks on to 3.
  const Case cases[] = {
      {"one hop binds the relationship itself",
       triangle,
       expand_of(Dir::Right, std::nullopt),
       {"b=2 r=1>2"}},
      {"*1..1 binds a one-element list",
       triangle,
       expand_of(Dir::Right, hops(1, 1)),
       {"b=2 r=[1>2]"}},
      {"no relationship twice: the triangle closes at depth 3",
       triangle,
       expand_of(Dir::Right, hops(1, 10)),
       {"b=2 r=[1>2]", "b=3 r=[1>2 2>3]", "b=1 r=[1>2 2>3 3>1]"}},
      {"*0..0 is the source", triangle, expand_of(Dir::Right, hops(0, 0)), {"b=1 r=[]"}},
      {"*2..2", triangle, expand_of(Dir::Right, hops(2, 2)), {"b=3 r=[1>2 2>3]"}},
      {"left keeps the stored ends", triangle, expand_of(Dir::Left, std::nullopt), {"b=3 r=3>1"}},
      {"undirected",
       triangle,
       expand_of(Dir::Undirected, std::nullopt),
       {"b=2 r=1>2", "b=3 r=3>1"}},
      {"distinct paths to one node both count",
       diamond,
       expand_of(Dir::Right, hops(2, 2)),
       {"b=4 r=[1>2 2>4]", "b=4 r=[1>3 3>4]"}},
      {"a self-loop once undirected",
       loop,
       expand_of(Dir::Undirected, std::nullopt),
       {"b=1 r=1>1", "b=2 r=1>2"}},
      {"one hop skips a target without the label",
       gap,
       expand_of(Dir::Right, std::nullopt),
       {},
       {"L"}},
      {"a range walks through a target without the label",
       gap,
       expand_of(Dir::Right, hops(1, 2)),
       {"b=3 r=[1>2 2>3]"},
       {"L"}},
  };
  for (const Case& c : cases) {
    Expand e = c.expand;
    // Replaced for each case; an empty list asks for no label.
    e.target_labels = c.labels;
    EXPECT_EQ(run_expand(c.graph, e, {1}), c.expected) << c.name;
  }
}

TEST(ExpandOperator, UnboundedRangesStopAfter64Hops) {
  std::vector<std::pair<uint32_t, uint32_t>> chain;
  // The chain has 79 edges, more than the 64-hop cap, so an uncapped walk from node 1 would give
  // 79 rows, one per depth.
  for (uint32_t i = 1; i < 80; ++i) chain.push_back({i, i + 1});
  const InMemoryGraphReads g = expand_graph(80, chain);
  EXPECT_EQ(
      run_expand(g, expand_of(Dir::Right, hops(1, plan::VarLength::kUnbounded), std::nullopt), {1})
          .size(),
      64u);
  EXPECT_EQ(run_expand(g, expand_of(Dir::Right, hops(1, 3), std::nullopt), {1}).size(), 3u);
}

TEST(ExpandOperator, OptionalBoundTargetsAndPaths) {
  const InMemoryGraphReads g = expand_graph(3, {{1, 2}, {2, 3}});
  Expand optional = expand_of(Dir::Right, std::nullopt);
  optional.optional = true;
  // Node 3 has no outgoing edge, so no match is collected and the input row comes back once with
  // the new names set to Null.
  EXPECT_EQ(run_expand(g, optional, {3}), std::vector<std::string>{"b=null r=null"});

  Expand path = expand_of(Dir::Right, hops(0, 2), std::nullopt);
  // Each hop appends a relationship and a node to the path, so zero, one and two hops give one,
  // three and five elements.
  path.path_variable = "p";
  EXPECT_EQ(run_expand(g, path, {1}),
            (std::vector<std::string>{"b=1 p=p[1]", "b=2 p=p[1 1>2 2]", "b=3 p=p[1 1>2 2 2>3 3]"}));

  // A bound target: Null matches nothing; a missing binding is an error naming it.
  Expand bound = expand_of(Dir::Right, std::nullopt);
  bound.target_bound = true;
  std::vector<Row> rows = source_rows(g, {1, 1});
  // Both rows start at node 1. The first keeps the edge that reaches 2; the second gives no row at
  // all, because this expand is not optional.
  rows[0]["b"] = RV::node(*g.lookup_node(std::nullopt, expand_node_id(2)));
  rows[1]["b"] = RV::null();
  EXPECT_EQ(short_rows(execute_expand(rows, bound, {}, g, core::env_from_map({}))),
            std::vector<std::string>{"b=2 r=1>2"});
  EXPECT_THROW_MESSAGE(execute_expand(source_rows(g, {1}), bound, {}, g, core::env_from_map({})),
                       plan::ExecError,
                       "runtime: Expand back-reference target `b` is not a Node (got None)");
}

TEST(ExpandOperator, DistinctTargetsAppearOncePerInputRow) {
  const InMemoryGraphReads g = expand_graph(4, {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 1}});
  ExpandOptions options;
  // From 1 the levels are {2, 3}, {4} and {1}: node 4 is kept once though two edges reach it, and
  // the source may appear because it is not marked as visited beforehand. From 2 they are {4}, {1}
  // and {2, 3}; the visited set is cleared between input rows, so the same targets appear again.
  options.distinct_targets = true;
  EXPECT_EQ(run_expand(g, expand_of(Dir::Right, hops(1, 3), std::nullopt), {1, 2}, options),
            (std::vector<std::string>{"b=2", "b=3", "b=4", "b=1", "b=4", "b=1", "b=2", "b=3"}));
}

// Counts the ids read, single or batched (the batch asks lookup_node once per id).
class CountingGraphReads : public InMemoryGraphReads {
 public:
  // Mutable because lookup_node is const. The count runs on until a test resets it.
  mutable uint64_t ids_read = 0;
  std::optional<NodeValue> lookup_node(const std::optional<std::string>& label,
                                       core::NodeId id) const override {
    ++ids_read;
    return InMemoryGraphReads::lookup_node(label, id);
  }
};

TEST(ExpandOperator, ARowLimitReadsTargetsInGrowingWindows) {
  // Node 1 has 3,000 edges; targets 2..3001 carry L only at 100 and 1500.
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  std::set<uint32_t> unlabelled;
  for (uint32_t i = 2; i <= 3001; ++i) {
    edges.push_back({1, i});
    if (i != 100 && i != 1500) unlabelled.insert(i);
  }
  CountingGraphReads g;
  // Assigns only the base part, so the graph is replaced while the object keeps its counting
  // override.
  static_cast<InMemoryGraphReads&>(g) = expand_graph(3001, edges, unlabelled);
  Expand e = expand_of(Dir::Right, std::nullopt, std::nullopt);
  e.target_labels = {"L"};
  const std::vector<Row> sources = source_rows(g, {1});
  struct Case {
    uint64_t limit;
    uint64_t ids_read;  // windows of max(4 x limit, 512), then twice as large
    size_t rows;
  };
  // Limit 1 reads targets 2..513, finds 100 and stops. Limit 2 needs a second window of 1024,
  // targets 514..1537, which holds 1500. Limit 400 starts with 1600 edges and finds both, but 2
  // rows are below the limit, so the next window of 3200 is cut to the 1400 edges left, 3000 ids
  // in all.
  for (const Case& c : {Case{1, 512, 1}, Case{2, 512 + 1024, 2}, Case{400, 3000, 2}}) {
    // Building the source rows above already went through the counting lookup, so the count starts
    // afresh for each case.
    g.ids_read = 0;
    ExpandOptions options;
    options.row_limit = c.limit;
    EXPECT_EQ(execute_expand(sources, e, options, g, core::env_from_map({})).size(), c.rows)
        << c.limit;
    EXPECT_EQ(g.ids_read, c.ids_read) << c.limit;
  }
}

TEST(ExpandTargetView, BudgetSettingAndTheSkippedRead) {
  // A number may carry a leading plus. Spaces, a minus, a sign alone or a value past the 64-bit
  // range fall back to the default; the two long numbers are UINT64_MAX + 1 and UINT64_MAX.
  const std::pair<const char*, uint64_t> budgets[] = {{"+5", 5},
                                                      {"7", 7},
                                                      {" 5", 250000},
                                                      {"5 ", 250000},
                                                      {"-5", 250000},
                                                      {"", 250000},
                                                      {"+", 250000},
                                                      {"18446744073709551616", 250000},
                                                      {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, value] : budgets) {
    EXPECT_EQ(target_view_budget(core::env_from_map({{"ZELKRA_EXPAND_TARGET_VIEW_BUDGET", text}})),
              value)
        << text;
  }
  EXPECT_EQ(target_view_budget(core::env_from_map({})), kDefaultTargetViewBudget);

  CountingGraphReads g;
  static_cast<InMemoryGraphReads&>(g) = expand_graph(3, {});
  // Id 9 is not in the three-node graph. The three ids lie just above a budget of 2 and exactly at
  // a budget of 3, which shows that the budget itself is still allowed.
  const std::vector<core::NodeId> ids{expand_node_id(1), expand_node_id(2), expand_node_id(9)};
  const auto env2 = core::env_from_map({{"ZELKRA_EXPAND_TARGET_VIEW_BUDGET", "2"}});
  const auto env3 = core::env_from_map({{"ZELKRA_EXPAND_TARGET_VIEW_BUDGET", "3"}});
  // Above the budget nothing is read.
  EXPECT_EQ(expand_target_view(g, {}, ids, false, true, env2).form, TargetView::Form::Unavailable);
  EXPECT_EQ(g.ids_read, 0u);
  const TargetView hydrated = expand_target_view(g, {}, ids, false, true, env3);
  EXPECT_EQ(hydrated.form, TargetView::Form::Hydrated);
  EXPECT_EQ(hydrated.nodes.size(), 2u);  // the missing candidate has no entry
  // The same three ids are screened under a budget of 2, which was too small for reading the nodes
  // in full.
  const TargetView screened = expand_target_view(g, {"L"}, ids, true, true, env2);
  EXPECT_EQ(screened.form, TargetView::Form::Screened);
  EXPECT_TRUE(screened.passes.at(ids[0]));
  // Screening records a missing node as failing, whereas the hydrated view above leaves it out.
  EXPECT_FALSE(screened.passes.at(ids[2]));
  EXPECT_EQ(expand_target_view(g, {}, {}, true, true, env2).form, TargetView::Form::Screened);
}

TEST(ExpandOperator, ShortestPathGroupsAndBounds) {
  // 1 -> 2 -> 3 -> 1, 2 -> 1, 1 -> 3
  const InMemoryGraphReads g = expand_graph(3, {{1, 2}, {2, 3}, {3, 1}, {2, 1}, {1, 3}});
  const auto node = [&](uint32_t n) {
    return RV::node(*g.lookup_node(std::nullopt, expand_node_id(n)));
  };
  struct Case {
    const char* name;
    plan::ShortestPathKind kind;
    HopRange range;
    std::vector<std::pair<uint32_t, std::optional<uint32_t>>> rows;  // source, target (none: Null)
    std::vector<std::string> expected;
  };
  using K = plan::ShortestPathKind;
  // In the AllShortest case over 2..3 the direct edge 1>3 is shorter than the minimum, so the
  // two-hop path is the answer. With a maximum of 1 nothing links 3 to 2, as 3>1 1>2 takes two
  // hops. Starting from 1 hop, the source as its own target gives no path, although 1>2 2>1 leads
  // back to it.
  const Case cases[] = {
      {"zero length to the source itself", K::Shortest, {0, 5}, {{1, 1}}, {"b=1 r=[]"}},
      {"from 1 the source counts as reached", K::Shortest, {1, 5}, {{1, 1}}, {"b=1 r=null"}},
      {"a Null target gives the OPTIONAL row",
       K::Shortest,
       {1, 5},
       {{1, std::nullopt}},
       {"b=null r=null"}},
      {"one path of the shortest length", K::Shortest, {1, 5}, {{1, 3}}, {"b=3 r=[1>3]"}},
      {"every shortest path", K::AllShortest, {2, 3}, {{1, 3}}, {"b=3 r=[1>2 2>3]"}},
      {"a group shares one search; a later row of the same source is its own group",
       K::AllShortest,
       {1, 5},
       {{2, 3}, {2, 1}, {1, 2}, {2, 3}},
       {"b=3 r=[2>3]", "b=1 r=[2>1]", "b=2 r=[1>2]", "b=3 r=[2>3]"}},
      {"beyond the maximum nothing", K::Shortest, {1, 1}, {{3, 2}}, {"b=2 r=null"}},
  };
  for (const Case& c : cases) {
    Expand e = expand_of(Dir::Right, hops(c.range.min, c.range.max));
    e.shortest_path = c.kind;
    // A bound target without a row limit sends these cases to the grouped search instead of the
    // level-by-level walk.
    e.target_bound = true;
    // OPTIONAL keeps a row for each input without a path, so a missing match shows as `r=null`
    // instead of vanishing from the result.
    e.optional = true;
    std::vector<Row> rows;
    for (const auto& [s, t] : c.rows)
      rows.push_back(Row{{"a", node(s)}, {"b", t ? node(*t) : RV::null()}});
    ExpandOptions options;
    options.range = c.range;
    EXPECT_EQ(short_rows(execute_expand(rows, e, options, g, core::env_from_map({}))), c.expected)
        << c.name;
  }
}

// ---- differential: the operator against breadth-first oracles on random graphs ----

struct RandomDigraph {
  // The two maps hold the same edges as `reads`, by source and by target, so that the oracles do
  // not depend on the reads under test.
  InMemoryGraphReads reads;
  std::map<uint32_t, std::vector<uint32_t>> out;
  std::map<uint32_t, std::vector<uint32_t>> in;
};

RandomDigraph random_digraph(uint32_t seed, uint32_t nodes, uint32_t edges) {
  // The standard fixes the sequence of mt19937 for a seed, and a plain modulo keeps it the same
  // across standard libraries, so a failing seed can be run again.
  std::mt19937 rng(seed);
  std::set<std::pair<uint32_t, uint32_t>> seen;
  std::vector<std::pair<uint32_t, uint32_t>> list;
  for (uint32_t i = 0; i < edges; ++i) {
    const uint32_t s = 1 + rng() % nodes;
    const uint32_t d = 1 + rng() % nodes;
    // Repeated pairs are dropped, so a graph may have fewer edges than asked for. The operator
    // tells relationships apart by type and ends, so two equal edges would count as one within a
    // walk. Self-loops may occur.
    if (seen.insert({s, d}).second) list.push_back({s, d});
  }
  RandomDigraph g{expand_graph(nodes, list), {}, {}};
  for (const auto& [s, d] : list) {
    g.out[s].push_back(d);
    g.in[d].push_back(s);
  }
  return g;
}

// Hop distances from `source` (undirected when `both`), at most `max` hops.
std::map<uint32_t, uint32_t> bfs_distances(const RandomDigraph& g, uint32_t source, bool both,
                                           uint32_t max) {
  std::map<uint32_t, uint32_t> dist{{source, 0}};
  std::deque<uint32_t> queue{source};
  while (!queue.empty()) {
    const uint32_t u = queue.front();
    queue.pop_front();
    // Nodes at the maximum distance stay in the result but are not expanded.
    if (dist[u] == max) continue;
    std::vector<uint32_t> next;
    if (g.out.count(u)) next = g.out.at(u);
    if (both && g.in.count(u)) next.insert(next.end(), g.in.at(u).begin(), g.in.at(u).end());
    for (uint32_t v : next) {
      // `dist` is also the visited set: emplace fails for a node already reached, so the first and
      // smallest distance stays and duplicates in `next` do no harm.
      if (dist.emplace(v, dist[u] + 1).second) queue.push_back(v);
    }
  }
  return dist;
}

TEST(ExpandOperator, DistinctTargetsEqualBreadthFirstReach) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    const RandomDigraph g = random_digraph(seed, 40, 90);
    for (const bool both : {false, true}) {
      ExpandOptions options;
      options.distinct_targets = true;
      const Expand e = expand_of(both ? Dir::Undirected : Dir::Right, hops(1, 3), std::nullopt);
      // The seed doubles as the source node, which works because seeds 1 to 20 lie within the 40
      // nodes.
      std::vector<std::string> got = run_expand(g.reads, e, {seed}, options);
      std::set<std::string> expected;
      for (const auto& [node, d] : bfs_distances(g, seed, both, 3)) {
        if (d >= 1) expected.insert("b=" + std::to_string(node));
      }
      // The source itself is reached again through a cycle; the oracle counts it at depth 0.
      std::set<std::string> got_set(got.begin(), got.end());
      got_set.erase("b=" + std::to_string(seed));
      expected.erase("b=" + std::to_string(seed));
      // With a single input row, the list and its set have equal sizes only if no target came
      // twice.
      EXPECT_EQ(got.size(), std::set<std::string>(got.begin(), got.end()).size()) << seed;
      EXPECT_EQ(got_set, expected) << "seed " << seed << " both " << both;
    }
  }
}

// The number of shortest paths from `source` to every node (directed), by levels.
std::map<uint32_t, uint64_t> shortest_path_counts(const RandomDigraph& g, uint32_t source) {
  const std::map<uint32_t, uint32_t> dist = bfs_distances(g, source, false, 64);
  std::map<uint32_t, uint64_t> count{{source, 1}};
  std::vector<std::pair<uint32_t, uint32_t>> by_depth;
  for (const auto& [n, d] : dist) by_depth.push_back({d, n});
  // Sorting by depth makes a node's count final before it is passed on, as its shortest paths come
  // only from the level above.
  std::sort(by_depth.begin(), by_depth.end());
  for (const auto& [d, u] : by_depth) {
    if (!g.out.count(u)) continue;
    for (uint32_t v : g.out.at(u)) {
      // Only edges that go exactly one level deeper lie on shortest paths. In a diamond 1>2, 1>3,
      // 2>4, 3>4, nodes 2 and 3 count 1 each and node 4 gets 2. The lookup needs each successor to
      // have been reached, which holds while the graph is less than 64 hops deep, as with 30
      // nodes.
      if (dist.at(v) == d + 1) count[v] += count[u];
    }
  }
  return count;
}

TEST(ExpandOperator, ShortestPathsEqualBreadthFirstSearch) {
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    const RandomDigraph g = random_digraph(seed, 30, 70);
    std::mt19937 rng(seed * 7);
    std::vector<Row> rows;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (int i = 0; i < 12; ++i) {
      const uint32_t s = 1 + rng() % 30;
      const uint32_t t = 1 + rng() % 30;
      // Equal ends are skipped: the oracle would count one path of length zero, while a range from
      // 1 hop gives no path to the source itself.
      if (s == t) continue;
      // `pairs` and `rows` grow together, so the results can be matched to their pairs by
      // position.
      pairs.push_back({s, t});
      rows.push_back(Row{{"a", RV::node(*g.reads.lookup_node(std::nullopt, expand_node_id(s)))},
                         {"b", RV::node(*g.reads.lookup_node(std::nullopt, expand_node_id(t)))}});
    }
    for (const auto kind :
         {plan::ShortestPathKind::Shortest, plan::ShortestPathKind::AllShortest}) {
      Expand e = expand_of(Dir::Right, hops(1, plan::VarLength::kUnbounded));
      e.target_bound = true;
      e.shortest_path = kind;
      e.optional = true;
      ExpandOptions options;
      options.range = HopRange{1, plan::VarLength::kUnbounded};
      const std::vector<Row> got =
          execute_expand(rows, e, options, g.reads, core::env_from_map({}));
      // `at` walks once through the results, relying on their following the input order, with all
      // paths of one row side by side.
      size_t at = 0;
      for (const auto& [s, t] : pairs) {
        const std::map<uint32_t, uint32_t> dist = bfs_distances(g, s, false, 64);
        const auto found = dist.find(t);
        // An unreachable target has no path, Shortest gives exactly one, and AllShortest as many
        // as the oracle counts.
        const uint64_t paths = found == dist.end() ? 0
                               : kind == plan::ShortestPathKind::Shortest
                                   ? 1
                                   : shortest_path_counts(g, s).at(t);
        // An unreachable pair still takes up one row, the OPTIONAL one with a Null relationship,
        // hence at least one step.
        for (uint64_t i = 0; i < std::max<uint64_t>(paths, 1); ++i, ++at) {
          // A fatal check, because the next line indexes `got` with it.
          ASSERT_LT(at, got.size()) << seed;
          const RV& r = got[at].at("r");
          if (paths == 0) {
            EXPECT_TRUE(r.is_null()) << seed << " " << s << "->" << t;
            continue;
          }
          const auto& rels = *r.get_if<RV::List>();
          ASSERT_EQ(rels.size(), found->second) << seed << " " << s << "->" << t;
          core::NodeId at_node = expand_node_id(s);  // the path is connected from s to t
          for (const RV& rel : rels) {
            EXPECT_EQ(rel.as_rel()->src, at_node);
            at_node = rel.as_rel()->dst;
          }
          EXPECT_EQ(at_node, expand_node_id(t));
        }
      }
      // Rows left over here would mean that the operator returned more paths than the oracle
      // counted.
      EXPECT_EQ(at, got.size()) << seed;
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
