// Edge ingest through the writer session, as merge_edges + commit stage and commit it: CPU time
// per edge of staging and of the commit (the WAL segment and manifest, then the memtable
// apply), for the first and the last tenth of the batches, so that a cost growing with the
// memtable shows. Nodes with three properties are committed first, as in the side-by-side
// benchmark; each batch's edges run from consecutive nodes to random targets, with one property.
// Node identifiers either increase with the node's number, as the side-by-side benchmark's do
// (order=increasing), or are scattered over the whole key space as random (version 4) UUIDs
// are (order=random): then every edge of a batch lands in a leaf of its own, and the commit
// copies one shared leaf of the memtable per edge.
//
//   edge_ingest_bench [nodes=1000000] [edges=5000000] [batch=10000] [store=memory|DIR]
//                     [order=increasing|random]
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/writer/writer_session.h"

namespace {

using namespace zelkra;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool random_ids = false;

core::NodeId node_id(uint64_t i) {
  core::NodeId id{};
  const uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ULL;
  const uint64_t high = random_ids ? h : i;
  const uint64_t low = random_ids ? i : h;
  for (int b = 0; b < 8; ++b) id.bytes[b] = static_cast<uint8_t>(high >> (56 - 8 * b));
  for (int b = 0; b < 8; ++b) id.bytes[8 + b] = static_cast<uint8_t>(low >> (56 - 8 * b));
  return id;
}

storage::StoreHandle open_store(const std::string& where) {
  if (where == "memory") {
    return storage::StoreHandle{std::make_shared<storage::InMemoryObjectStore>(),
                                storage::NamespacePaths{"", "bench"}};
  }
  std::filesystem::remove_all(where);
  std::filesystem::create_directories(where);
  return storage::StoreHandle{storage::LocalFileObjectStore::open(where),
                              storage::NamespacePaths{"", "bench"}};
}

struct Totals {
  double stage = 0;
  double commit = 0;
  uint64_t edges = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t edges = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000000;
  const uint64_t batch = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  const std::string where = argc > 4 ? argv[4] : "memory";
  random_ids = argc > 5 && std::string(argv[5]) == "random";
  auto session = storage::WriterSession::open(open_store(where));

  for (uint64_t start = 0; start < nodes; start += batch) {
    std::vector<storage::NodeUpsertRow> rows;
    for (uint64_t i = start; i < std::min(nodes, start + batch); ++i) {
      rows.push_back({node_id(i),
                      {{"name", core::Value::str("person" + std::to_string(i))},
                       {"age", core::Value::i64(static_cast<int64_t>(i % 90))},
                       {"score", core::Value::f64(static_cast<double>(i) / 7.0)}}});
    }
    session->merge_nodes("Person", std::move(rows));
    session->commit_batch();
  }

  std::mt19937_64 rng(7);
  const uint64_t batches = (edges + batch - 1) / batch;
  const uint64_t tenth = std::max<uint64_t>(1, batches / 10);
  Totals all, first, last;
  const auto wall = bench::Clock::now();
  for (uint64_t b = 0; b < batches; ++b) {
    const uint64_t start = b * batch;
    const uint64_t n = std::min(edges, start + batch) - start;
    std::vector<storage::EdgeUpsertRow> rows;
    rows.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
      rows.push_back(
          {node_id((start + k) % nodes),
           node_id(rng() % nodes),
           {{"since", core::Value::i64(static_cast<int64_t>(2000 + (start + k) % 25))}}});
    }
    const double t0 = cpu_seconds();
    session->merge_edges("KNOWS", std::move(rows));
    const double t1 = cpu_seconds();
    session->commit_batch();
    const double t2 = cpu_seconds();
    for (Totals* t : {&all, b < tenth ? &first : nullptr, b + tenth >= batches ? &last : nullptr}) {
      if (t == nullptr) continue;
      t->stage += t1 - t0;
      t->commit += t2 - t1;
      t->edges += n;
    }
  }
  const double seconds = bench::seconds_since(wall);
  for (const auto& [name, t] :
       {std::pair{"all", all}, {"first tenth", first}, {"last tenth", last}}) {
    std::printf("%-12s CPU us/edge: staging %.3f  commit %.3f  total %.3f\n", name,
                t.stage / t.edges * 1e6, t.commit / t.edges * 1e6,
                (t.stage + t.commit) / t.edges * 1e6);
  }
  std::printf(
      "%llu nodes, %llu edges in batches of %llu (%s, %s ids): %.0f edges/s, peak RSS %.0f MiB\n",
      static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(edges),
      static_cast<unsigned long long>(batch), where.c_str(), random_ids ? "random" : "increasing",
      edges / seconds, bench::peak_rss_mib());
  if (where != "memory") std::filesystem::remove_all(where);
}
