// Cold read figures before and after one compaction pass: N nodes (default 20,000) with one
// outgoing edge each, written in F level-0 flushes (default 8) through a writer session, then
// compacted by Client.compact's pass into one table per group. For each state:
//   - cold lookup_node, out_edges and scan_label: a new snapshot over a store of its own
//     (nothing the process cached serves it) per call; GETs, HEADs and bytes fetched per call,
//     calls per second. Run it with F=1 for the figures of a single flush's tables;
//   - the bytes the manifest's tables name (their size_bytes) and the bytes the store holds
//     under "sst" (the replaced tables stay until an orphan sweep).
//
//   compaction_reads_bench [N] [F]
//
// Prints figures; asserts nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench_read_fixtures.h"
#include "bench_timing.h"
#include "zelkra/storage/compaction/compaction_driver.h"
#include "zelkra/storage/compaction/compaction_steps.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/writer/writer_session.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::new_bench_caches;
using zelkra::bench::seconds_since;

namespace {

// Counts the bytes every GET returns besides the requests.
class ByteCountingStore : public CountingObjectStore {
 public:
  using CountingObjectStore::CountingObjectStore;
  GetResult get(const ObjectPath& key, const GetOptions& options = {}) override {
    GetResult result = CountingObjectStore::get(key, options);
    bytes.fetch_add(result.bytes.size());
    return result;
  }
  std::atomic<uint64_t> bytes{0};
};

void report(const char* state, WriterSession& session,
            const std::shared_ptr<InMemoryObjectStore>& inner, const StoreHandle& store,
            uint64_t nodes) {
  const auto manifest = std::make_shared<const LoadedManifest>(session.manifest());
  const auto root = std::make_shared<const std::string>(store.paths.join().text());
  const SnapshotCacheBudgets budgets{1 << 20, 1 << 20, 0, 0};
  enum class Read { LookupNode, OutEdges, ScanLabel };
  static constexpr const char* kReadNames[] = {"lookup_node", "out_edges", "scan_label"};
  for (const Read read : {Read::LookupNode, Read::OutEdges, Read::ScanLabel}) {
    const uint64_t samples = read == Read::ScanLabel ? 5 : 40;
    uint64_t gets = 0, heads = 0, bytes = 0, found = 0;
    const auto start = Clock::now();
    for (uint64_t i = 0; i < samples; ++i) {
      auto over = std::make_shared<ByteCountingStore>(inner);
      Snapshot snapshot(manifest, nullptr, StoreHandle{over, store.paths}, budgets, root);
      SnapshotSetup::state(snapshot).attach_storage_caches(new_bench_caches(256ull << 20));
      SnapshotSetup::state(snapshot).serve_single_read();
      const core::NodeId id = test_node_id((i * 7919) % nodes);
      switch (read) {
        case Read::LookupNode:
          found += snapshot.nodes().lookup("Person", id) ? 1 : 0;
          break;
        case Read::OutEdges:
          found += snapshot.edges().lookup("LINKS", id, EdgeDirection::Outgoing).size();
          break;
        case Read::ScanLabel:
          found += snapshot.labels().scan(std::string("Person")).size();
          break;
      }
      gets += over->gets;
      heads += over->heads;
      bytes += over->bytes;
    }
    const double elapsed = seconds_since(start);
    std::printf(
        "%s: cold %s: %.1f calls/s, %.2f GETs, %.2f HEADs, %.0f bytes per call (%llu "
        "found)\n",
        state, kReadNames[static_cast<int>(read)], double(samples) / elapsed,
        double(gets) / samples, double(heads) / samples, double(bytes) / samples,
        static_cast<unsigned long long>(found));
  }
  uint64_t named = 0, stored = 0, tables = 0;
  for (const catalog::SstDescriptor& d : session.manifest().manifest.ssts) {
    named += d.size_bytes;
    ++tables;
  }
  for (const ObjectMeta& meta : inner->list(store.paths.join({"sst"}))) stored += meta.size;
  std::printf("%s: %llu tables naming %llu bytes; %llu bytes stored under sst\n", state,
              static_cast<unsigned long long>(tables), static_cast<unsigned long long>(named),
              static_cast<unsigned long long>(stored));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const uint64_t flushes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;

  const auto inner = std::make_shared<InMemoryObjectStore>();
  const StoreHandle store{inner, NamespacePaths{"", "bench"}};
  std::unique_ptr<WriterSession> session = WriterSession::open(store);
  for (uint64_t f = 0; f < flushes; ++f) {
    // Each flush rewrites every node and edge, so every table spans the whole key range.
    for (uint64_t n = 0; n < nodes; ++n) {
      core::NodeWriteRecord record;
      record.properties["n"] = core::Value::i64(static_cast<int64_t>(n));
      record.properties["flush"] = core::Value::i64(static_cast<int64_t>(f));
      session->upsert_node("Person", test_node_id(n), record);
      session->upsert_edge("LINKS", test_node_id(n), test_node_id((n * 31 + 7) % nodes), {});
    }
    session->flush(session->manifest().manifest.schema);
  }
  report("level 0", *session, inner, store, nodes);

  WriterMutex writer_mutex;
  std::mutex compaction_mutex;
  compaction::StoreCompactionSteps steps;
  const auto start = Clock::now();
  const compaction::CompactionReport pass =
      compaction::run_compaction(writer_mutex, *session, compaction_mutex, steps);
  std::printf("pass: %.2f s, %llu tables removed, %llu written\n", seconds_since(start),
              static_cast<unsigned long long>(pass.source_ssts_removed),
              static_cast<unsigned long long>(pass.new_ssts_written));
  report("compacted", *session, inner, store, nodes);
  return 0;
}
