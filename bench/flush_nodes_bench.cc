// Node table build of a flush: rows per second, the time of each phase and peak resident memory
// for N memtable node rows (default 1,000,000) of 20 properties under one to three labels, every
// tenth row a tombstone. Each payload is parsed once; the phases share the parsed batch.
//
//   flush_nodes_bench 1000000
//
// The payloads (the memtable's share of memory) are made first and reported apart. Prints
// figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/flush/node_table_build.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;

namespace {

// Writes n big-endian into bytes 0 to 7 and a multiplied copy into bytes 8 to 15. The first half
// alone keeps ids distinct and makes their byte order follow n: for n = 258, byte 6 is 1 and byte
// 7 is 2.
core::NodeId id_of(uint64_t n) {
  core::NodeId id;
  const uint64_t mixed = n * 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 8; ++i) {
    id.bytes[7 - i] = static_cast<uint8_t>(n >> (8 * i));
    id.bytes[15 - i] = static_cast<uint8_t>(mixed >> (8 * i));
  }
  return id;
}

// Derives every value from n alone, so the same count gives the same rows in each run. Rows 9, 19,
// 29 and so on carry a null payload and no record. The third field is n + 1, so it starts at 1 and
// rises with the id.
flush::FlushNodeRow row(uint64_t n) {
  if (n % 10 == 9) return flush::FlushNodeRow{nullptr, id_of(n), n + 1};
  static const char* kCities[] = {"Oslo", "Lima", "Kyiv", "Pune", "Turin", "Accra", "Quito"};
  core::NodeWriteRecord record;
  record.schema_version = 1;
  // Gives n % 3 + 1 labels: row 5 gets 0, 1 and 2, row 6 only 0. These ids must stay within the
  // three names main puts in the label dictionary.
  for (uint32_t l = 0; l <= n % 3; ++l) record.labels.push_back(l);
  auto& p = record.properties;
  // Five rounds of three properties, plus the five set below, make the 20 that main prints. For n
  // = 12 and k = 2 the text is "Oslo-12", since (12 + 2) % 7 is 0.
  for (int k = 0; k < 5; ++k) {
    const std::string s = std::to_string(k);
    p.emplace("int" + s, core::Value::i64(static_cast<int64_t>((n * (k + 3)) % 9973)));
    p.emplace("float" + s, core::Value::f64(static_cast<double>(n % 10007) / (k + 7.0)));
    p.emplace("text" + s, core::Value::str(std::string(kCities[(n + k) % 7]) + "-" +
                                           std::to_string(n % (1000 * (k + 1)))));
  }
  p.emplace("active", core::Value::boolean(n % 3 == 0));
  p.emplace("born", core::Value::date(static_cast<int32_t>(n % 20000)));
  p.emplace("seen", core::Value::datetime(static_cast<int64_t>(1700000000000000 + n * 1000)));
  p.emplace("token", core::Value::bytes({static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}));
  // Differs in each row, unlike the cycling values above, so this column hardly repeats.
  p.emplace("bio", core::Value::str("bio of node " + std::to_string(n * 31)));
  return flush::FlushNodeRow{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), id_of(n),
                             n + 1};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const auto made = Clock::now();
  std::vector<flush::FlushNodeRow> rows;
  rows.reserve(count);
  uint64_t payload_bytes = 0;
  for (uint64_t n = 0; n < count; ++n) {
    rows.push_back(row(n));
    // Tombstones have no payload to measure, so they add nothing to the total.
    if (rows.back().payload) payload_bytes += rows.back().payload.size();
  }
  const double making = seconds_since(made);
  // Must be read before the build: a peak never falls, so the figure printed at the end also
  // covers the memory used for making the rows.
  const double rss_before = peak_rss_mib();

  // Left empty, so no property is declared to the build.
  catalog::Schema schema;
  const auto labels = catalog::LabelDict::from_names({"A", "B", "C"});
  flush::NodeTableBuildReport report;
  const auto start = Clock::now();
  flush::FlushBuildOutput out = flush::build_node_table_output(
      NamespacePaths{"", "bench"}, rows, schema, labels, core::process_env(), &report);
  const double total = seconds_since(start);

  const catalog::SstDescriptor& d = out.descriptor;
  std::printf(
      "rows: %llu (every tenth a tombstone) x 20 properties, %.1f MiB of payloads made in "
      "%.2f s\n",
      static_cast<unsigned long long>(count),
      static_cast<double>(payload_bytes) / (1024.0 * 1024.0), making);
  // The rate counts tombstones too, as count covers all rows.
  std::printf("build: %.0f rows/s (%.2f s), %zu batches\n", static_cast<double>(count) / total,
              total, report.batch_rows.size());
  std::printf(
      "phases (s): parse %.2f, table %.2f, labels %.2f, locator %.2f, pages %.2f, "
      "stats %.2f\n",
      report.parse_seconds, report.table_seconds, report.labels_seconds, report.locator_seconds,
      report.pages_seconds, report.stats_seconds);
  // A table without a label index prints 0.0 for it.
  std::printf(
      "objects (MiB): table %.1f, locator %.1f, pages %.1f, label index %.1f, bloom %s\n",
      static_cast<double>(d.size_bytes) / (1024.0 * 1024.0),
      static_cast<double>(d.node_locator->size_bytes) / (1024.0 * 1024.0),
      static_cast<double>(d.node_locator->property_pages->size_bytes) / (1024.0 * 1024.0),
      d.label_index ? static_cast<double>(d.label_index->size_bytes) / (1024.0 * 1024.0) : 0.0,
      out.bloom ? "kept" : "none");
  std::printf("per-label statistics: %zu\n", d.per_label_property_stats.size());
  std::printf("peak RSS: %.1f MiB (%.1f MiB with the payloads made, before the build)\n",
              peak_rss_mib(), rss_before);
  return 0;
}
