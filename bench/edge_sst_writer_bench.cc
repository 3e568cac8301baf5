// Edge SST writer figures: edges per second, spool bytes and peak resident memory writing N
// edges of one edge type (default 10,000,000) as a forward table with its edge-point side-car,
// then as the inverse table. Keys have 1 to 16 partners, one key in 100,000 is a hub of 2,000,
// every tenth edge is a tombstone and live edges carry a declared weight and an overflow
// object. Run it at two sizes to see that memory does not follow the edge count:
//
//   edge_sst_writer_bench 1000000
//   edge_sst_writer_bench 10000000
//
// Edges are made one at a time as they are pushed; nothing is kept. The finish (the sections
// laid out and checksummed) is timed apart, wall and CPU: with
// ZELKRA_EDGE_CHECKSUMS_WHILE_WRITING=0 it reads the sections back for their checksums. Prints
// figures; asserts nothing.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench_timing.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

using namespace zelkra;
using namespace zelkra::storage::sst::edges;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;

namespace {

core::NodeId id_of(uint64_t order, uint64_t salt) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(order >> (56 - 8 * i));
  const uint64_t mixed = (order ^ salt) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(mixed >> (8 * i));
  return id;
}

// The side-car entries go to a spool of their own, as the paged index builder keeps them.
class SpoolingEdgePointSink : public EdgePointSink {
 public:
  void push(std::string_view key, std::string_view value) override {
    spool_.write_all(key);
    spool_.write_all(value);
    ++entries_;
  }
  Finished finish() override { return {spool_.length(), entries_}; }

 private:
  EdgeSpool spool_;
  uint64_t entries_ = 0;
};

double cpu_seconds() {
  timespec at{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) + 1e-9 * static_cast<double>(at.tv_nsec);
}

void run(uint64_t edges, bool inverse) {
  EdgeSstWriterOptions options;
  options.edge_type = "KNOWS";
  options.property_names = {"weight"};
  options.inverse = inverse;
  options.expected_keys = edges / 8 + 1;
  EdgeSstWriter writer(options, std::make_unique<SpoolingEdgePointSink>());
  std::mt19937_64 rng(42);
  const Clock::time_point start = Clock::now();
  EdgeSstRecord record;
  record.properties.resize(1);
  uint64_t pushed = 0;
  for (uint64_t key = 0; pushed < edges; ++key) {
    const uint64_t degree = key % 100000 == 50000 ? 2000 : 1 + rng() % 16;
    record.key = id_of(key, 1);
    uint64_t partner = rng() % 1024;
    for (uint64_t j = 0; j < degree && pushed < edges; ++j, ++pushed) {
      partner += 1 + rng() % 4096;
      record.partner = id_of(partner, 2);
      record.lsn = 1 + pushed;
      record.tombstone = pushed % 10 == 9;
      if (record.tombstone) {
        record.overflow_json.reset();
        record.properties[0].reset();
      } else {
        record.overflow_json = "{\"since\":" + std::to_string(2000 + pushed % 25) + "}";
        record.properties[0] = std::to_string(rng() % 1000);
      }
      writer.push_edge(record);
    }
  }
  const double push_seconds = seconds_since(start);
  const double cpu_before_finish = cpu_seconds();
  EdgeSstSummary summary = std::move(writer).finish();
  const double total = seconds_since(start);
  const double finish_cpu = cpu_seconds() - cpu_before_finish;
  const uint64_t sidecar = summary.edge_point ? summary.edge_point_info.length : 0;
  std::printf(
      "%-8s %11llu edges  %6.2f s (push %6.2f s, finish %5.3f s, %5.3f s CPU)  %10.0f edges/s  "
      "table %8.1f MiB  side-car %8.1f MiB  keys %llu  peak RSS %7.1f MiB\n",
      inverse ? "inverse" : "forward", static_cast<unsigned long long>(summary.edge_count), total,
      push_seconds, total - push_seconds, finish_cpu, static_cast<double>(edges) / total,
      static_cast<double>(summary.length) / (1 << 20), static_cast<double>(sidecar) / (1 << 20),
      static_cast<unsigned long long>(summary.key_count), peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  std::printf("peak RSS before writing: %.1f MiB\n", peak_rss_mib());
  run(edges, false);
  run(edges, true);
  return 0;
}
