// The read executors side by side on a power-law graph (by default 100k Person nodes with an
// "age" property, 1M edges of type LINKS in one forward and one inverse edge table, in-memory
// store, adjacency on):
//
//   2-hop paths     MATCH (a)-[:LINKS]->(b)-[:LINKS]->(c) RETURN count(c), per start node of a
//                   random sample
//   triangles       MATCH (a:Person)-[:LINKS]->(b:Person)-[:LINKS]->(c:Person)-[:LINKS]->(a)
//                   RETURN count(*) over the whole graph (every variable labelled, so that the
//                   optimiser can make it a multiway join)
//
// each run by the row executor (factorisation off), the factorised executor (on) and, for the
// triangles, the factorised executor over the plan the optimiser makes with the multiway join
// switched on (ZELKRA_FACTORIZE and ZELKRA_WCOJ). One snapshot serves the whole run. Prints
// figures; asserts nothing.
//
//   factorized_bench [nodes] [edges] [sample]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "person_graph.h"
#include "zelkra/query/exec/read/factorized_executor.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/optimize/stats/planner_stats.h"

using namespace zelkra;
using namespace zelkra::bench;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;
using LP = query::plan::LogicalPlan;
using query::plan::box;
using query::plan::PlanBox;

namespace {

PlanBox two_hop_count() {
  PlanBox start = box(LP::NodeById{box(LP::Empty{}), std::nullopt, "a", expression("$a")});
  auto hop = [](PlanBox input, const char* source, const char* target) {
    return box(LP::Expand{std::move(input), source, std::vector<std::string>{"LINKS"},
                          query::parser::Direction::Right, std::nullopt, target});
  };
  query::plan::AggregateCall::Count count{expression("c"), false};
  return box(LP::Aggregate{hop(hop(std::move(start), "a", "b"), "b", "c"),
                           {},
                           {{"n", query::plan::AggregateCall{count}}}});
}

LP plan_of(const char* text, const query::optimize::PlannerStats& stats, bool multiway) {
  if (multiway) {
    ::setenv("ZELKRA_FACTORIZE", "1", 1);
    ::setenv("ZELKRA_WCOJ", "1", 1);
  }
  LP plan = query::optimize::optimize_plan(
      query::lower::lower_query(query::parser::parse_statement(text), true), stats);
  ::unsetenv("ZELKRA_FACTORIZE");
  ::unsetenv("ZELKRA_WCOJ");
  return plan;
}

// Whether the optimiser's plan holds a MultiwayJoin: without one the multiway row would time
// the expand chain again.
bool has_multiway_join(const LP& plan) {
  if (plan.as<LP::MultiwayJoin>() != nullptr) return true;
  for (const LP* child : plan.children()) {
    if (child != nullptr && has_multiway_join(*child)) return true;
  }
  return false;
}

enum class Road { Rows, Factorised };

std::vector<query::exec::Row> run(Road road, const LP& plan, const query::exec::ReadContext& c) {
  return road == Road::Rows ? query::exec::execute_read_plan(plan, c)
                            : query::exec::execute_factorized_rows(plan, c);
}

int64_t count_of(const std::vector<query::exec::Row>& rows) {
  if (rows.size() != 1) return -1;
  for (const auto& [name, value] : rows[0]) {
    if (const int64_t* n = value.get_if<int64_t>()) return *n;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [nodes, edge_count, sample_size] =
      graph_bench_args(argc, argv, {100000, 1000000, 300});

  PersonGraph graph;
  write_person_graph(graph, nodes, edge_count, true);
  const std::unique_ptr<storage::Snapshot> snapshot = open_client_snapshot(graph);
  const query::exec::SnapshotGraphReads reads(*snapshot);
  const query::optimize::PlannerStats stats =
      query::optimize::build_planner_stats(graph.manifest->manifest);

  const std::vector<uint32_t> sample = sample_start_nodes(nodes, sample_size);

  std::printf("%-34s %12s %14s\n", "query", "seconds", "count");
  const PlanBox two_hop = two_hop_count();
  const query::exec::PlanVariables two_hop_variables =
      query::exec::analyze_plan_variables(*two_hop);
  for (const auto& [road, name] : {std::pair{Road::Rows, "2-hop paths, off"},
                                   std::pair{Road::Factorised, "2-hop paths, factorised"}}) {
    int64_t total = 0;
    const auto began = Clock::now();
    for (const uint32_t s : sample) {
      const query::exec::Params params{
          {"a", query::exec::RuntimeValue::string(node_of(s).to_string())}};
      total += count_of(run(road, *two_hop, {reads, params, two_hop_variables}));
    }
    std::printf("%-34s %12.3f %14ld  (%zu starts)\n", name, seconds_since(began),
                static_cast<long>(total), sample.size());
    std::fflush(stdout);
  }

  const char* const triangles =
      "MATCH (a:Person)-[:LINKS]->(b:Person)-[:LINKS]->(c:Person)-[:LINKS]->(a) "
      "RETURN count(*) AS n";
  const LP chain = plan_of(triangles, stats, false);
  const LP multiway = plan_of(triangles, stats, true);
  if (!has_multiway_join(multiway)) std::printf("(the multiway plan holds no MultiwayJoin)\n");
  const query::exec::Params none;
  const struct {
    const char* name;
    Road road;
    const LP* plan;
  } runs[] = {
      {"triangles, off", Road::Rows, &chain},
      {"triangles, factorised", Road::Factorised, &chain},
      {"triangles, factorised + multiway", Road::Factorised, &multiway},
  };
  for (const auto& r : runs) {
    const query::exec::PlanVariables variables = query::exec::analyze_plan_variables(*r.plan);
    const auto began = Clock::now();
    const int64_t n = count_of(run(r.road, *r.plan, {reads, none, variables}));
    std::printf("%-34s %12.3f %14ld\n", r.name, seconds_since(began), static_cast<long>(n));
    std::fflush(stdout);
  }
  return 0;
}
