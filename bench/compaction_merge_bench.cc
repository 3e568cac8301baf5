// Compaction merges: node rows per second, edges per second and the peak resident memory of the
// merge alone, for 2 to 16 input tables whose keys overlap 0 to 100%.
//
//   compaction_merge_bench                       the sweep below at 1,000,000 rows
//   compaction_merge_bench sweep 10000000        the sweep at 10,000,000 rows
//   compaction_merge_bench nodes 1000000 4 50    one merge: kind, total input rows, inputs, overlap
//   %
//
// The inputs are written first by the node and edge table writers into unnamed spool files and
// mapped, as fetched inputs are; the peak memory (VmHWM, reset before the merge) is that of the
// merge. Each configuration runs in a child process of its own. The node sweep also times the
// flush's node table build over the same number of rows, the rate the merge is measured against.
// Prints figures; asserts nothing.
#include <arrow/buffer.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/compaction/compaction_input.h"
#include "zelkra/storage/compaction/edge_merge.h"
#include "zelkra/storage/compaction/node_merge.h"
#include "zelkra/storage/flush/node_table_build.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

core::NodeId id_of(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

// The resident peak since the last reset, in MiB.
double hwm_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

void reset_hwm() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// Key n of input i: the shared keys [0, shared) are in every input, the rest of each input's
// keys are its own.
uint64_t key_of(uint64_t j, uint64_t i, uint64_t per_input, uint64_t shared) {
  return j < shared ? j : shared + i * (per_input - shared) + (j - shared);
}

SharedBytes payload_of(uint64_t n, uint64_t i) {
  static const char* kCities[] = {"Oslo", "Lima", "Kyiv", "Pune", "Turin", "Accra", "Quito"};
  core::NodeWriteRecord record;
  record.schema_version = 1;
  record.labels = {static_cast<uint32_t>(n % 3)};
  auto& p = record.properties;
  for (int k = 0; k < 4; ++k) {
    const std::string s = std::to_string(k);
    p.emplace("int" + s, core::Value::i64(static_cast<int64_t>((n * (k + 3) + i) % 9973)));
    p.emplace("text" + s, core::Value::str(std::string(kCities[(n + k) % 7]) + "-" +
                                           std::to_string(n % (1000 * (k + 1)))));
  }
  p.emplace("active", core::Value::boolean(n % 3 == 0));
  return SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
}

struct Config {
  uint64_t rows;  // over all inputs
  uint64_t inputs;
  uint64_t overlap;  // percent of each input's keys shared by all inputs
};

void run_nodes(const Config& c) {
  const uint64_t per_input = c.rows / c.inputs;
  const uint64_t shared = per_input * c.overlap / 100;
  std::vector<compaction::NodeMergeSource> sources;
  uint64_t input_bytes = 0;
  for (uint64_t i = 0; i < c.inputs; ++i) {
    sst::nodes::NodeSstWriter writer(catalog::LabelDef{},
                                     sst::nodes::NodeSstWriterOptions::for_table(per_input), 16384);
    for (uint64_t j = 0; j < per_input; ++j) {
      const uint64_t n = key_of(j, i, per_input, shared);
      const bool tombstone = (n + i) % 10 == 9;
      writer.push_row(
          {tombstone ? SharedBytes() : payload_of(n, i), id_of(n), i * per_input + j + 1});
    }
    sst::nodes::NodeSstSummary table = std::move(writer).finish();
    const uint64_t length = static_cast<uint64_t>(table.bytes->size());
    input_bytes += length;
    // Mapped as a fetched input is, so that the merge can let go of the pages it read through.
    sources.push_back({compaction::map_input_file(table.file->get(), length), table.min_key});
  }
  const catalog::Schema schema;
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A", "B", "C"});
  reset_hwm();
  const auto start = Clock::now();
  compaction::NodeMergeOutput out = compaction::merge_node_inputs(
      {std::move(sources), catalog::LabelDef{}, schema, dict, core::Uuid::new_v7(), true});
  const double seconds = seconds_since(start);
  std::printf(
      "nodes  rows %9llu inputs %2llu overlap %3llu%%  %6.2f s  %9.0f input rows/s  "
      "out %9llu rows  inputs %6.1f MiB  peak %7.1f MiB\n",
      (unsigned long long)(per_input * c.inputs), (unsigned long long)c.inputs,
      (unsigned long long)c.overlap, seconds, per_input * c.inputs / seconds,
      (unsigned long long)out.table.row_count, input_bytes / 1048576.0, hwm_mib());
}

void run_flush(uint64_t rows) {
  std::vector<flush::FlushNodeRow> memtable;
  memtable.reserve(rows);
  for (uint64_t n = 0; n < rows; ++n) {
    memtable.push_back({n % 10 == 9 ? SharedBytes() : payload_of(n, 0), id_of(n), n + 1});
  }
  const NamespacePaths paths{"", "bench"};
  const catalog::Schema schema;
  const catalog::LabelDict dict = catalog::LabelDict::from_names({"A", "B", "C"});
  const auto start = Clock::now();
  flush::FlushBuildOutput out = flush::build_node_table_output(paths, memtable, schema, dict);
  const double seconds = seconds_since(start);
  std::printf(
      "flush  rows %9llu                         %6.2f s  %9.0f rows/s (node table build)\n",
      (unsigned long long)rows, seconds, rows / seconds);
}

void run_edges(const Config& c) {
  const uint64_t per_input = c.rows / c.inputs;
  const uint64_t shared = per_input * c.overlap / 100;
  std::vector<compaction::EdgeMergeSource> sources;
  uint64_t input_bytes = 0;
  for (uint64_t i = 0; i < c.inputs; ++i) {
    sst::edges::EdgeSstWriterOptions options;
    options.edge_type = "KNOWS";
    options.property_names = {"w"};
    options.expected_keys = 0;
    sst::edges::EdgeSstWriter writer(std::move(options));
    sst::edges::EdgeSstRecord record;
    for (uint64_t j = 0; j < per_input; ++j) {
      const uint64_t n = key_of(j, i, per_input, shared);
      record.key = id_of(n / 8);
      record.partner = id_of(n % 8 + 1000000000000ull);
      record.lsn = i * per_input + j + 1;
      record.tombstone = (n + i) % 10 == 9;
      record.properties = {record.tombstone ? std::nullopt
                                            : std::optional<std::string>(std::to_string(n % 977))};
      record.overflow_json =
          record.tombstone ? std::nullopt : std::optional<std::string>(R"({"since":2024})");
      writer.push_edge(record);
    }
    sst::edges::EdgeSstSummary summary = std::move(writer).finish();
    // The image in an unnamed file, mapped like a fetched input.
    SpoolTempFile spool = SpoolTempFile::create();
    spool.write_all(summary.header);
    std::string chunk(1 << 20, '\0');
    for (UniqueFd& part : summary.parts) {
      for (ssize_t got; (got = ::read(part.get(), chunk.data(), chunk.size())) > 0;) {
        spool.write_all(std::string_view(chunk.data(), static_cast<size_t>(got)));
      }
    }
    spool.sync();
    input_bytes += summary.length;
    sources.push_back({compaction::map_input_file(spool.fd(), summary.length), "bench"});
  }
  catalog::EdgeTypeDef type;
  type.name = "KNOWS";
  type.properties.push_back(catalog::PropertyDef{"w", {catalog::DataType::Kind::Int64}});
  reset_hwm();
  const auto start = Clock::now();
  sst::edges::EdgeSstSummary out =
      compaction::merge_edge_inputs({std::move(sources), "KNOWS", type, false, true});
  const double seconds = seconds_since(start);
  std::printf(
      "edges  rows %9llu inputs %2llu overlap %3llu%%  %6.2f s  %9.0f input edges/s "
      "out %9llu edges inputs %6.1f MiB  peak %7.1f MiB\n",
      (unsigned long long)(per_input * c.inputs), (unsigned long long)c.inputs,
      (unsigned long long)c.overlap, seconds, per_input * c.inputs / seconds,
      (unsigned long long)out.edge_count, input_bytes / 1048576.0, hwm_mib());
}

// Runs `body` in a child process, so that each figure of peak memory is its own.
template <class Body>
void in_child(Body body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "sweep";
  const uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  if (mode == "flush") {
    run_flush(rows);
    return 0;
  }
  if (mode == "nodes" || mode == "edges") {
    const Config c{rows, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4,
                   argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 50};
    mode == "nodes" ? run_nodes(c) : run_edges(c);
    return 0;
  }
  in_child([&] { run_flush(rows); });
  for (const uint64_t inputs : {2, 4, 8, 16}) {
    for (const uint64_t overlap : {0, 50, 100}) {
      in_child([&] { run_nodes({rows, inputs, overlap}); });
    }
  }
  for (const uint64_t inputs : {2, 4, 8, 16}) {
    for (const uint64_t overlap : {0, 50, 100}) {
      in_child([&] { run_edges({rows, inputs, overlap}); });
    }
  }
  return 0;
}
