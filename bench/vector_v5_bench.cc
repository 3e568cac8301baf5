// Vector v5 base segments: build throughput and peak memory, then top-k queries per second on one
// thread at the smallest page budget that reaches a recall target, with the segment read through
// the byte-range cache. Driven by vector_v5_side_by_side.py, which writes the vectors, the
// queries and the exact neighbours as raw little-endian files:
//
//   vector_v5_bench --vectors F --queries F --truth F --dim D --metric cosine|dot|euclidean
//                   [--k 10] [--recall 0.95] [--multiplier 8] [--spool DIR]
//
// vectors and queries: f32 rows of D; truth: per query k u32 row numbers, best first.
// Prints one "key value" line per figure.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/vector_v5/base_query.h"
#include "zelkra/storage/vector_v5/segment_build.h"

namespace {

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::vector_v5;

template <class T>
std::vector<T> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<T> out(static_cast<size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

core::NodeId row_id(uint64_t i) {
  core::NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

uint64_t row_of(const core::NodeId& id) {
  uint64_t i = 0;
  for (int b = 8; b < 16; ++b) i = (i << 8) | id.bytes[b];
  return i;
}

// Peak resident memory (VmHWM) in MiB. The peak a process inherits from its parent across
// exec (the Python driver's) is cleared first by reset_peak_rss.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return bench::peak_rss_mib();
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  reset_peak_rss();
  std::string vectors_path, queries_path, truth_path, metric = "euclidean", spool = "/tmp";
  uint32_t dim = 0;
  size_t k = 10, multiplier = 8;
  double target = 0.95;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--vectors")
      vectors_path = value;
    else if (flag == "--queries")
      queries_path = value;
    else if (flag == "--truth")
      truth_path = value;
    else if (flag == "--dim")
      dim = static_cast<uint32_t>(std::stoul(value));
    else if (flag == "--metric")
      metric = value;
    else if (flag == "--k")
      k = std::stoul(value);
    else if (flag == "--recall")
      target = std::stod(value);
    else if (flag == "--multiplier")
      multiplier = std::stoul(value);
    else if (flag == "--spool")
      spool = value;
  }
  const std::vector<float> vectors = read_file<float>(vectors_path);
  const std::vector<float> queries = read_file<float>(queries_path);
  const std::vector<uint32_t> truth = read_file<uint32_t>(truth_path);
  const size_t n = vectors.size() / dim, nq = queries.size() / dim;
  const size_t truth_k = truth.size() / nq;

  catalog::VectorIndexDescriptor descriptor;
  descriptor.dim = dim;
  descriptor.metric = metric == "cosine" ? catalog::VectorMetric::Cosine
                      : metric == "dot"  ? catalog::VectorMetric::Dot
                                         : catalog::VectorMetric::Euclidean;
  const double rss_before = peak_rss_mib();
  const auto build_start = bench::Clock::now();
  VectorV5ExternalBuilder builder = VectorV5ExternalBuilder::create({spool, 268'435'456, 16384});
  for (size_t i = 0; i < n; ++i) {
    builder.push(row_id(i), std::span<const float>(vectors.data() + i * dim, dim), {});
  }
  auto built = build_segment(std::move(builder), descriptor, {});
  const double build_seconds = bench::seconds_since(build_start);
  fmt::print("build_vectors_per_s {:.0f}\n", static_cast<double>(n) / build_seconds);
  fmt::print("build_peak_rss_mib {:.1f}\n", peak_rss_mib());
  fmt::print("rss_before_build_mib {:.1f}\n", rss_before);
  fmt::print("build_logical_peak_mib {:.1f}\n", built->stats.peak_bytes / 1048576.0);
  fmt::print("index_bytes {}\n", built->length);
  fmt::print("pages {}\n", built->stats.page_count);

  const std::string object = built->file.read_at(0, built->length);
  built.reset();
  auto store = std::make_shared<InMemoryObjectStore>();
  const ObjectPath path = ObjectPath::from_text("bench/vector/base.vg");
  store->put(path, object);
  RangeCacheConfig config;
  config.namespace_ = "vector-v5-bench";
  config.ram_budget_bytes = object.size() * 2 + (64 << 20);
  config.max_entry_bytes = 1 << 20;
  config.page_bytes = 64 << 10;
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(path),
                                                         ImmutableRangeCache::build(config));
  const auto segment = std::make_shared<const VectorV5Segment>(open_segment(source, object.size()));
  const size_t pages = segment->footer.pages.size();

  // Pages per query raised until the recall target is met; warm the cache once per setting.
  for (size_t p = 1;; p = std::min(pages, p * 2)) {
    auto run_all = [&](size_t* found) {
      for (size_t qi = 0; qi < nq; ++qi) {
        const VectorV5SearchResult r =
            search(VectorV5Query{segment,
                                 std::span<const float>(queries.data() + qi * dim, dim),
                                 {},
                                 k,
                                 p,
                                 p,
                                 multiplier,
                                 nullptr});
        if (found == nullptr) continue;
        std::set<uint32_t> best(truth.begin() + qi * truth_k, truth.begin() + qi * truth_k + k);
        for (const auto& h : r.hits) *found += best.count(static_cast<uint32_t>(row_of(h.node)));
      }
    };
    size_t found = 0;
    run_all(&found);
    const uint64_t bytes_before = source->counters().bytes_returned;
    const auto start = bench::Clock::now();
    run_all(nullptr);
    const double seconds = bench::seconds_since(start);
    const double recall = static_cast<double>(found) / static_cast<double>(nq * k);
    fmt::print("pages {} recall {:.4f} qps {:.0f} bytes_per_query {:.0f}\n", p, recall,
               static_cast<double>(nq) / seconds,
               static_cast<double>(source->counters().bytes_returned - bytes_before) / nq);
    if (recall >= target || p == pages) {
      fmt::print("result_pages {}\nresult_recall {:.4f}\nresult_qps {:.0f}\n", p, recall,
                 static_cast<double>(nq) / seconds);
      break;
    }
  }
  return 0;
}
