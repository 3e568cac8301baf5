// Vector v5 base segments: build throughput and peak memory, then top-k queries per second on one
// thread at the smallest page budget that reaches a recall target, with the segment read through
// the byte-range cache. Driven by vector_v5_side_by_side.py, which writes the vectors, the
// queries and the exact neighbours as raw little-endian files:
//
//   vector_v5_bench --vectors F --queries F --truth F --dim D --metric cosine|dot|euclidean
//                   [--k 10] [--recall 0.95] [--multiplier 8] [--spool DIR]
//                   [--page-cache-mib 1024] [--pages P [--repeat R]]
//
// Queries keep the pages they decode in a decoded page cache of the given budget (a client's
// default search-segment budget; 0 for none), as a client's queries do; at the chosen setting
// the same queries are timed once more without it (result_qps_uncached), reading every page
// through the byte-range cache and decoding it again. Each page count tried prints its recall
// and the share of the true neighbours its pages hold ("held"); default_recall is the recall at
// 4 pages, what a query of the default beam visits.
//
// With --pages the sweep is left out: the queries run R times (default 20) at P pages after one
// warming run, and only their rate is printed (result_qps, and result_qps_cpu per second of the
// thread's CPU time) -- a steady loop to profile.
//
// vectors and queries: f32 rows of D; truth: per query k u32 row numbers, best first.
// Prints one "key value" line per figure.
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/vector/base/base_query.h"
#include "zelkra/storage/search/vector/base/segment_build.h"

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
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  reset_peak_rss();
  std::string vectors_path, queries_path, truth_path, metric = "euclidean", spool = "/tmp";
  uint32_t dim = 0;
  size_t k = 10, multiplier = 8;
  uint64_t page_cache_mib = 1024;
  size_t fixed_pages = 0, repeat = 20;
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
    else if (flag == "--page-cache-mib")
      page_cache_mib = std::stoull(value);
    else if (flag == "--pages")
      fixed_pages = std::stoul(value);
    else if (flag == "--repeat")
      repeat = std::stoul(value);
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
  DecodedPageCache page_cache(page_cache_mib << 20);
  DecodedPageCache* const cache = page_cache_mib == 0 ? nullptr : &page_cache;

  auto run_all = [&](size_t p, size_t* found, DecodedPageCache* page_cache, size_t rerank) {
    for (size_t qi = 0; qi < nq; ++qi) {
      const VectorV5SearchResult r =
          search(VectorV5Query{segment,
                               std::span<const float>(queries.data() + qi * dim, dim),
                               {},
                               k,
                               p,
                               p,
                               rerank,
                               nullptr,
                               page_cache});
      if (found == nullptr) continue;
      std::set<uint32_t> best(truth.begin() + qi * truth_k, truth.begin() + qi * truth_k + k);
      for (const auto& h : r.hits) *found += best.count(static_cast<uint32_t>(row_of(h.node)));
    }
  };
  struct Setting {
    double recall = 0, qps = 0;
  };
  // One page count: recall (the run also warms the page cache), the share of the true
  // neighbours the visited pages hold at all (every row of them reranked exactly: the most any
  // rerank could find), then the timed run.
  auto measure = [&](size_t p) {
    size_t found = 0, held = 0;
    run_all(p, &found, cache, multiplier);
    run_all(p, &held, cache, n);
    const uint64_t bytes_before = source->counters().bytes_returned;
    const auto start = bench::Clock::now();
    run_all(p, nullptr, cache, multiplier);
    const double seconds = bench::seconds_since(start);
    const double total = static_cast<double>(nq * k);
    const Setting s{static_cast<double>(found) / total, static_cast<double>(nq) / seconds};
    fmt::print("pages {} recall {:.4f} held {:.4f} qps {:.0f} bytes_per_query {:.0f}\n", p,
               s.recall, static_cast<double>(held) / total, s.qps,
               static_cast<double>(source->counters().bytes_returned - bytes_before) / nq);
    return s;
  };
  if (fixed_pages > 0) {
    run_all(fixed_pages, nullptr, cache, multiplier);
    const auto start = bench::Clock::now();
    const double cpu_start = thread_cpu_seconds();
    for (size_t i = 0; i < repeat; ++i) run_all(fixed_pages, nullptr, cache, multiplier);
    const double timed = static_cast<double>(nq * repeat);
    fmt::print("result_qps {:.0f}\n", timed / bench::seconds_since(start));
    // Per CPU second of this thread: steadier than the wall clock on a shared machine.
    fmt::print("result_qps_cpu {:.0f}\n", timed / (thread_cpu_seconds() - cpu_start));
    return 0;
  }
  // Pages per query doubled until the recall target is met, then bisected down to the least
  // page count that meets it.
  size_t low = 0, high = 1;
  Setting best = measure(high);
  while (best.recall < target && high < pages) {
    low = high;
    high = std::min(pages, high * 2);
    best = measure(high);
  }
  while (best.recall >= target && high - low > 1) {
    const size_t middle = (low + high) / 2;
    const Setting s = measure(middle);
    if (s.recall >= target) {
      high = middle;
      best = s;
    } else {
      low = middle;
    }
  }
  fmt::print("result_pages {}\nresult_recall {:.4f}\nresult_qps {:.0f}\n", high, best.recall,
             best.qps);
  const auto uncached_start = bench::Clock::now();
  run_all(high, nullptr, nullptr, multiplier);
  fmt::print("result_qps_uncached {:.0f}\n",
             static_cast<double>(nq) / bench::seconds_since(uncached_start));
  fmt::print("page_cache_mib_used {:.1f}\n", static_cast<double>(page_cache.usage()) / 1048576.0);
  // Recall at the default page count of a query with the default beam (4 pages).
  const size_t default_pages = std::min<size_t>(pages, 4);
  size_t found_default = 0;
  run_all(default_pages, &found_default, cache, multiplier);
  fmt::print("default_recall {:.4f}\n",
             static_cast<double>(found_default) / static_cast<double>(nq * k));
  return 0;
}
