// DeltaRuns: version records per second and the peak resident memory of the merge of six delta
// segments of a text and a vector index into one, over eight flushes of random changes.
//
//   delta_run_bench              eight flushes of 100,000 changes over 400,000 nodes
//   delta_run_bench 20000        eight flushes of 20,000 changes over 80,000 nodes
//
// The flushes write into an in-memory store. The peak memory is VmHWM, reset to the resident
// size just before each run: the store's objects and the session count in, so the growth above
// the resident size before the run is what the run itself holds.
// Prints figures; asserts nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench_timing.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/compaction/delta_run/text_delta_run.h"
#include "zelkra/storage/search/compaction/delta_run/vector_delta_run.h"
#include "zelkra/storage/search/compaction/search_compaction_plan.h"
#include "zelkra/storage/writer/writer_session.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

void reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
  ::close(fd);
}

double peak_rss_mib_now() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double mib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) mib = std::atof(line + 6) / 1024.0;
  }
  std::fclose(f);
  return mib;
}

core::NodeId node_id(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  id.bytes[0] = 1;
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t changes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const uint64_t nodes = 4 * changes;
  auto session = WriterSession::open(
      StoreHandle{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "bench"}});
  session->publish_manifest_change([](catalog::Manifest& m) {
    m.text_indexes.push_back({"docs", "Doc", {"body"}});
    m.vector_indexes.push_back(
        {"emb", "Doc", "embedding", 32, catalog::VectorMetric::Cosine, 16, 32, 1.2f, {}});
  });
  std::mt19937_64 rng(42);
  const auto start = Clock::now();
  for (int flush = 0; flush < 8; ++flush) {
    for (uint64_t c = 0; c < changes; ++c) {
      const uint64_t n = rng() % nodes;
      if (rng() % 10 < 2) {
        session->tombstone_node(node_id(n));
        continue;
      }
      std::string body;
      for (int w = 0, words = 3 + static_cast<int>(rng() % 12); w < words; ++w) {
        body += (w ? " t" : "t") + std::to_string(rng() % 5000);
      }
      std::vector<float> v(32);
      for (float& x : v) x = 0.01f + static_cast<float>(rng() % 1000) / 1000.0f;
      core::NodeWriteRecord record;
      record.properties["body"] = core::Value::str(std::move(body));
      record.properties["embedding"] = core::Value::vec(std::move(v));
      session->upsert_node("Doc", node_id(n), record);
    }
    session->flush(session->manifest().manifest.schema);
  }
  std::printf("eight flushes of %llu changes: %.1f s\n", static_cast<unsigned long long>(changes),
              seconds_since(start));
  const catalog::Manifest manifest = session->manifest().manifest;
  for (const auto& plan :
       compaction::plan_search_compaction(manifest, compaction::SearchLsmSettings{})) {
    if (plan.selection != compaction::SearchLsmSelection::DeltaRun) continue;
    reset_peak_rss();
    const double before = peak_rss_mib_now();
    const auto t = Clock::now();
    const compaction::PreparedSearchLsmOutput out =
        plan.state.kind == catalog::SearchIndexKind::Text
            ? compaction::build_text_delta_run(plan, session->store(), manifest)
            : compaction::build_vector_delta_run(plan, session->store(), manifest);
    const double s = seconds_since(t);
    std::printf(
        "%-6s DeltaRun of %zu deltas: %llu version records, %llu winners, %.2f s, "
        "%.0f records/s, input %.1f MiB, output %.1f MiB, peak RSS %.0f MiB (%.0f before)\n",
        plan.state.index_name.c_str(), plan.descriptors.size(),
        static_cast<unsigned long long>(out.source_version_records),
        static_cast<unsigned long long>(out.reconciled_winners), s,
        static_cast<double>(out.source_version_records) / s,
        static_cast<double>(out.input_bytes) / 1048576.0,
        static_cast<double>(out.object_length) / 1048576.0, peak_rss_mib_now(), before);
  }
  return 0;
}
