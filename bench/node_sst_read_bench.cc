// Node SST read figures over a table of N nodes (default 200,000) in row groups of 8,192 rows,
// held by an in-memory store behind the range source:
//   - point lookups per second, cold (no range cache: every lookup fetches its row group from
//     the store) and cached (through a warmed range cache), the metadata parsed once;
//   - projected scan rows per second (two of ten typed columns, no predicate, then with one).
//
//   node_sst_read_bench [N]
//
// Prints figures; asserts nothing.
#include <arrow/buffer.h>
#include <arrow/record_batch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/sst/nodes/read/node_sst_lookup.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/read/node_sst_scan.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::sst::nodes;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;
using Kind = catalog::DataType::Kind;

namespace {

// Writes n generated rows into one table, puts its bytes in an in-memory store and times reads
// through point lookups and projected scans. The label built here is shared by the writer, the
// lookups and the scans, and row_of fills the same ten property names. Ids and rows depend on n
// alone, so a lookup can rebuild the id of a stored row without keeping a list. Order matters in
// main: an untimed lookup pass fills the cache that the timed cached lookups and then both scans
// use.
catalog::LabelDef person() {
  const auto def = [](const char* name, Kind kind) {
    catalog::PropertyDef p;
    p.name = name;
    p.data_type.kind = kind;
    return p;
  };
  return catalog::LabelDef{
      "Person",
      {def("age", Kind::Int64), def("score", Kind::Float64), def("name", Kind::Utf8),
       def("active", Kind::Bool), def("rank", Kind::Int32), def("born", Kind::Date32),
       def("seen", Kind::TimestampMicrosUtc), def("city", Kind::Utf8), def("bio", Kind::LargeUtf8),
       def("token", Kind::Binary)}};
}

// The first eight bytes hold n big-endian and decide the order, so rows pushed by rising n have
// rising ids. The last eight hold a wrapped product of n, low byte first, which varies the tail
// without affecting that order. For n = 1, byte 7 is 1 and byte 8 is 0x15.
core::NodeId id_of(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[7 - i] = static_cast<uint8_t>(n >> (8 * i));
  const uint64_t spread = n * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(spread >> (8 * i));
  return id;
}

NodeSstRow row_of(uint64_t n) {
  core::PropertyMap p;
  // Ages cycle through 0 to 99, so ten rows in every hundred pass the later age < 10 predicate,
  // 20,000 of the default 200,000. A full row group of 8,192 rows holds every age, so its minimum
  // and maximum cannot rule it out.
  p["age"] = core::Value::i64(int64_t(n % 100));
  p["score"] = core::Value::f64(double(n % 1000) / 7.0);
  p["name"] = core::Value::str("person-" + std::to_string(n));
  p["active"] = core::Value::boolean(n % 2 == 0);
  // The column is declared Int32 while the value is built as 64-bit. The remainder stays below
  // 5,000, so it fits.
  p["rank"] = core::Value::i64(int64_t(n % 5000));
  p["born"] = core::Value::date(int32_t(n % 20000));
  p["seen"] = core::Value::datetime(int64_t(n) * 1000003);
  p["city"] = core::Value::str("city-" + std::to_string(n % 300));
  // Eighty copies of one letter followed by n: row 27 gets eighty times b and then 27.
  p["bio"] = core::Value::str(std::string(80, char('a' + n % 26)) + std::to_string(n));
  p["token"] = core::Value::bytes(std::vector<uint8_t>(16, uint8_t(n)));
  core::NodeWriteRecord record{std::move(p), 1, {0}};
  return NodeSstRow{storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), id_of(n),
                    n + 1};
}

// Each call builds a separate cache that shares nothing with earlier ones, so the caller must keep
// the pointer to benefit from warming.
std::shared_ptr<ImmutableRangeCache> cache() {
  RangeCacheConfig config;
  config.namespace_ = "memory-only";
  config.ram_budget_bytes = uint64_t{1} << 30;
  config.max_entry_bytes = 1 << 20;
  config.page_bytes = 65536;
  return ImmutableRangeCache::build(config);
}

double lookups_per_second(const NodeSstInput& input, const catalog::LabelDef& label, uint64_t n,
                          int count) {
  const auto labels = catalog::LabelDict::from_names({"Person"});
  // Reseeding on every call repeats the same id sequence for the same n, so a shorter run looks up
  // a prefix of a longer one.
  std::mt19937_64 rng(7);
  int found = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The remainder keeps every id inside the written range 0 to n - 1, so each lookup is expected
    // to find a live row.
    const auto r = lookup_node(input, label.properties, id_of(rng() % n), labels, "");
    found += r.kind == NodeRowLookup::Kind::Live;
  }
  const double s = seconds_since(start);
  // A shortfall is only reported; the rate below still counts all lookups, found or not.
  if (found != count) std::printf("  (only %d of %d found)\n", found, count);
  return count / s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const catalog::LabelDef label = person();
  NodeSstWriterOptions options;
  options.max_row_group_rows = 8192;
  options.expected_keys = n;
  NodeSstWriter writer(label, options, 16384);
  for (uint64_t i = 0; i < n; ++i) writer.push_row(row_of(i));
  const NodeSstSummary summary = std::move(writer).finish();
  auto store = std::make_shared<InMemoryObjectStore>();
  const ObjectPath path = ObjectPath::from_text("ns/sst/level0/bench.parquet");
  // The store gets its own copy of the table, and summary.bytes stays usable for the size below.
  store->put(path, summary.bytes->ToString());
  const uint64_t size = static_cast<uint64_t>(summary.bytes->size());
  std::printf("table: %llu nodes, %.1f MiB\n", (unsigned long long)n, size / 1048576.0);

  const auto meta = store->head(path);
  // A null cache sends every fetch to the store. The reader is built once here and reused by all
  // 500 lookups.
  const NodeSstInput cold = pinned_input(
      NodeSstFileReader(PinnedObjectRangeSource::open_with_cache(store, meta, nullptr), size));
  std::printf("point lookups, cold:   %10.0f /s\n", lookups_per_second(cold, label, n, 500));
  const auto warm_cache = cache();
  const NodeSstInput cached = pinned_input(
      NodeSstFileReader(PinnedObjectRangeSource::open_with_cache(store, meta, warm_cache), size));
  // These 2,000 ids are the first 2,000 of the 5,000 timed next. The default table has 25 row
  // groups (200,000 / 8,192, rounded up), so this many random ids very likely touch each of them.
  lookups_per_second(cached, label, n, 2000);  // warms the cache
  std::printf("point lookups, cached: %10.0f /s\n", lookups_per_second(cached, label, n, 5000));

  const auto labels = catalog::LabelDict::from_names({"Person"});
  // Both passes use warm_cache, so the second can find data the first one loaded, which matters
  // when comparing the two rates.
  for (bool with_predicate : {false, true}) {
    // Both branches of the conditional must have one type, hence the spelled-out empty vector.
    const std::vector<sst::predicates::PropertyPredicate> preds =
        with_predicate
            ? std::vector{sst::predicates::PropertyPredicate::compare(
                  sst::predicates::PropertyPredicate::Op::Lt, "age",
                  catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t{10}))}
            : std::vector<sst::predicates::PropertyPredicate>{};
    const auto start = Clock::now();
    NodeSstStream stream = open_projected_stream(
        store, path, size, label, preds, std::vector<std::string>{"age", "name"}, warm_cache);
    // Filled by position, so the order of the values matters. It points to label and labels, which
    // must outlive the scan, and repeats the predicates and column names given to the stream;
    // change them together.
    ScanContext context{&label,       "",           &labels,
                        preds,        std::nullopt, std::vector<std::string>{"age", "name"},
                        std::nullopt, UINT64_MAX};
    std::vector<NodeRecord> out;
    uint64_t decoded = 0;
    while (auto reader = stream.next_row_group()) {
      // Records accumulate in out across row groups, while the first result adds up the rows read.
      decoded += limited_scan(*reader, context, out).first;
    }
    const double s = seconds_since(start);
    // The rate is over rows read, not rows returned, so a selective predicate does not lower it
    // merely by returning less.
    std::printf("projected scan%s: %10.0f rows/s (%llu rows read, %zu returned)\n",
                with_predicate ? " (age < 10)" : "           ", decoded / s,
                (unsigned long long)decoded, out.size());
  }
  return 0;
}
