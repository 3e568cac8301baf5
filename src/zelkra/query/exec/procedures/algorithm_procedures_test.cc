/*
 * Checks how the algorithm procedures build a graph projection and hold it to a memory budget. A
 * small path graph is written as memtable entries and copied into a snapshot whose store handle is
 * null, so every read is answered from memory. One test calls build_projection directly and counts
 * nodes and entries; the other goes through call_algorithm_procedure to see the budget both refuse
 * and admit the same graph.
 */
#include "zelkra/query/exec/procedures/algorithm_procedures.h"

#include <gtest/gtest.h>

#include "zelkra/core/json/write_records.h"
#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::query::exec::procedures {
namespace {

using core::NodeId;
using storage::test_node_id;

// A path 1 -> 2 -> ... -> n of memtable edges between live nodes labelled P.
struct AlgoPath {
  catalog::LabelDict dict = catalog::LabelDict::from_names({"P"});
  storage::MemtableMap map;

  // The number stored with each entry is i for a node and n + i for the edge that ends at it: with
  // n = 3 the nodes carry 1 to 3 and the edges 5 and 6, so none repeats.
  explicit AlgoPath(uint64_t n) {
    for (uint64_t i = 1; i <= n; ++i) {
      core::NodeWriteRecord record{{}, 0, {*dict.id_of("P")}};
      map.insert(storage::MemKey::node(test_node_id(i)),
                 storage::MemtableEntry{
                     storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), i});
      if (i > 1) {
        map.insert(storage::MemKey::edge("R", test_node_id(i - 1), test_node_id(i)),
                   storage::MemtableEntry{
                       storage::SharedBytes::copy_of(core::EdgeWriteRecord::to_json({})), n + i});
      }
    }
  }

  // The dictionary and the map are copied, so the snapshot does not depend on this object
  // afterwards.
  std::unique_ptr<storage::Snapshot> snapshot() const {
    catalog::Manifest manifest;
    manifest.version = 3;
    manifest.label_dict = dict;
    return std::make_unique<storage::Snapshot>(
        storage::LoadedManifest::make(catalog::ManifestPointer{3, 1, "p"}, std::move(manifest),
                                      std::nullopt, std::nullopt),
        std::make_shared<const storage::MemtableMap>(map),
        storage::StoreHandle{nullptr, storage::NamespacePaths{"r", "ns"}});
  }
};

Arguments algo_arguments(const std::string& map) {
  Arguments arguments;
  arguments.push_back(optimize::testing::parse_expr(map));
  return arguments;
}

TEST(AlgorithmProcedures, ProjectionFollowsDirectionAndLabels) {
  const AlgoPath path(3);
  const auto snapshot = path.snapshot();
  const struct {
    std::string options;
    uint64_t entries;
  } cases[] = {{"{}", 2},
               {"{direction: 'undirected'}", 4},
               {"{edge_types: ['R', 'R']}", 4},
               {"{labels: ['P']}", 2}};
  // Two edges give 2 entries; undirected lists each both ways and the repeated type is read twice,
  // so both of those give 4.
  for (const auto& c : cases) {
    const graph::GraphProjection projection =
        build_projection(parse_projection_options(algo_arguments(c.options), {}), *snapshot,
                         kProjectionMemoryBudget);
    EXPECT_EQ(projection.node_count(), 3u) << c.options;
    EXPECT_EQ(projection.entry_count(), c.entries) << c.options;
  }
  const graph::GraphProjection reversed =
      build_projection(parse_projection_options(algo_arguments("{direction: 'reverse'}"), {}),
                       *snapshot, kProjectionMemoryBudget);
  // The argument is a dense index, not an id: index 1 is node 2, whose only neighbour against the
  // edges is node 1. Along the edges it would be node 3.
  ASSERT_EQ(reversed.neighbours(1).size(), 1u);
  EXPECT_EQ(reversed.nodes()[reversed.neighbours(1)[0].node], test_node_id(1));
}

// A projection over its budget fails with a clear message before the algorithm runs; a budget
// that holds it lets the call through.
TEST(AlgorithmProcedures, MemoryBudgetRefusesLargeProjections) {
  const AlgoPath path(200);
  const auto snapshot = path.snapshot();
  EXPECT_THROW_MESSAGE(
      call_algorithm_procedure("degree", {}, *snapshot, {}, 4096), plan::ExecError,
      "runtime: algo projection needs about 1 MiB, more than its budget of 0 MiB; narrow it "
      "with `labels` or `edge_types`");
  // The same 200 nodes and 199 edges fit into 1 MiB.
  const ProcedureColumns table = call_algorithm_procedure("degree", {}, *snapshot, {}, 1 << 20);
  EXPECT_EQ(table.row_count(), 200u);
}

}  // namespace
}  // namespace zelkra::query::exec::procedures
