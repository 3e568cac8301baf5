// Compressed adjacency figures on the power-law graph of the edge benchmarks (1M nodes, 10M
// edges in one forward and one inverse edge table, local-file store):
//
//   build      time and weight of the adjacency of each direction, per 10M edges, and the
//              process's peak resident memory during the builds (the peak is reset first)
//   partners   sorted_partners per second over a sample of nodes, through the adjacency and
//              through the tables page by page (one snapshot, as one query reads)
//   2-hop      distinct 2-hop out-neighbourhood counts per second over the adjacency
//
// Prints figures; asserts nothing.
//
//   adjacency_bench [nodes] [edges] [sample] [store dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "power_law_edge_tables.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/read/adjacency/adjacency_build.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/adjacency_cache.h"
#include "zelkra/storage/read_cache/storage_caches.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::bench;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

// VmHWM of /proc/self/status in MiB, or -1.
double vm_hwm_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [nodes, edge_count, sample_size] =
      graph_bench_args(argc, argv, {1000000, 10000000, 20000});
  const std::filesystem::path dir =
      argc > 4 ? std::filesystem::path(argv[4])
               : std::filesystem::temp_directory_path() / "zelkra_adjacency_bench";
  std::filesystem::remove_all(dir);

  std::vector<GraphEdge> edges = power_law_edges(nodes, edge_count, 42);
  const uint64_t stored = edges.size();
  std::shared_ptr<LocalFileObjectStore> store = LocalFileObjectStore::open(dir);
  StoreHandle handle{store, NamespacePaths{"", "bench"}};
  const auto root = std::make_shared<const std::string>(handle.paths.join().text());
  catalog::Manifest manifest;
  manifest.version = 2;
  manifest.ssts.push_back(write_table(*store, *root, edges, false));
  sort_by_target(edges);
  manifest.ssts.push_back(write_table(*store, *root, edges, true));
  edges.clear();
  edges.shrink_to_fit();
  std::printf("graph: %u nodes, %lu edges (power law); peak RSS after the write %.0f MiB\n", nodes,
              static_cast<unsigned long>(stored), vm_hwm_mib());

  const auto loaded = std::make_shared<const LoadedManifest>(LoadedManifest::make(
      catalog::ManifestPointer{2, 1, "p"}, std::move(manifest), std::nullopt, std::nullopt));
  const auto caches =
      StorageCaches::create(StorageCacheBudgets::for_client(core::process_env(), 64ull << 20));
  const auto cache = std::make_shared<AdjacencyCache>(uint64_t{8} << 30);
  Snapshot snapshot(loaded, nullptr, handle, SnapshotCacheBudgets::from_env(core::process_env()),
                    root);
  SnapshotSetup::state(snapshot).attach_storage_caches(caches);
  SnapshotSetup::state(snapshot).attach_adjacency_cache(cache);

  // Restart the peak from the current resident set, so that the figure after the builds is
  // theirs and not the table write's.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::printf("resident before the builds %.0f MiB\n", vm_hwm_mib());
  const double per_10m = 1e7 / static_cast<double>(stored);
  for (const EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
    const auto start = Clock::now();
    const std::shared_ptr<const Csr> csr =
        adjacency_get_or_build(*cache, adjacency_key_of(snapshot.state(), "LINKS", d),
                               AdjacencyBuildInputs::of(snapshot.state()));
    const double seconds = seconds_since(start);
    const double mib = csr->estimated_bytes(5, root->size()) / 1048576.0;
    std::printf(
        "build %-8s %8.2f s (%.2f s per 10M edges), %zu nodes, %.0f MiB (%.0f MiB per 10M "
        "edges)\n",
        d == EdgeDirection::Outgoing ? "out" : "in", seconds, seconds * per_10m,
        csr->node_ids().size(), mib, mib * per_10m);
  }
  std::printf("peak RSS after the builds %.0f MiB\n", vm_hwm_mib());

  std::mt19937_64 rng(7);
  std::vector<core::NodeId> sample(sample_size);
  for (core::NodeId& n : sample) n = node_of(static_cast<uint32_t>(rng() % nodes));

  std::printf("%-22s %12s %14s\n", "partners", "calls/s", "partners/s");
  for (const bool sst_only : {false, true}) {
    uint64_t partners = 0;
    const auto start = Clock::now();
    for (const core::NodeId& n : sample) {
      partners += snapshot.adjacency()
                      .sorted_partners("LINKS", n, EdgeDirection::Outgoing, sst_only)
                      .size();
    }
    const double seconds = seconds_since(start);
    std::printf("%-22s %12.0f %14.0f\n", sst_only ? "tables (page by page)" : "adjacency",
                sample.size() / seconds, partners / seconds);
  }

  // Distinct nodes two outgoing hops away, through the adjacency.
  const size_t two_hop_sample = std::min<size_t>(sample.size(), 2000);
  uint64_t reached = 0;
  std::vector<core::NodeId> frontier;
  const auto start = Clock::now();
  for (size_t i = 0; i < two_hop_sample; ++i) {
    frontier.clear();
    for (const core::NodeId& p :
         snapshot.adjacency().sorted_partners("LINKS", sample[i], EdgeDirection::Outgoing, false)) {
      for (const core::NodeId& q :
           snapshot.adjacency().sorted_partners("LINKS", p, EdgeDirection::Outgoing, false)) {
        frontier.push_back(q);
      }
    }
    std::sort(frontier.begin(), frontier.end());
    reached += std::unique(frontier.begin(), frontier.end()) - frontier.begin();
  }
  const double seconds = seconds_since(start);
  std::printf("2-hop counts %12.0f /s, %.1f nodes reached on average\n", two_hop_sample / seconds,
              static_cast<double>(reached) / two_hop_sample);
  std::printf("cache: %lu builds, %lu hits, %lu misses\n",
              static_cast<unsigned long>(cache->stats()->builds.load()),
              static_cast<unsigned long>(cache->stats()->hits.load()),
              static_cast<unsigned long>(cache->stats()->misses.load()));
  std::filesystem::remove_all(dir);
  return 0;
}
