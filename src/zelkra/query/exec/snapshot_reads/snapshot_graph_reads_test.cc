// Plans over a committed namespace read through the snapshot give the rows of the same plans
// over the same graph held in memory: random graphs written through a writer session, hand-built
// plans covering scans with pushed predicates, both directions of expansion, lookups by id and
// by property, edge counts and aggregation.
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zelkra/query/exec/read/factorized_executor.h"
#include "zelkra/query/exec/read/leapfrog.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/testing/test_graph_reads.h"
#include "zelkra/query/testing/test_rows.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"

namespace zelkra::query::exec {
namespace {

using plan::box;
using plan::PlanBox;
using testing::InMemoryGraphReads;
using testing::parse_expression;
using LP = plan::LogicalPlan;
using RV = RuntimeValue;

const char* const kSnapshotLabels[] = {"A", "B"};
const char* const kSnapshotTypes[] = {"K", "L"};

// The same random graph in memory and committed through a session.
InMemoryGraphReads write_graph(uint32_t seed, storage::WriterSession& session) {
  std::mt19937 rng(seed);
  InMemoryGraphReads g;
  const uint8_t nodes = static_cast<uint8_t>(6 + rng() % 6);
  for (uint8_t i = 1; i <= nodes; ++i) {
    const int64_t age = static_cast<int64_t>(rng() % 4);
    const std::string label = kSnapshotLabels[rng() % 2];
    const std::string text = "s" + std::to_string(age);
    g.add_node(i, {label},
               {{"age", RV::integer(age)}, {"n", RV::integer(i)}, {"s", RV::string(text)}});
    core::NodeWriteRecord record;
    record.properties["age"] = core::Value::i64(age);
    record.properties["s"] = core::Value::str(text);
    record.properties["n"] = core::Value::i64(i);
    const std::vector<std::string> labels{label};
    session.upsert_node_with_labels(labels, g.nodes.back().id, record);
  }
  std::set<std::tuple<std::string, uint8_t, uint8_t>> seen;
  for (int e = 0; e < nodes * 2; ++e) {
    const std::string type = kSnapshotTypes[rng() % 2];
    const auto src = static_cast<uint8_t>(1 + rng() % nodes);
    const auto dst = static_cast<uint8_t>(1 + rng() % nodes);
    if (!seen.insert({type, src, dst}).second) continue;
    g.add_edge(type, src, dst);
    session.upsert_edge(type, g.edges.back().src, g.edges.back().dst, core::EdgeWriteRecord{});
  }
  session.commit_batch();
  return g;
}

std::vector<std::string> bag(std::vector<Row> rows) {
  std::vector<std::string> texts = testing::row_texts(rows);
  std::sort(texts.begin(), texts.end());
  return texts;
}

PlanBox scan(std::string label, std::string variable) {
  return box(LP::NodeScan{std::move(label), std::move(variable), {}, std::nullopt});
}

PlanBox expand(PlanBox input, parser::Direction d, std::optional<std::string> type) {
  std::optional<std::vector<std::string>> types;
  if (type) types = std::vector<std::string>{*type};
  return box(LP::Expand{std::move(input), "a", std::move(types), d, "r", "b"});
}

PlanBox project(PlanBox input, std::vector<std::pair<const char*, const char*>> items) {
  std::vector<plan::ProjectItem> out;
  for (const auto& [expr, alias] : items) out.push_back({parse_expression(expr), alias});
  return box(LP::Project{std::move(input), std::move(out), false, true});
}

std::vector<PlanBox> plans() {
  std::vector<PlanBox> out;
  LP::NodeScan filtered{"A", "a", {}, std::nullopt};
  filtered.predicates.push_back(plan::PropertyPredicate::compare(
      plan::PropertyPredicate::Op::Ge, "age",
      catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t{2})));
  out.push_back(project(box(std::move(filtered)), {{"a.n", "n"}}));
  for (const auto d :
       {parser::Direction::Right, parser::Direction::Left, parser::Direction::Undirected}) {
    out.push_back(project(expand(scan("A", "a"), d, std::nullopt),
                          {{"a.n", "a"}, {"b.n", "b"}, {"type(r)", "t"}}));
  }
  out.push_back(
      project(expand(scan("B", "a"), parser::Direction::Right, "K"), {{"a.n", "a"}, {"b.n", "b"}}));
  out.push_back(box(LP::Aggregate{expand(scan("A", "a"), parser::Direction::Right, std::nullopt),
                                  {{parse_expression("b.age"), "age"}},
                                  {{"c", plan::AggregateCall{plan::AggregateCall::Count{}}}}}));
  out.push_back(project(box(LP::NodeById{box(LP::NodeScan{std::nullopt, "x", {}, std::nullopt}),
                                         "B", "a", parse_expression("x")}),
                        {{"a.n", "n"}}));
  out.push_back(project(
      box(LP::NodeByPropertyValue{box(LP::Empty{}), "B", "a", "age", parse_expression("1"), true}),
      {{"a.n", "n"}}));
  out.push_back(box(LP::EdgeTypeCount{{"K", "L"}, "n"}));
  // A Float seek meets the stored Integers it equals, unique or not, labelled or not; Null
  // meets nothing.
  for (const auto& [label, value, all] : {std::tuple{"A", "2.0", true},
                                          {"", "2.0", true},
                                          {"B", "3.0", false},
                                          {"A", "null", true},
                                          {"", "null", false}}) {
    out.push_back(project(box(LP::NodeByPropertyValue{box(LP::Empty{}), label, "a", "age",
                                                      parse_expression(value), all}),
                          {{"a.n", "n"}}));
  }
  // String values go to storage in one batch, repeats answered each time; others per row.
  for (const char* label : {"A", ""}) {
    out.push_back(project(
        box(LP::NodeByPropertyValue{testing::unwind_plan("['s1', 's2', 's1', 2, null]", "v"), label,
                                    "a", "s", parse_expression("v"), true}),
        {{"a.n", "n"}, {"v", "v"}}));
  }
  // A LIMIT without ORDER BY: the bounded scan gives the first rows in id order.
  out.push_back(project(
      box(LP::TopN{scan("A", "a"), {}, plan::CountValue::literal(1), plan::CountValue::literal(2)}),
      {{"a.n", "n"}}));
  return out;
}

TEST(SnapshotGraphReads, PlansReadTheSameRowsAsInMemory) {
  std::vector<size_t> rows(plans().size(), 0);  // no plan compares only empty results
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    auto memory = std::make_shared<storage::InMemoryObjectStore>();
    std::unique_ptr<storage::WriterSession> session =
        storage::WriterSession::open(storage::MakeHandle(memory));
    const InMemoryGraphReads expected_reads = write_graph(seed, *session);
    const std::unique_ptr<storage::Snapshot> snapshot = session->snapshot();
    const SnapshotGraphReads reads(*snapshot);
    const Params params;
    const std::vector<PlanBox> all = plans();
    for (size_t i = 0; i < all.size(); ++i) {
      const LP& p = *all[i];
      const PlanVariables variables = analyze_plan_variables(p);
      const std::vector<std::string> expected =
          bag(execute_read_plan(p, ReadContext{expected_reads, params, variables}));
      rows[i] += expected.size();
      EXPECT_EQ(bag(execute_read_plan(p, ReadContext{reads, params, variables})), expected)
          << "seed " << seed << " plan " << i;
      EXPECT_EQ(bag(execute_factorized_rows(p, ReadContext{reads, params, variables})), expected)
          << "factorised, seed " << seed << " plan " << i;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == 12 || i == 13) {
      EXPECT_EQ(rows[i], 0u) << "plan " << i;  // the Null seeks
    } else {
      EXPECT_GT(rows[i], 0u) << "plan " << i;
    }
  }
}

// The multiway join's triangles through the snapshot's partner lists and edge point lookups
// equal those over the same graph in memory, with part of the edges in flushed tables and part
// still in the memtable.
TEST(SnapshotGraphReads, MultiwayJoinReadsTablesAndMemtable) {
  const std::vector<plan::MultiwayVar> vars{
      {"a", "A", {}}, {"b", std::nullopt, {}}, {"c", std::nullopt, {}}};
  std::vector<plan::MultiwayEdge> edges;
  for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 1}, {1, 2}, {0, 2}}) {
    edges.push_back({{"K", "L"}, from, to, parser::Direction::Right});
  }
  size_t rows = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    auto memory = std::make_shared<storage::InMemoryObjectStore>();
    std::unique_ptr<storage::WriterSession> session =
        storage::WriterSession::open(storage::MakeHandle(memory));
    InMemoryGraphReads expected_reads = write_graph(seed, *session);
    session->flush(session->manifest().manifest.schema);
    std::mt19937 rng(seed);
    const auto n = static_cast<uint8_t>(expected_reads.nodes.size());
    for (int e = 0; e < 8; ++e) {
      const auto src = static_cast<uint8_t>(1 + rng() % n);
      const auto dst = static_cast<uint8_t>(1 + rng() % n);
      expected_reads.add_edge("L", src, dst);
      session->upsert_edge("L", expected_reads.edges.back().src, expected_reads.edges.back().dst,
                           core::EdgeWriteRecord{});
    }
    session->commit_batch();
    const std::unique_ptr<storage::Snapshot> snapshot = session->snapshot();
    const SnapshotGraphReads reads(*snapshot);
    const std::vector<size_t> ordering{0, 1, 2};
    const auto run = [&](const GraphReads& g) {
      std::vector<std::string> texts = testing::row_texts(
          factor::materialize_rows(walker::execute_multiway_join_factor(vars, ordering, edges, g)));
      std::sort(texts.begin(), texts.end());
      return texts;
    };
    const std::vector<std::string> expected = run(expected_reads);
    rows += expected.size();
    EXPECT_EQ(run(reads), expected) << "seed " << seed;

    // The factorised executor's MultiwayJoin gives as many rows as brute force counts triangles
    // a->b, b->c, a->c, once per combination of edge types (an edge written twice is one edge).
    std::set<std::tuple<std::string, core::NodeId, core::NodeId>> stored;
    for (const RelValue& r : expected_reads.edges) stored.insert({r.edge_type, r.src, r.dst});
    const auto count_edges = [&](const core::NodeId& from, const core::NodeId& to) {
      return stored.count({"K", from, to}) + stored.count({"L", from, to});
    };
    size_t triangles = 0;
    for (const NodeValue& a : expected_reads.nodes) {
      if (a.labels.count("A") == 0) continue;
      for (const NodeValue& b : expected_reads.nodes) {
        for (const NodeValue& c : expected_reads.nodes) {
          triangles += count_edges(a.id, b.id) * count_edges(b.id, c.id) * count_edges(a.id, c.id);
        }
      }
    }
    LP::MultiwayJoin join{vars, edges, ordering, true};
    const PlanBox plan = box(std::move(join));
    const PlanVariables variables = analyze_plan_variables(*plan);
    const Params params;
    EXPECT_EQ(execute_factorized_rows(*plan, ReadContext{reads, params, variables}).size(),
              triangles)
        << "seed " << seed;
  }
  EXPECT_GT(rows, 0u);
}

// The partner lists a reader keeps equal the snapshot's own answers, for every node, edge type
// (one that has no edges included) and direction asked in random order, each several times,
// with tables and memtable edges (tombstones included) to merge, under budgets that keep
// everything, force the cache to empty itself, and keep nothing.
TEST(SnapshotGraphReads, KeptPartnerListsEqualTheSnapshotsAnswers) {
  auto memory = std::make_shared<storage::InMemoryObjectStore>();
  std::unique_ptr<storage::WriterSession> session =
      storage::WriterSession::open(storage::MakeHandle(memory));
  InMemoryGraphReads graph = write_graph(5, *session);
  session->flush(session->manifest().manifest.schema);
  std::mt19937 rng(5);
  const auto n = static_cast<uint8_t>(graph.nodes.size());
  for (int e = 0; e < 10; ++e) {
    session->upsert_edge("L", graph.nodes[rng() % n].id, graph.nodes[rng() % n].id,
                         core::EdgeWriteRecord{});
  }
  for (size_t e = 0; e < graph.edges.size(); e += 3) {
    session->tombstone_edge(graph.edges[e].edge_type, graph.edges[e].src, graph.edges[e].dst);
  }
  session->commit_batch();
  const std::unique_ptr<storage::Snapshot> snapshot = session->snapshot();

  std::vector<std::tuple<core::NodeId, std::string, bool>> asks;
  for (const NodeValue& node : graph.nodes) {
    for (const char* type : {"K", "L", "NONE"}) {
      for (const bool incoming : {false, true}) {
        for (int repeat = 0; repeat < 3; ++repeat) asks.emplace_back(node.id, type, incoming);
      }
    }
  }
  std::shuffle(asks.begin(), asks.end(), rng);
  size_t partners = 0;
  for (const size_t budget : {PartnerListCache::kDefaultBudgetBytes,
                              3 * PartnerListCache::kEntryOverheadBytes, size_t{0}}) {
    const SnapshotGraphReads reads(*snapshot, budget);
    for (const auto& [node, type, incoming] : asks) {
      const std::vector<core::NodeId> expected = snapshot->adjacency().sorted_partners(
          type, node,
          incoming ? storage::EdgeDirection::Incoming : storage::EdgeDirection::Outgoing, false);
      partners += expected.size();
      EXPECT_EQ(*reads.sorted_partners(node, type, incoming), expected)
          << "budget " << budget << " type " << type << " incoming " << incoming;
    }
  }
  EXPECT_GT(partners, 0u);
}

// The count answer reads the snapshot's node counts (cache, table statistics, reconciling scan)
// and gives what counting the scanned rows gives, over tables alone and with memtable writes
// (upserts and tombstones) above them.
TEST(SnapshotGraphReads, NodeCountsEqualTheScannedRows) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    auto memory = std::make_shared<storage::InMemoryObjectStore>();
    std::unique_ptr<storage::WriterSession> session =
        storage::WriterSession::open(storage::MakeHandle(memory));
    InMemoryGraphReads graph = write_graph(seed, *session);
    session->flush(session->manifest().manifest.schema);
    for (int step = 0; step < 2; ++step) {
      if (step == 1) {
        core::NodeWriteRecord record;
        const std::vector<std::string> labels{"A", "B"};
        session->upsert_node_with_labels(labels, graph.nodes[0].id, record);
        session->tombstone_node(graph.nodes[1].id);
        session->commit_batch();
      }
      const std::unique_ptr<storage::Snapshot> snapshot = session->snapshot();
      const SnapshotGraphReads reads(*snapshot);
      const Params params;
      for (const std::optional<std::string>& label :
           {std::optional<std::string>("A"), std::optional<std::string>("B"),
            std::optional<std::string>(), std::optional<std::string>("Z")}) {
        const PlanBox scanned = box(LP::NodeScan{label, "a", {}, std::nullopt});
        const size_t rows =
            execute_read_plan(*scanned,
                              ReadContext{reads, params, analyze_plan_variables(*scanned)})
                .size();
        for (const bool star : {true, false}) {
          plan::AggregateCall::Count count;
          if (!star) count.argument = parse_expression("a");
          const PlanBox counted = box(
              LP::Aggregate{box(LP::NodeScan{label, "a", {}, std::nullopt}), {}, {{"c", {count}}}});
          const PlanVariables variables = analyze_plan_variables(*counted);
          // Twice: the second count of the generation may come from the cache the first filled.
          for (int twice = 0; twice < 2; ++twice) {
            EXPECT_EQ(testing::row_texts(
                          execute_read_plan(*counted, ReadContext{reads, params, variables})),
                      std::vector<std::string>{"c=" + std::to_string(rows)})
                << "seed " << seed << " step " << step << " label " << label.value_or("<all>");
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::query::exec
