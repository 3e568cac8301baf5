// Lookups by an indexed text property after a flush: one node table of N nodes (default
// 1,000,000) whose "name" is unique, with the unique side-car a flush writes, read from an
// in-memory store through one warm cache set:
//   - lookup_node_by_property, one name per call: lookups per second;
//   - batch_lookup_nodes_by_property_multi, batches of 1,000 names: lookups per second;
//   - the same lookup by a full label scan with the name pushed down: lookups per second;
//   - the first 10 nodes by name: through the ordered index scan, and by sorting the label
//     scan: queries per second.
//
//   property_lookup_bench [N] [scans]
//
// Prints figures; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_read_fixtures.h"
#include "bench_timing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/properties/ordered_string_scan.h"
#include "zelkra/storage/read/properties/property_text_lookup.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/property_sidecar_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::new_bench_caches;
using zelkra::bench::seconds_since;
using zelkra::bench::typed_property;
using Kind = catalog::DataType::Kind;

namespace {

// The number is not zero-padded, so names sort as text rather than by number: person-10 comes
// before person-2, and person-0 comes first.
std::string name_of(uint64_t n) { return "person-" + std::to_string(n); }

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each figure appear as soon as its phase ends, even when the output goes
  // to a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // N must be at least 1, because name_at takes a remainder by it.
  const uint64_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t scans = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;

  catalog::LabelDef label{"Person",
                          {typed_property("name", Kind::Utf8), typed_property("age", Kind::Int64)}};
  // Index 0 is "name", by its position in the initializer above; reordering the properties would
  // mark the wrong one unique.
  label.properties[0].unique = true;
  std::vector<sst::nodes::NodeSstRow> rows;
  // Collects the same name-to-id pairs as the rows, as input for the side-car. Both must use the
  // same test_node_id(n), or an index hit would point at a different node than the row holding the
  // name.
  LegacyUniqueMap names;
  for (uint64_t n = 0; n < nodes; ++n) {
    core::NodeWriteRecord record{{{"name", core::Value::str(name_of(n))},
                                  {"age", core::Value::i64(static_cast<int64_t>(n % 90))}},
                                 1,
                                 {0}};
    rows.push_back({storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)),
                    test_node_id(n), n + 1});
    names.emplace(name_of(n), test_node_id(n));
  }
  const StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "bench"}};
  // Started after the rows are generated, so the printed write time covers the table, the side-car
  // and the manifest but not the building of the records.
  auto build_start = Clock::now();
  catalog::SstDescriptor sst =
      testing::put_node_table(store, testing::NodeTableContent{"t", label, std::move(rows)});
  // The side-car has to be attached to the descriptor before manifest_of runs: the braced list
  // there copies `sst`, so a later change would not reach the manifest that the snapshots read.
  sst.unique_property_indices = {testing::put_unique_sidecar(
      store, "name", "sst/level0/t.name.unique", catalog::SidecarFormat::PagedV1, false, names)};
  const auto manifest = testing::manifest_of({sst}, {label}, {"Person"});
  std::printf("table: %llu nodes, %.2f MiB, written in %.1f s\n",
              static_cast<unsigned long long>(nodes), double(sst.size_bytes) / (1 << 20),
              seconds_since(build_start));

  auto caches = new_bench_caches(1ull << 30);
  // Each call opens a new snapshot over the one shared cache set. The loops below call it once per
  // query, so their figures include opening a snapshot, while the storage caches stay warm from
  // one query to the next.
  const auto snapshot = [&] {
    auto s = std::make_unique<Snapshot>(manifest, nullptr, store,
                                        SnapshotCacheBudgets{64 << 20, 64 << 20, 0, 0});
    SnapshotSetup::state(*s).attach_storage_caches(caches);
    return s;
  };
  // Scatters successive i over the table instead of walking it in order: with N = 1,000,000, i =
  // 200 gives 1,583,800 % N = 583,800. The result is below N, so the name exists, and as 7919
  // shares no factor with the default N, distinct i below N give distinct names.
  const auto name_at = [&](uint64_t i) { return name_of((i * 7919) % nodes); };

  // Warm-up: the side-car pages and the table's row groups that the lookups touch.
  for (uint64_t i = 0; i < 1000; ++i)
    snapshot()->properties().lookup_node_by_property("Person", "name", name_at(i));

  uint64_t found = 0;
  const uint64_t samples = 20000;
  auto start = Clock::now();
  for (uint64_t i = 0; i < samples; ++i) {
    // Counts hits only. Every name asked for is in the table, so the printed found count should
    // equal `samples`. The first 1,000 names repeat those of the warm-up; the rest are new to it.
    found += snapshot()->properties().lookup_node_by_property("Person", "name", name_at(i)) ? 1 : 0;
  }
  double elapsed = seconds_since(start);
  std::printf("indexed lookup_node_by_property: %.0f lookups/s (%llu/%llu found)\n",
              double(samples) / elapsed, static_cast<unsigned long long>(found),
              static_cast<unsigned long long>(samples));

  std::vector<std::string> batch;
  // The extra factor makes the step 31 * 7919 = 245,489 rows, still without a common factor with
  // the default N, so the batch then holds 1,000 different names. One batch serves all rounds, so
  // rounds after the first ask for names already looked up.
  for (uint64_t i = 0; i < 1000; ++i) batch.push_back(name_at(i * 31));
  const uint64_t batches = 20;
  found = 0;
  start = Clock::now();
  for (uint64_t b = 0; b < batches; ++b) {
    for (const auto& list :
         snapshot()->properties().batch_lookup_nodes_by_property_multi("Person", "name", batch)) {
      found += list.size();
    }
  }
  elapsed = seconds_since(start);
  // The rate is per name, not per call: 20 batches of 1,000 names count as 20,000 lookups, which
  // makes it comparable with the single-name figure above.
  std::printf("indexed batch_lookup_nodes_by_property_multi (1000 names): %.0f lookups/s\n",
              double(batches * batch.size()) / elapsed);

  found = 0;
  start = Clock::now();
  for (uint64_t i = 0; i < scans; ++i) {
    using T = catalog::StatScalar::Type;
    // Built anew for each scan because the name changes with i. Names are unique, so each scan
    // should yield one record and `found` should end equal to `scans`.
    const sst::predicates::PropertyPredicate pushed[] = {
        sst::predicates::PropertyPredicate::compare(sst::predicates::PropertyPredicate::Op::Eq,
                                                    "name",
                                                    catalog::StatScalar::of<T::Utf8>(name_at(i)))};
    found += snapshot()->labels().scan(std::string("Person"), std::nullopt, pushed).size();
  }
  elapsed = seconds_since(start);
  std::printf("full label scan with the name pushed down: %.2f lookups/s (%llu found)\n",
              double(scans) / elapsed, static_cast<unsigned long long>(found));

  const uint64_t ordered_runs = 2000;
  uint64_t first_number = 0;
  start = Clock::now();
  for (uint64_t i = 0; i < ordered_runs; ++i) {
    const auto ids =
        snapshot()->properties().ordered_node_ids_by_string_property("Person", "name", 10);
    // Converts the id back to its row number so that the name can be printed beside the one from
    // the sorting variant below; both should show the same first name. front() needs a non-empty
    // list, which N of at least 1 provides.
    if (ids) first_number = test_node_number(ids->front());
  }
  elapsed = seconds_since(start);
  std::printf("ordered top-10 by name through the index: %.0f queries/s (first %s)\n",
              double(ordered_runs) / elapsed, name_of(first_number).c_str());

  start = Clock::now();
  std::string first_name;
  for (uint64_t i = 0; i < scans; ++i) {
    // The scan is inside the timed loop, so the figure covers materialising every record of the
    // label as well as the sort.
    std::vector<NodeRecord> records = snapshot()->labels().scan(std::string("Person"));
    // Returns a reference into the record, so comparisons copy no strings. It relies on each
    // record having a string "name": at() throws when the key is missing, and the result of get_if
    // is dereferenced unchecked.
    const auto name = [](const NodeRecord& r) -> const std::string& {
      return *r.properties.at("name").get_if<std::string>();
    };
    // The middle iterator of partial_sort must not pass the end, hence the clamp: a table of 3
    // nodes sorts all 3.
    const auto top = records.begin() + static_cast<ptrdiff_t>(std::min<size_t>(10, records.size()));
    // Only the first ten places need to be in order. The id breaks ties between equal names, which
    // keeps the result deterministic even if the names stopped being unique.
    std::partial_sort(records.begin(), top, records.end(), [&](const auto& a, const auto& b) {
      return name(a) != name(b) ? name(a) < name(b) : a.id < b.id;
    });
    if (!records.empty()) first_name = name(records.front());
  }
  elapsed = seconds_since(start);
  std::printf("ordered top-10 by name by sorting the label scan: %.2f queries/s (first %s)\n",
              double(scans) / elapsed, first_name.c_str());
  return 0;
}
