// Node SST writer figures: rows per second and peak resident memory writing N rows of ten typed
// properties (default 10,000,000) in flush-sized chunks of 16,384 rows. Run it at two sizes to
// see that memory follows the row-group size, not the row count:
//
//   node_sst_writer_bench 1000000
//   node_sst_writer_bench 10000000
//
// Rows are made chunk by chunk; the time spent making them is reported apart. Prints figures;
// asserts nothing.
#include <arrow/buffer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"

using namespace zelkra;
using namespace zelkra::storage::sst::nodes;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;
using Kind = catalog::DataType::Kind;

namespace {

constexpr uint64_t kChunkRows = 16384;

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

core::NodeId id_of(uint64_t n) {
  core::NodeId id;
  // The order in the first eight bytes, spread bits after them so that ids do not compress
  // unrealistically well.
  const uint64_t mixed = n * 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 8; ++i) {
    id.bytes[7 - i] = static_cast<uint8_t>(n >> (8 * i));
    id.bytes[15 - i] = static_cast<uint8_t>(mixed >> (8 * i));
  }
  return id;
}

NodeSstRow row(uint64_t n) {
  static const char* kCities[] = {"Oslo", "Lima", "Kyiv", "Pune", "Turin", "Accra", "Quito"};
  core::NodeWriteRecord record;
  record.schema_version = 1;
  record.labels = {0};
  auto& p = record.properties;
  p.emplace("age", core::Value::i64(static_cast<int64_t>(n % 97)));
  p.emplace("score", core::Value::f64(static_cast<double>(n % 10007) / 7.0));
  p.emplace("name", core::Value::str("person-" + std::to_string(n)));
  p.emplace("active", core::Value::boolean(n % 3 == 0));
  p.emplace("rank", core::Value::i64(static_cast<int64_t>(n % 1000)));
  p.emplace("born", core::Value::date(static_cast<int32_t>(n % 20000)));
  p.emplace("seen", core::Value::datetime(static_cast<int64_t>(1700000000000000 + n * 1000)));
  p.emplace("city", core::Value::str(kCities[n % 7]));
  p.emplace("bio", core::Value::str("bio of person " + std::to_string(n * 31)));
  p.emplace("token", core::Value::bytes({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                         static_cast<uint8_t>(n >> 16)}));
  return NodeSstRow{storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), id_of(n),
                    n + 1};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  NodeSstWriter writer(person(), NodeSstWriterOptions::for_table(rows), kChunkRows);
  double making = 0;
  const auto start = Clock::now();
  std::vector<NodeSstRow> chunk;
  for (uint64_t done = 0; done < rows;) {
    const auto made = Clock::now();
    chunk.clear();
    for (uint64_t i = 0; i < kChunkRows && done < rows; ++i, ++done) chunk.push_back(row(done));
    making += seconds_since(made);
    for (auto& r : chunk) writer.push_row(std::move(r));
  }
  const NodeSstSummary summary = std::move(writer).finish();
  const double total = seconds_since(start);
  const double writing = total - making;
  std::printf("rows: %llu x 10 properties, row groups of %llu rows, chunks of %llu\n",
              static_cast<unsigned long long>(summary.row_count),
              static_cast<unsigned long long>(row_group_rows_from_env()),
              static_cast<unsigned long long>(kChunkRows));
  std::printf("writer: %.0f rows/s (%.2f s; making the rows took another %.2f s)\n",
              static_cast<double>(rows) / writing, writing, making);
  std::printf("object: %.1f MiB, bloom %s\n",
              static_cast<double>(summary.bytes->size()) / (1024.0 * 1024.0),
              summary.bloom ? "kept" : "dropped");
  std::printf("peak RSS: %.1f MiB\n", peak_rss_mib());
  return 0;
}
