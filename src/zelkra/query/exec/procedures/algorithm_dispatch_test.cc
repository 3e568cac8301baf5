/*
 * Runs graph algorithms by name through call_algorithm_procedure, over small chain graphs held
 * only in memory, and checks the tables or the error that come back. chain_snapshot supplies the
 * graph and one_map turns option text into the call's single argument. One test sets fastRP
 * against a memory budget, the other compares betweenness across projection directions.
 */
#include <gtest/gtest.h>

#include "zelkra/core/json/write_records.h"
#include "zelkra/query/exec/procedures/algorithm_procedures.h"
#include "zelkra/query/testing/optimize_test_expressions.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::query::exec::procedures {
namespace {

using storage::test_node_id;

// A memtable-only snapshot: nodes 1..n labelled P and edges i -> i + 1 of type R.
std::unique_ptr<storage::Snapshot> chain_snapshot(uint64_t n) {
  catalog::LabelDict dict = catalog::LabelDict::from_names({"P"});
  storage::MemtableMap map;
  for (uint64_t i = 1; i <= n; ++i) {
    core::NodeWriteRecord record{{}, 0, {*dict.id_of("P")}};
    // Nodes are numbered 1 to n and edges n + 2 to 2n, so no two entries share a number: n = 3
    // gives 1, 2, 3 and 5, 6.
    map.insert(storage::MemKey::node(test_node_id(i)),
               storage::MemtableEntry{
                   storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), i});
    // Node 1 has no predecessor, so n nodes give n - 1 edges.
    if (i > 1) {
      map.insert(storage::MemKey::edge("R", test_node_id(i - 1), test_node_id(i)),
                 storage::MemtableEntry{
                     storage::SharedBytes::copy_of(core::EdgeWriteRecord::to_json({})), n + i});
    }
  }
  catalog::Manifest manifest;
  manifest.version = 3;
  // The node records hold label ids taken from this dictionary, so the manifest must carry the
  // same one.
  manifest.label_dict = dict;
  return std::make_unique<storage::Snapshot>(
      storage::LoadedManifest::make(catalog::ManifestPointer{3, 1, "p"}, std::move(manifest),
                                    std::nullopt, std::nullopt),
      std::make_shared<const storage::MemtableMap>(map),
      storage::StoreHandle{nullptr, storage::NamespacePaths{"r", "ns"}});
}

Arguments one_map(const std::string& map) {
  Arguments arguments;
  arguments.push_back(optimize::testing::parse_expr(map));
  return arguments;
}

// FastRP's vectors are weighed against the projection budget before any is allocated: a
// budget that holds the projection but not 1,000 nodes of 4,096 floats refuses the call.
TEST(AlgorithmDispatch, FastRpWorkingSetIsHeldToTheBudget) {
  const auto snapshot = chain_snapshot(1000);
  const uint64_t budget = uint64_t{16} << 20;
  // One 4,096-float vector per node is 16,384,000 bytes, just under the budget's 16,777,216, so
  // the refusal depends on the further vectors and the projection being counted too.
  EXPECT_THROW_MESSAGE(
      call_algorithm_procedure("fastRP", one_map("{dimension: 4096}"), *snapshot, {}, budget),
      plan::ExecError,
      "runtime: algo.fastRP needs more than its budget of 16 MiB for 1000 nodes of dimension "
      "4096; lower `dimension` or narrow the projection with `labels` or `edge_types`");
  // At dimension 512 one vector per node takes 2,048,000 bytes, and the same budget suffices.
  const ProcedureColumns table =
      call_algorithm_procedure("fast_rp", one_map("{dimension: 512}"), *snapshot, {}, budget);
  ASSERT_EQ(table.row_count(), 1000u);
  EXPECT_EQ(table.names, (std::vector<std::string>{"node_id", "embedding"}));
}

// The undirected projection lists every path from both ends; its scores are halved.
TEST(AlgorithmDispatch, UndirectedBetweennessIsHalved) {
  const auto snapshot = chain_snapshot(3);
  for (const auto& [options, middle] :
       {std::pair{"{}", 1.0}, std::pair{"{direction: 'undirected'}", 1.0},
        std::pair{"{direction: 'reverse'}", 1.0}}) {
    const ProcedureColumns table =
        call_algorithm_procedure("betweenness", one_map(options), *snapshot, {});
    ASSERT_EQ(table.row_count(), 3u) << options;
    // Scores sort descending, so the middle node leads: it alone lies between 1 and 3. Undirected
    // counts 1 to 3 and 3 to 1, and 2 * 0.5 = 1.
    EXPECT_EQ(table.values[0][0].as_node()->id, test_node_id(2)) << options;
    EXPECT_EQ(*table.values[1][0].get_if<double>(), middle) << options;
  }
}

}  // namespace
}  // namespace zelkra::query::exec::procedures
