// The executor over a flushed 10,000-node graph, read back through the snapshot's tables,
// against plain breadth-first searches of the edge list that was written: reachable targets
// of a DISTINCT variable-length pattern, shortest-path lengths between random pairs, and the
// bounded read of a labelled scan under LIMIT.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec {
namespace {

using plan::box;
using plan::PlanBox;
using testing::parse_expression;
using LP = plan::LogicalPlan;
using RV = RuntimeValue;

// With three times as many edges as nodes, a node has three outgoing edges on average, so three
// hops reach a few dozen nodes at most on average.
constexpr uint32_t kFlushedNodes = 10'000;
constexpr uint32_t kFlushedEdges = 30'000;

// Writes the number into the last four bytes, most significant first, where number_of reads it
// back: 1234 is 0x04D2, so byte 14 is 0x04 and byte 15 is 0xD2.
core::NodeId flushed_node_id(uint32_t n) {
  core::NodeId id;
  id.bytes[0] = 0x42;
  for (int i = 0; i < 4; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// Writes one random graph through a session and keeps the same edges in memory, so that query
// results can be checked against a search that does not touch storage.
struct FlushedGraph {
  std::shared_ptr<storage::InMemoryObjectStore> store =
      std::make_shared<storage::InMemoryObjectStore>();
  std::unique_ptr<storage::WriterSession> session;
  std::vector<std::vector<uint32_t>> out;  // the oracle's adjacency

  FlushedGraph() {
    session = storage::WriterSession::open(storage::MakeHandle(store));
    out.resize(kFlushedNodes);
    const std::vector<std::string> labels{"P"};
    for (uint32_t i = 0; i < kFlushedNodes; ++i) {
      core::NodeWriteRecord record;
      record.properties["k"] = core::Value::i64(i % 7);
      session->upsert_node_with_labels(labels, flushed_node_id(i), record);
    }
    std::mt19937 rng(52);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    // Counts distinct edges, not attempts. A repeated pair is skipped before it reaches either
    // side, so the list in memory and the stored graph hold the same edges.
    while (seen.size() < kFlushedEdges) {
      const uint32_t s = rng() % kFlushedNodes;
      const uint32_t d = rng() % kFlushedNodes;
      if (!seen.insert({s, d}).second) continue;
      out[s].push_back(d);
      session->upsert_edge("F", flushed_node_id(s), flushed_node_id(d), core::EdgeWriteRecord{});
    }
    session->commit_batch();
    // Flushing after the commit moves the graph into tables, which is what the tests mean to read.
    session->flush(session->manifest().manifest.schema);
  }

  // Breadth-first search along outgoing edges: 0 for the source, the number of hops for nodes
  // within max, and -1 for the rest.
  std::vector<int> distances(uint32_t source, uint32_t max) const {
    std::vector<int> dist(kFlushedNodes, -1);
    dist[source] = 0;
    std::deque<uint32_t> queue{source};
    while (!queue.empty()) {
      const uint32_t u = queue.front();
      queue.pop_front();
      // A node at the limit keeps its distance but is not expanded: with max 3, nodes three hops
      // away are recorded and their neighbours are not.
      if (static_cast<uint32_t>(dist[u]) == max) continue;
      for (uint32_t v : out[u]) {
        // The distance also marks a node as visited. Nodes leave the queue in order of depth, so
        // the first distance set is the shortest.
        if (dist[v] < 0) {
          dist[v] = dist[u] + 1;
          queue.push_back(v);
        }
      }
    }
    return dist;
  }
};

// Built on first use and then shared by the tests, as writing it is the costly part. It is not
// deleted, and the tests only take snapshots of it.
const FlushedGraph& flushed_graph() {
  static const FlushedGraph* graph = new FlushedGraph();
  return *graph;
}

uint32_t number_of(const RV& node) {
  uint32_t n = 0;
  for (int i = 12; i < 16; ++i) n = n << 8 | node.as_node()->id.bytes[i];
  return n;
}

// The identifier arrives as a text parameter. Nesting two of these binds both ends in a single
// row.
PlanBox node_by_id(PlanBox input, const char* variable, const char* parameter) {
  return box(LP::NodeById{std::move(input), "P", variable, parse_expression(parameter)});
}

std::vector<Row> run_plan(const PlanBox& plan, const GraphReads& reads, const Params& params) {
  const PlanVariables variables = analyze_plan_variables(*plan);
  return execute_read_plan(*plan, ReadContext{reads, params, variables});
}

TEST(FlushedGraphReads, DistinctVariableLengthTargetsEqualBreadthFirstSearch) {
  const FlushedGraph& g = flushed_graph();
  const std::unique_ptr<storage::Snapshot> snapshot = g.session->snapshot();
  // Fails early if the snapshot has no tables, since the reads would then not exercise them.
  ASSERT_FALSE(snapshot->state().manifest().ssts.empty());
  const SnapshotGraphReads reads(*snapshot);
  LP::Expand e{node_by_id(box(LP::Empty{}), "a", "$a"),
               "a",
               std::vector<std::string>{"F"},
               parser::Direction::Right,
               std::nullopt,
               "b"};
  plan::VarLength range;
  range.min = 1;
  range.max = 3;
  e.var_length = range;
  const PlanBox plan =
      box(LP::Project{box(std::move(e)), {{parse_expression("b"), "b"}}, true, true});
  size_t reached = 0;
  for (const uint32_t source : {7u, 1234u, 9876u}) {
    const Params params{{"a", RV::string(flushed_node_id(source).to_string())}};
    std::set<uint32_t> got;
    for (const Row& row : run_plan(plan, reads, params)) {
      // insert reports false for a target already seen, which a DISTINCT projection must not
      // return.
      EXPECT_TRUE(got.insert(number_of(row.at("b"))).second) << "a repeated target";
    }
    // The limit of 3 must match range.max above, or the two sides search to different depths.
    const std::vector<int> dist = g.distances(source, 3);
    std::set<uint32_t> expected;
    for (uint32_t v = 0; v < kFlushedNodes; ++v) {
      // Leaves out the source at 0 and unreached nodes at -1.
      if (dist[v] >= 1) expected.insert(v);
    }
    got.erase(source);  // reached again through a cycle; the oracle has it at depth 0
    reached += expected.size();
    EXPECT_EQ(got, expected) << source;
  }
  EXPECT_GT(reached, 30u);
}

TEST(FlushedGraphReads, ShortestPathLengthsEqualBreadthFirstSearch) {
  const FlushedGraph& g = flushed_graph();
  const std::unique_ptr<storage::Snapshot> snapshot = g.session->snapshot();
  const SnapshotGraphReads reads(*snapshot);
  // The inner lookup binds a and the outer one b, so both ends are known before the expansion
  // starts.
  LP::Expand e{node_by_id(node_by_id(box(LP::Empty{}), "a", "$a"), "b", "$b"),
               "a",
               std::vector<std::string>{"F"},
               parser::Direction::Right,
               "r",
               "b"};
  e.var_length = plan::VarLength{};
  e.shortest_path = plan::ShortestPathKind::Shortest;
  e.target_bound = true;
  // With optional set, a pair without a path still gives a row, with r null and so size(r) null.
  // That is why exactly one row is expected below.
  e.optional = true;
  const PlanBox plan =
      box(LP::Project{box(std::move(e)), {{parse_expression("size(r)"), "n"}}, false, true});
  std::mt19937 rng(7);
  int reached = 0;
  for (int i = 0; i < 12; ++i) {
    const uint32_t s = rng() % kFlushedNodes;
    const uint32_t t = rng() % kFlushedNodes;
    if (s == t) continue;
    const Params params{{"a", RV::string(flushed_node_id(s).to_string())},
                        {"b", RV::string(flushed_node_id(t).to_string())}};
    const std::vector<Row> rows = run_plan(plan, reads, params);
    ASSERT_EQ(rows.size(), 1u);
    const int expected = g.distances(s, 64)[t];
    const RV& n = rows[0].at("n");
    // A negative distance means the search did not find t within 64 hops, so the query must report
    // null.
    if (expected < 0) {
      EXPECT_TRUE(n.is_null()) << s << "->" << t;
    } else {
      ++reached;
      EXPECT_EQ(*n.get_if<int64_t>(), expected) << s << "->" << t;
    }
  }
  // Makes sure that real path lengths were compared, not only missing paths.
  EXPECT_GT(reached, 3);
}

TEST(FlushedGraphReads, ALimitedLabelScanReadsABoundedNumberOfRows) {
  const FlushedGraph& g = flushed_graph();
  const std::unique_ptr<storage::Snapshot> snapshot = g.session->snapshot();
  const Params params;
  // No sort keys, nothing skipped and ten rows kept: a plain LIMIT 10 over the label scan.
  const PlanBox limited = box(LP::TopN{box(LP::NodeScan{"P", "n", {}, std::nullopt}),
                                       {},
                                       plan::CountValue::literal(0),
                                       plan::CountValue::literal(10)});
  // Each plan has its own reader, so that the record counts of the two can be told apart.
  const SnapshotGraphReads bounded(*snapshot);
  const std::vector<Row> rows = run_plan(limited, bounded, params);
  // The general road: the whole label, cut afterwards.
  const SnapshotGraphReads general(*snapshot);
  std::vector<Row> all = run_plan(box(LP::NodeScan{"P", "n", {}, std::nullopt}), general, params);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(general.node_records_read(), kFlushedNodes);
  // The limit must reach the scan itself: reading the whole label and cutting it afterwards would
  // count 10,000 records here as well.
  EXPECT_LE(bounded.node_records_read(), 10u);
  all.resize(10);
  // Compared without sorting: the limited scan must give the first ten rows of the full scan, in
  // the same order.
  EXPECT_EQ(testing::row_texts(rows), testing::row_texts(all));
}

}  // namespace
}  // namespace zelkra::query::exec
