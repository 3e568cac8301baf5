// Node lookup figures after a flush: one node table of N nodes (default 10,000) with its
// ".nloc2" and bloom side-cars, as flush writes them, in a store that adds a latency to every
// GET and HEAD (default 25 ms), read through snapshots as the Client's lookup_node does:
//   - cold lookup_node: a new snapshot and a new cache set per lookup, distinct nodes; lookups
//     per second and store requests (GETs, HEADs) per lookup;
//   - warm lookup_node, tables cached: new snapshots over one warm cache set, distinct nodes
//     (the node caches miss, the table's bytes, metadata and row groups are resident);
//   - warm lookup_node, node cache: repeated lookups answered by the shared node cache;
//   - batch_lookup_nodes of every node, cold and warm, nodes per second.
// Cold reads go through a store wrapper of their own, so the process-wide range cache has
// nothing for them.
//
//   node_lookup_bench [N] [latency_ms]
//
// Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_read_fixtures.h"
#include "bench_timing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/node_cache.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::new_bench_caches;
using zelkra::bench::seconds_since;
using zelkra::bench::typed_property;
using Kind = catalog::DataType::Kind;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const uint64_t latency_ms = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 25;

  const catalog::LabelDef label{
      "Person",
      {typed_property("name", Kind::Utf8), typed_property("age", Kind::Int64),
       typed_property("bio", Kind::Utf8)}};
  std::mt19937_64 rng(42);
  std::vector<sst::nodes::NodeSstRow> rows;
  for (uint64_t n = 0; n < nodes; ++n) {
    std::string bio(120, ' ');
    for (char& c : bio) c = static_cast<char>('a' + rng() % 26);
    core::NodeWriteRecord record{{{"name", core::Value::str("person-" + std::to_string(n))},
                                  {"age", core::Value::i64(static_cast<int64_t>(n % 90))},
                                  {"bio", core::Value::str(bio)}},
                                 1,
                                 {0}};
    rows.push_back({storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)),
                    test_node_id(n * 7 + 3), n + 1});
  }
  const auto inner = std::make_shared<InMemoryObjectStore>();
  auto counting = std::make_shared<CountingObjectStore>(inner);
  const StoreHandle store{counting, NamespacePaths{"", "bench"}};
  const catalog::SstDescriptor sst =
      testing::put_node_table(store, testing::NodeTableContent{"t", label, std::move(rows)});
  const auto manifest = testing::manifest_of({sst}, {label}, {"Person"});
  std::printf("table: %llu nodes, %.2f MiB (%s read), bloom side-car %s, latency %llu ms\n",
              static_cast<unsigned long long>(nodes), double(sst.size_bytes) / (1 << 20),
              sst.size_bytes >= SnapshotState::kRangedReadThreshold ? "ranged" : "whole",
              sst.bloom ? "yes" : "no", static_cast<unsigned long long>(latency_ms));

  // A store of its own has a range-cache scope of its own: nothing the process cached serves it.
  const auto cold_store = [&] {
    auto fresh = std::make_shared<CountingObjectStore>(inner);
    fresh->get_latency = fresh->head_latency = std::chrono::milliseconds(latency_ms);
    return fresh;
  };
  const auto snapshot_over = [&](std::shared_ptr<StorageCaches> caches,
                                 std::shared_ptr<NodeCache> l2,
                                 std::shared_ptr<CountingObjectStore> over = nullptr) {
    const StoreHandle handle = over ? StoreHandle{over, store.paths} : store;
    auto s = std::make_unique<Snapshot>(manifest, nullptr, handle,
                                        SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    SnapshotSetup::state(*s).attach_storage_caches(std::move(caches));
    SnapshotSetup::state(*s).attach_node_cache_l2(std::move(l2));
    SnapshotSetup::state(*s).serve_single_read();
    return s;
  };
  const auto node_at = [&](uint64_t i) { return test_node_id((i % nodes) * 7 + 3); };

  // Cold: nothing cached between lookups.
  const uint64_t cold_samples = std::min<uint64_t>(nodes, 40);
  uint64_t gets = 0, heads = 0, found = 0;
  auto start = Clock::now();
  for (uint64_t i = 0; i < cold_samples; ++i) {
    auto over = cold_store();
    found += snapshot_over(new_bench_caches(256ull << 20), nullptr, over)
                     ->nodes()
                     .lookup("Person", node_at(i * 7919))
                 ? 1
                 : 0;
    gets += over->gets;
    heads += over->heads;
  }
  double elapsed = seconds_since(start);
  std::printf(
      "cold lookup_node: %.1f lookups/s, %.2f GETs and %.2f HEADs per lookup (%llu/%llu found)\n",
      double(cold_samples) / elapsed, double(gets) / double(cold_samples),
      double(heads) / double(cold_samples), static_cast<unsigned long long>(found),
      static_cast<unsigned long long>(cold_samples));

  // Warm tables: one cache set filled by a first pass; node caches never hit.
  counting->get_latency = counting->head_latency = std::chrono::microseconds(0);
  auto caches = new_bench_caches(256ull << 20);
  for (uint64_t i = 0; i < 16; ++i)
    snapshot_over(caches, nullptr)->nodes().lookup("Person", node_at(i));
  std::vector<core::NodeId> all;
  for (uint64_t i = 0; i < nodes; ++i) all.push_back(node_at(i));
  snapshot_over(caches, nullptr)->nodes().batch_lookup("Person", all);  // decoded row groups
  counting->get_latency = counting->head_latency = std::chrono::milliseconds(latency_ms);
  counting->gets = 0;
  const uint64_t warm_samples = std::min<uint64_t>(nodes, 20000);
  start = Clock::now();
  for (uint64_t i = 0; i < warm_samples; ++i) {
    snapshot_over(caches, nullptr)->nodes().lookup("Person", node_at(i * 13));
  }
  elapsed = seconds_since(start);
  std::printf("warm lookup_node, tables cached: %.0f lookups/s, %llu GETs\n",
              double(warm_samples) / elapsed,
              static_cast<unsigned long long>(counting->gets.load()));

  // Warm node cache: the shared node cache answers.
  auto l2 = std::make_shared<NodeCache>(256ull << 20);
  for (uint64_t i = 0; i < 1000; ++i)
    snapshot_over(caches, l2)->nodes().lookup("Person", node_at(i));
  start = Clock::now();
  const uint64_t hit_samples = 200000;
  for (uint64_t i = 0; i < hit_samples; ++i) {
    snapshot_over(caches, l2)->nodes().lookup("Person", node_at(i % 1000));
  }
  elapsed = seconds_since(start);
  std::printf("warm lookup_node, node cache: %.0f lookups/s\n", double(hit_samples) / elapsed);

  // Batches of every node.
  auto over = cold_store();
  start = Clock::now();
  auto answers = snapshot_over(new_bench_caches(256ull << 20), nullptr, over)
                     ->nodes()
                     .batch_lookup("Person", all);
  elapsed = seconds_since(start);
  std::printf("cold batch_lookup_nodes of %zu: %.0f nodes/s, %llu GETs, %llu HEADs\n", all.size(),
              double(all.size()) / elapsed, static_cast<unsigned long long>(over->gets.load()),
              static_cast<unsigned long long>(over->heads.load()));
  start = Clock::now();
  answers = snapshot_over(caches, nullptr)->nodes().batch_lookup("Person", all);
  elapsed = seconds_since(start);
  std::printf("warm batch_lookup_nodes of %zu: %.0f nodes/s\n", all.size(),
              double(all.size()) / elapsed);
  return 0;
}
