// Edge read figures after a flush: out_edges and in_edges per second on a power-law graph whose
// edges lie in one forward and one inverse edge table (as a flush of the whole graph writes
// them, bloom side-cars included) in a local-file store, read the way the Python client reads:
// a fresh snapshot per call, through the process-wide byte-range cache.
//
//   cold  the first pass over a sample of nodes: every page comes from the store
//   warm  the same sample again: pages come from the byte-range cache; each call still binds
//         its tables (one HEAD per table and snapshot) and verifies every page it reads
//   one   the same sample on one snapshot, as one query's expansions read: each table is
//         bound and its reader opened once, then kept in the snapshot's edge-reader cache
//
// The byte-range cache keeps ZELKRA_RAM_PAGE_CACHE_MAX_BYTES in memory (64 MiB by default, a
// quarter of one table here): run with a larger budget to see the tables held in memory.
//
// Defaults: 1,000,000 nodes and 10,000,000 edges, sources drawn from a Zipf-like law (a few
// hubs of degree 10^5, most nodes of degree 1 to 10), 20,000 sampled nodes. Prints figures;
// asserts nothing.
//
//   edge_reads_bench [nodes] [edges] [sample] [store dir]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "power_law_edge_tables.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"
#include "zelkra/storage/testing/edge_table_fixture.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::bench;
using Clock = std::chrono::steady_clock;

namespace {

double pass(const std::shared_ptr<const LoadedManifest>& manifest, const StoreHandle& handle,
            const std::shared_ptr<StorageCaches>& caches, const std::vector<uint32_t>& sample,
            EdgeDirection direction, bool one_snapshot, uint64_t& edges_read) {
  const SnapshotCacheBudgets budgets = SnapshotCacheBudgets::from_env(core::process_env());
  const auto root = std::make_shared<const std::string>(handle.paths.join().text());
  auto make = [&] {
    auto snapshot = std::make_unique<Snapshot>(manifest, nullptr, handle, budgets, root);
    SnapshotSetup::state(*snapshot).attach_storage_caches(caches);
    if (!one_snapshot) SnapshotSetup::state(*snapshot).serve_single_read();
    return snapshot;
  };
  const auto start = Clock::now();
  std::unique_ptr<Snapshot> shared = one_snapshot ? make() : nullptr;
  for (const uint32_t node : sample) {
    std::unique_ptr<Snapshot> own = one_snapshot ? nullptr : make();
    const Snapshot& snapshot = one_snapshot ? *shared : *own;
    edges_read += snapshot.edges().lookup("LINKS", node_of(node), direction).size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto [nodes, edge_count, sample_size] =
      graph_bench_args(argc, argv, {1000000, 10000000, 20000});
  const std::filesystem::path dir =
      argc > 4 ? std::filesystem::path(argv[4])
               : std::filesystem::temp_directory_path() / "zelkra_edge_reads_bench";
  std::filesystem::remove_all(dir);

  auto write_start = Clock::now();
  std::vector<GraphEdge> edges = power_law_edges(nodes, edge_count, 42);
  std::shared_ptr<LocalFileObjectStore> store = LocalFileObjectStore::open(dir);
  StoreHandle handle{store, NamespacePaths{"", "bench"}};
  const std::string root = handle.paths.join().text();
  catalog::Manifest manifest;
  manifest.version = 2;
  manifest.ssts.push_back(write_table(*store, root, edges, false));
  sort_by_target(edges);
  manifest.ssts.push_back(write_table(*store, root, edges, true));
  const double write_seconds = std::chrono::duration<double>(Clock::now() - write_start).count();
  std::printf(
      "graph: %u nodes, %zu edges (power law); tables: forward %.1f MiB, inverse %.1f "
      "MiB, written in %.1f s\n",
      nodes, edges.size(), manifest.ssts[0].size_bytes / 1048576.0,
      manifest.ssts[1].size_bytes / 1048576.0, write_seconds);
  edges.clear();
  edges.shrink_to_fit();

  const auto loaded = std::make_shared<const LoadedManifest>(LoadedManifest::make(
      catalog::ManifestPointer{2, 1, "p"}, std::move(manifest), std::nullopt, std::nullopt));
  // A client's own cache set at its default size.
  const auto caches =
      StorageCaches::create(StorageCacheBudgets::for_client(core::process_env(), 64ull << 20));
  std::mt19937_64 rng(7);
  std::vector<uint32_t> sample(sample_size);
  for (uint32_t& n : sample) n = static_cast<uint32_t>(rng() % nodes);

  std::printf("%-10s %-5s %12s %14s %12s\n", "direction", "pass", "calls/s", "edges/call",
              "us/call");
  for (const EdgeDirection direction : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
    for (const char* name : {"cold", "warm", "one"}) {
      uint64_t edges_read = 0;
      const bool one_snapshot = std::string(name) == "one";
      const double seconds =
          pass(loaded, handle, caches, sample, direction, one_snapshot, edges_read);
      std::printf("%-10s %-5s %12.0f %14.2f %12.1f\n",
                  direction == EdgeDirection::Outgoing ? "out_edges" : "in_edges", name,
                  sample.size() / seconds, static_cast<double>(edges_read) / sample.size(),
                  seconds * 1e6 / sample.size());
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
