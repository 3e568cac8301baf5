// Node property pages figures over N nodes (default 10,000) with 20 properties each: two typed
// columns (p0 Int64, p1 Utf8) and 18 of mixed kinds (nested lists and maps, Null, and every
// 1,000th node a text over 1 MiB) in the overflow JSON:
//   - write MB/s of the node table and of the property pages over the same rows, and the size
//     of the pages against the table;
//   - projected read rows/s of p0 and p1: through the pages (decode_projection over the
//     table's fixed columns) and through the Parquet columns of the same properties.
//
//   node_property_pages_bench [N]
//
// Prints figures; asserts nothing.
#include <arrow/array.h>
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
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"
#include "zelkra/storage/sst/pages/node_property_projection.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::sst;
using core::Value;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

// Builds n rows in memory, writes the same rows once as a node table and once as property pages,
// then reads p0 and p1 back both ways. The row maps and their JSON texts are finished before the
// first timer starts, so making them costs neither writer anything. Both writers receive the rows
// in ascending id order, and the pages also get each row's position, which the read loop relies on
// when it matches a table batch to its page rows. StringSource lets the finished pages object be
// read by byte range from memory.
class StringSource : public RangeSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  // The end is exclusive, so 10 to 14 yields four bytes. Each call copies its range into a buffer
  // that owns it, so a result can outlive this source, and the cost of that copy is part of the
  // pages read figure.
  Bytes read_range(uint64_t start, uint64_t end) override {
    return arrow::Buffer::FromString(bytes_.substr(start, end - start));
  }
  // Ranges are fetched one at a time without merging neighbours, and result i belongs to range i.
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    for (const auto& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }

 private:
  std::string bytes_;
};

// Depth bounds the recursion: at depths 0 and 1 all eight cases can be drawn, at depth 2 only the
// six scalar ones. The deepest value is therefore a container in a container holding scalars.
Value mixed(std::mt19937_64& rng, int depth = 0) {
  switch (rng() % (depth < 2 ? 8 : 6)) {
    case 0:
      return Value::i64(static_cast<int64_t>(rng() % 100000));
    case 1:
      return Value::f64(static_cast<double>(rng() % 1000) / 3.0);
    case 2:
      return Value::str("text-" + std::to_string(rng() % 1000000));
    case 3:
      return Value::boolean(rng() % 2);
    case 4:
      return Value::null();
    case 5:
      return Value::date(static_cast<int32_t>(rng() % 20000));
    case 6:
      // Braced elements are evaluated left to right, so the generator is drawn from in a fixed
      // order and a given seed yields the same value.
      return Value::list({mixed(rng, depth + 1), mixed(rng, depth + 1)});
    default:
      return Value::map({{"k", mixed(rng, depth + 1)}, {"v", mixed(rng, depth + 1)}});
  }
}

// Writes n big-endian into the first eight bytes, so byte order equals numeric order. For n = 258,
// byte 6 is 1 and byte 7 is 2.
core::NodeId id_of(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[7 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  catalog::PropertyDef p0, p1;
  p0.name = "p0";
  p0.data_type.kind = catalog::DataType::Kind::Int64;
  p1.name = "p1";
  p1.data_type.kind = catalog::DataType::Kind::Utf8;
  const catalog::LabelDef label{"Item", {p0, p1}};
  // The fixed seed makes two runs with the same n write identical rows.
  std::mt19937_64 rng(42);
  std::vector<core::PropertyMap> rows(n);
  std::vector<SharedBytes> texts(n);
  uint64_t input_bytes = 0;
  for (uint64_t i = 0; i < n; ++i) {
    core::PropertyMap& row = rows[i];
    row["p0"] = Value::i64(static_cast<int64_t>(i * 7));
    row["p1"] = Value::str("name-" + std::to_string(i));
    for (int p = 2; p < 20; ++p) row["p" + std::to_string(p)] = mixed(rng);
    // Replaces p19 after its random value was drawn, so the large text does not shift the random
    // sequence of later rows. The text has 1,048,676 bytes, and the default 10,000 rows contain
    // ten of them.
    if (i % 1000 == 0) row["p19"] = Value::str(std::string((1 << 20) + 100, 'x'));
    // The row is copied into the record, not moved, because the pages writer still needs rows[i]
    // later.
    core::NodeWriteRecord record{row, 1, {0}};
    texts[i] = SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
    input_bytes += texts[i].size();
  }
  // Decimal megabytes of JSON text. Both write rates divide this same number, although the pages
  // writer is fed maps, so the two rates can be compared directly.
  const double mb = static_cast<double>(input_bytes) / 1e6;

  auto start = Clock::now();
  nodes::NodeSstWriter table(label, nodes::NodeSstWriterOptions::for_table(n), 8192);
  for (uint64_t i = 0; i < n; ++i) table.push_row(nodes::NodeSstRow{texts[i], id_of(i), 1 + i});
  nodes::NodeSstSummary summary = std::move(table).finish();
  const double table_s = seconds_since(start);

  start = Clock::now();
  pages::NodeIdBytes parent{};
  // The same parent bytes go to the writer here and to open_object below.
  parent[0] = 9;
  pages::NodePropertyPagesWriter writer(pages::NodePropertyLimits::from_env(), parent);
  for (uint64_t i = 0; i < n; ++i) writer.push_rows(id_of(i), i, rows[i]);
  pages::NodePropertyPagesOutput output = std::move(writer).finish();
  // Joining the pages into one string stays inside the timer, as the table writer also ends with
  // its bytes in a single buffer.
  std::string object = output.read_object();
  const double pages_s = seconds_since(start);

  std::printf("rows %llu, input %.1f MB (version JSON)\n", static_cast<unsigned long long>(n), mb);
  std::printf("node table write   %8.1f MB/s  %10lld bytes\n", mb / table_s,
              static_cast<long long>(summary.bytes->size()));
  std::printf("property pages     %8.1f MB/s  %10zu bytes  (%.3f x the table, %u pages)\n",
              mb / pages_s, object.size(),
              static_cast<double>(object.size()) / static_cast<double>(summary.bytes->size()),
              output.page_count);

  // Both readers are opened before their timers start, so the read rates leave out the cost of
  // opening.
  const nodes::InMemoryNodeSst sst = nodes::open_in_memory_reader(label, summary.bytes);
  const catalog::LabelDict labels = catalog::LabelDict::from_names({"Item"});
  const std::vector<std::string> names = {"p0", "p1"};
  auto opened =
      pages::NodePropertyPages::open_object(std::make_shared<StringSource>(object), object.size(),
                                            parent, pages::NodePropertyLimits::from_env());
  // Through the pages: fixed columns from Parquet, the two properties from the pages.
  start = Clock::now();
  const nodes::RecordBatches fixed = nodes::read_planned(sst, {}, std::vector<std::string>{});
  // first is the table-wide position of the current batch's first row. After a batch of 8,192
  // rows, the next one is decoded from 8,192.
  uint64_t first = 0, served = 0;
  for (const auto& batch : fixed) {
    auto got = pages::decode_projection(*opened, names, *batch, first, labels, "Item");
    // A batch without a result adds nothing to served but still advances first, otherwise later
    // batches would be paired with the wrong page rows.
    served += got ? got->rows.size() : 0;
    first += static_cast<uint64_t>(batch->num_rows());
  }
  const double via_pages = seconds_since(start);
  // Through the Parquet columns of the same properties.
  start = Clock::now();
  const nodes::RecordBatches columns = nodes::read_planned(sst, {}, names);
  std::vector<core::PropertyMap> decoded;
  decoded.reserve(n);
  for (const auto& batch : columns) {
    // The casts are unchecked and hold only while p0 is declared Int64 and p1 Utf8 in the label
    // above. Both names must also be in the projection for the columns to be found.
    const auto& a0 = static_cast<const arrow::Int64Array&>(*batch->GetColumnByName("prop_p0"));
    const auto& a1 = static_cast<const arrow::StringArray&>(*batch->GetColumnByName("prop_p1"));
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      core::PropertyMap m;
      // A null slot leaves the key out of the map instead of storing a null value.
      if (a0.IsValid(r)) m.emplace("p0", Value::i64(a0.Value(r)));
      // GetView points into the Arrow buffer, so the text is copied to let the row outlive its
      // batch.
      if (a1.IsValid(r)) m.emplace("p1", Value::str(std::string(a1.GetView(r))));
      decoded.push_back(std::move(m));
    }
  }
  const double via_parquet = seconds_since(start);
  // The rate divides the rows actually produced, not n, so rows that were not served lower it.
  std::printf("projected read (p0, p1) via pages    %12.0f rows/s (%llu rows)\n",
              static_cast<double>(served) / via_pages, static_cast<unsigned long long>(served));
  std::printf("projected read (p0, p1) via Parquet  %12.0f rows/s (%zu rows)\n",
              static_cast<double>(decoded.size()) / via_parquet, decoded.size());
  return 0;
}
