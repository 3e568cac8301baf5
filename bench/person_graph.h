// The graph the executor benchmarks read: the power-law graph's nodes as Person nodes with an
// "age" property (one node table) and its LINKS edges, in an in-memory store, read through one
// snapshot with the caches a client attaches. Also the plan-building shorthand they share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "power_law_edge_tables.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/adjacency_cache.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/node_table_fixture.h"

namespace zelkra::bench {

// The expression of `RETURN {text}`.
inline query::parser::Expr expression(const char* text) {
  query::parser::Query q = query::parser::parse_statement(std::string("RETURN ") + text);
  return *q.clauses.at(0).as<query::parser::Clause::Return>()->items.at(0).expr;
}

struct PersonGraph {
  std::shared_ptr<storage::InMemoryObjectStore> memory =
      std::make_shared<storage::InMemoryObjectStore>();
  storage::StoreHandle handle{memory, storage::NamespacePaths{"", "bench"}};
  catalog::LabelDef person{"Person", {}};
  std::shared_ptr<const storage::LoadedManifest> manifest;
};

// Writes `nodes` Person nodes and `edge_count` power-law edges as a forward edge table and, with
// `inverse`, an inverse one too; prints the graph's size and write time.
inline void write_person_graph(PersonGraph& graph, uint32_t nodes, uint64_t edge_count,
                               bool inverse) {
  const std::string root = graph.handle.paths.join().text();
  const auto written = Clock::now();
  std::vector<catalog::SstDescriptor> ssts{write_person_table(graph.handle, graph.person, nodes)};
  std::vector<GraphEdge> edges = power_law_edges(nodes, edge_count, 42);
  const uint64_t stored = edges.size();
  ssts.push_back(write_table(*graph.memory, root, edges, false));
  if (inverse) {
    sort_by_target(edges);
    ssts.push_back(write_table(*graph.memory, root, edges, true));
  }
  edges.clear();
  edges.shrink_to_fit();
  std::printf("graph: %u nodes, %lu edges (power law), written in %.1f s\n", nodes,
              static_cast<unsigned long>(stored), seconds_since(written));
  graph.manifest = storage::testing::manifest_of(ssts, {graph.person}, {"Person"}, 2);
}

// A snapshot of the graph (empty memtable) with the caches one client attaches: storage caches
// within 256 MiB (or what the environment sets) and an 8 GiB adjacency cache.
inline std::unique_ptr<storage::Snapshot> open_client_snapshot(const PersonGraph& graph) {
  auto snapshot = std::make_unique<storage::Snapshot>(
      graph.manifest, std::make_shared<const storage::MemtableMap>(), graph.handle,
      storage::SnapshotCacheBudgets::from_env(core::process_env()));
  storage::SnapshotSetup::state(*snapshot).attach_storage_caches(storage::StorageCaches::create(
      storage::StorageCacheBudgets::for_client(core::process_env(), 256ull << 20)));
  storage::SnapshotSetup::state(*snapshot).attach_adjacency_cache(
      std::make_shared<storage::AdjacencyCache>(uint64_t{8} << 30));
  return snapshot;
}

// `size` start nodes drawn uniformly from the graph's `nodes` (a fixed seed, so runs compare).
inline std::vector<uint32_t> sample_start_nodes(uint32_t nodes, size_t size) {
  std::mt19937_64 rng(7);
  std::vector<uint32_t> sample(size);
  for (uint32_t& s : sample) s = static_cast<uint32_t>(rng() % nodes);
  return sample;
}

}  // namespace zelkra::bench
