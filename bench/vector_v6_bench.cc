// Vector v6 segment figures at dimensions 128 and 768: building a delta segment of N live rows
// (one native-filter property of 16 values, every tenth node suppressed) through the flush's
// checked push and the external builder within the flush budget, then exact segment searches (k =
// 10) over it, unfiltered and restricted to one filter value. Prints build rows/s and scanned
// vectors/s for each dimension and the peak RSS. Asserts only that every search returns k hits.
// Usage: vector_v6_bench [rows at 128] [rows at 768] [queries] (defaults 100,000, 20,000, 20).
#include <arrow/buffer.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_timing.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/vector/delta/exact_search.h"
#include "zelkra/storage/search/vector/delta/external_builder.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::vector_v6;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;

namespace {

// Serves ranges of the finished spool file from a read-only mapping, as the byte-range cache
// serves a cached object.
class SpoolRangeSource : public RangeSource {
 public:
  SpoolRangeSource(SpoolTempFile file, uint64_t length) : file_(std::move(file)), length_(length) {
    void* at = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, file_.fd(), 0);
    if (at == MAP_FAILED) std::abort();
    base_ = static_cast<const uint8_t*>(at);
  }
  ~SpoolRangeSource() override { ::munmap(const_cast<uint8_t*>(base_), length_); }
  Bytes read_range(uint64_t start, uint64_t end) override {
    return std::make_shared<arrow::Buffer>(base_ + start, static_cast<int64_t>(end - start));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    for (const auto& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }

 private:
  SpoolTempFile file_;
  uint64_t length_;
  const uint8_t* base_ = nullptr;
};

core::NodeId node_number(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return id;
}

void run(uint32_t dim, uint64_t nodes, int queries) {
  catalog::VectorIndexDescriptor descriptor;
  descriptor.name = "bench";
  descriptor.dim = dim;
  descriptor.metric = catalog::VectorMetric::Cosine;
  descriptor.r = 16;
  descriptor.l_build = 32;
  descriptor.alpha = 1.2f;
  catalog::SearchLsmState lineage;
  lineage.index_name = "bench";
  lineage.catalog_signature = "bench";
  lineage.generation_id = core::Uuid::new_v7();
  VectorV6Generation generation{{{1, 2}}, {"group"}, core::Uuid::new_v7()};

  std::mt19937_64 rng(dim);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<VectorV6Payload> payloads(64);
  for (uint64_t i = 0; i < payloads.size(); ++i) {
    payloads[i].components.resize(dim);
    for (float& c : payloads[i].components) c = unit(rng);
    payloads[i].filter_values["group"] = search::FilterValue::i64(static_cast<int64_t>(i % 16));
  }
  // Fed as the flush feeds it: validation, fingerprint and live delta per node.
  const auto build_start = Clock::now();
  auto builder = VectorV6ExternalBuilder::create(lineage, descriptor, generation,
                                                 VectorV6BuildLimits{256, 3, 64ull << 20, 4'096},
                                                 std::nullopt);
  for (uint64_t n = 0; n < nodes; ++n) {
    VectorV6Payload& p = payloads[n % payloads.size()];
    p.components[0] = static_cast<float>(n);  // distinct vectors, as a real flush has
    if (n % 10 == 9) {
      checked_vector_push(builder, node_number(n), n + 1, &p, nullptr);
    } else {
      checked_vector_push(builder, node_number(n), n + 1, nullptr, &p);
    }
  }
  FinishedVectorV6Segment finished = *std::move(builder).finish();
  const double build_seconds = seconds_since(build_start);
  const uint64_t live = finished.stats.live_count;

  auto source = std::make_shared<SpoolRangeSource>(std::move(finished.file), finished.length);
  const auto open = open_segment(source, finished.length, lineage, finished.segment, descriptor);
  std::vector<float> query(dim);
  double scan_seconds = 0, filtered_seconds = 0;
  uint64_t filtered_rows = 0;
  for (int q = 0; q < queries; ++q) {
    for (float& c : query) c = unit(rng);
    auto start = Clock::now();
    if (exact_search({open, query, 10, {}}).hits.size() != 10) std::abort();
    scan_seconds += seconds_since(start);
    start = Clock::now();
    const VectorSegmentResult filtered =
        exact_search({open, query, 10, {{"group", {search::FilterValue::i64(q % 16)}}}});
    filtered_seconds += seconds_since(start);
    if (filtered.hits.size() != 10) std::abort();
    filtered_rows += filtered.matched;
  }
  std::printf("dim %u: %llu mutations (%llu live) built in %.3f s: %.0f rows/s, %.1f MiB object\n",
              dim, static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(live),
              build_seconds, static_cast<double>(nodes) / build_seconds,
              static_cast<double>(finished.length) / (1 << 20));
  std::printf(
      "dim %u: exact scan %.0f vectors/s (%.2f ms per query); filtered to 1/16: %.2f ms "
      "per query, %.0f matched vectors/s\n",
      dim, static_cast<double>(live) * queries / scan_seconds, scan_seconds * 1e3 / queries,
      filtered_seconds * 1e3 / queries, static_cast<double>(filtered_rows) / filtered_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows_128 = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const uint64_t rows_768 = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20'000;
  const int queries = argc > 3 ? std::atoi(argv[3]) : 20;
  run(128, rows_128, queries);
  run(768, rows_768, queries);
  std::printf("peak RSS %.1f MiB\n", peak_rss_mib());
  return 0;
}
