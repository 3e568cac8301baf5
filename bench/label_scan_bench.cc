// Label scan figures over node tables as flushes leave them: N nodes (default 1,000,000) of
// label "Item" in T disjoint tables (default 4), each with its ".nloc2" locator, its label
// membership index and its node property pages, in an in-memory store, the memtable empty.
// Each figure is nodes per second of one scan through a new snapshot and a new cache set:
//   - scan_label, label-index road: ids from the label indexes, nodes by batch lookup;
//   - scan_label, whole-table merge (scan_label_merged): every table decoded;
//   - scan_label with a projection of one property, read through the property pages;
//   - scan_label_flat and the Arrow columns built from its records (label_scan_columns), the
//     road of scan_label_arrow where the tables' columns cannot be kept;
//   - the Arrow columns of scan_label_arrow kept from the tables (scan_label_columns).
// With "untyped" the label declares no property, so the tables hold every property in their
// overflow JSON, as a namespace written without a schema does.
//
//   label_scan_bench [N] [T] [untyped]
//
// Prints figures; asserts nothing.
#include <arrow/array.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_read_fixtures.h"
#include "bench_timing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/labels/label_scan_table.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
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
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t tables = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  const bool untyped = argc > 3 && std::string(argv[3]) == "untyped";
  catalog::LabelDef item{"Item",
                         {typed_property("name", Kind::Utf8), typed_property("rank", Kind::Int64),
                          typed_property("score", Kind::Float64)}};
  if (untyped) item.properties.clear();
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "bench"}};

  const Clock::time_point written = Clock::now();
  std::vector<catalog::SstDescriptor> ssts;
  for (uint64_t t = 0; t < tables; ++t) {
    testing::NodeTableContent content;
    content.name = "items" + std::to_string(t);
    content.label = item;
    content.label_index = true;
    content.property_pages = true;
    for (uint64_t i = t * n / tables; i < (t + 1) * n / tables; ++i) {
      core::NodeWriteRecord record;
      record.labels = {0};
      record.schema_version = 1;
      record.properties["name"] = core::Value::str("item-" + std::to_string(i));
      record.properties["rank"] = core::Value::i64(static_cast<int64_t>(i % 1000));
      record.properties["score"] = core::Value::f64(static_cast<double>(i % 97) / 7);
      content.rows.push_back(sst::nodes::NodeSstRow{
          SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), test_node_id(i), i + 1});
    }
    ssts.push_back(testing::put_node_table(store, content));
  }
  std::printf("tables written: %llu nodes in %llu tables, %.1f s\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(tables),
              seconds_since(written));
  const auto manifest = testing::manifest_of(ssts, {item}, {"Item"});

  const auto figure = [&](const char* name, const std::function<size_t(const Snapshot&)>& scan) {
    for (int run = 0; run < 2; ++run) {
      auto snapshot =
          std::make_unique<Snapshot>(manifest, std::make_shared<const MemtableMap>(), store,
                                     SnapshotCacheBudgets::from_env(core::process_env()));
      SnapshotSetup::state(*snapshot).attach_storage_caches(new_bench_caches(512ull << 20));
      const Clock::time_point start = Clock::now();
      const size_t rows = scan(*snapshot);
      const double elapsed = seconds_since(start);
      std::printf("%-44s %10.0f nodes/s  (%zu nodes, %.2f s, run %d)\n", name, rows / elapsed, rows,
                  elapsed, run + 1);
      std::fflush(stdout);
    }
  };
  const std::optional<std::string> label = "Item";
  const std::vector<sst::predicates::PropertyPredicate> none;
  figure("scan_label, label-index road",
         [&](const Snapshot& s) { return s.labels().scan(label).size(); });
  figure("scan_label, whole-table merge", [&](const Snapshot& s) {
    return s.labels().scan_merged(label, std::nullopt, none).size();
  });
  figure("scan_label [rank], property pages", [&](const Snapshot& s) {
    return s.labels().scan_merged(label, std::vector<std::string>{"rank"}, none).size();
  });
  figure("scan_label_flat + Arrow columns", [&](const Snapshot& s) {
    const std::vector<FlatNodeRecord> records = s.labels().scan_flat("Item");
    return label_scan_columns(records).empty() ? 0 : records.size();
  });
  figure("Arrow columns kept from the tables", [&](const Snapshot& s) {
    const std::optional<std::vector<LabelScanColumn>> columns = s.labels().scan_columns("Item");
    return columns ? static_cast<size_t>(columns->front().array->length()) : 0;
  });
  return 0;
}
