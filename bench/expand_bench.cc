// Path counts of the read executor's Expand on the power-law graph of the edge benchmarks
// (1M nodes in one node table with an "age" property, 10M edges in one forward and one inverse
// edge table of type LINKS, in-memory store, adjacency on), per start node of a random sample:
//
//   2-hop paths          MATCH (a)-[:LINKS]->(b)-[:LINKS]->(c) RETURN count(c)
//   2-hop, filtered      ... WHERE c.age < 10 RETURN count(c)   (targets read in batches)
//   distinct fof         MATCH (a)-[:LINKS*1..2]->(c) RETURN DISTINCT c   (the expand step)
//
// Each query is a hand-built plan run by execute_read_plan over SnapshotGraphReads, one snapshot
// for the whole run as one client would hold it. Prints figures; asserts nothing.
//
//   expand_bench [nodes] [edges] [sample]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "person_graph.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"

using namespace zelkra;
using namespace zelkra::bench;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;
using LP = query::plan::LogicalPlan;
using query::plan::box;
using query::plan::PlanBox;

namespace {

PlanBox start(const char* variable) {
  return box(LP::NodeById{box(LP::Empty{}), std::nullopt, variable, expression("$a")});
}

PlanBox hop(PlanBox input, const char* source, const char* target) {
  return box(LP::Expand{std::move(input), source, std::vector<std::string>{"LINKS"},
                        query::parser::Direction::Right, std::nullopt, target});
}

PlanBox count_of(PlanBox input, const char* variable) {
  query::plan::AggregateCall::Count count{expression(variable), false};
  return box(LP::Aggregate{std::move(input), {}, {{"n", query::plan::AggregateCall{count}}}});
}

}  // namespace

int main(int argc, char** argv) {
  const auto [nodes, edge_count, sample_size] =
      graph_bench_args(argc, argv, {1000000, 10000000, 300});

  PersonGraph graph;
  write_person_graph(graph, nodes, edge_count, false);
  const std::unique_ptr<storage::Snapshot> snapshot = open_client_snapshot(graph);
  const query::exec::SnapshotGraphReads reads(*snapshot);

  const std::vector<uint32_t> sample = sample_start_nodes(nodes, sample_size);

  LP::Expand ranged{
      start("a"),   "a", std::vector<std::string>{"LINKS"}, query::parser::Direction::Right,
      std::nullopt, "c"};
  query::plan::VarLength range;
  range.min = 1;
  range.max = 2;
  ranged.var_length = range;
  const std::pair<const char*, PlanBox> queries[] = {
      {"2-hop paths", count_of(hop(hop(start("a"), "a", "b"), "b", "c"), "c")},
      {"2-hop paths, c.age < 10",
       count_of(box(LP::Filter{hop(hop(start("a"), "a", "b"), "b", "c"), expression("c.age < 10")}),
                "c")},
      {"distinct fof (*1..2)",
       box(LP::Project{box(std::move(ranged)), {{expression("c"), "c"}}, true, true})},
  };
  std::printf("%-28s %12s %14s %14s\n", "query", "starts/s", "rows/start", "result/start");
  for (const auto& [name, plan] : queries) {
    const query::exec::PlanVariables variables = query::exec::analyze_plan_variables(*plan);
    for (int run = 0; run < 2; ++run) {
      uint64_t result = 0;
      uint64_t rows = 0;
      const auto began = Clock::now();
      for (const uint32_t s : sample) {
        const query::exec::Params params{
            {"a", query::exec::RuntimeValue::string(node_of(s).to_string())}};
        const std::vector<query::exec::Row> out =
            query::exec::execute_read_plan(*plan, {reads, params, variables});
        rows += out.size();
        if (out.size() == 1 && out[0].count("n") != 0) {
          result += static_cast<uint64_t>(*out[0].at("n").get_if<int64_t>());
        } else {
          result += out.size();
        }
      }
      const double seconds = seconds_since(began);
      std::printf("%-28s %12.0f %14.1f %14.1f  (run %d, %.2f s)\n", name, sample.size() / seconds,
                  static_cast<double>(rows) / sample.size(),
                  static_cast<double>(result) / sample.size(), run + 1, seconds);
      std::fflush(stdout);
    }
  }
  return 0;
}
