// Text v4 segment open and dictionary reads over a large base segment in a memory store, read
// through a pinned range source and the process-wide byte-range cache:
//
//   open   the requests and bytes of opening the segment (one HEAD, the batched magic and
//          trailer probe, the footer), cold (nothing cached) and warm (a second open of the
//          same object, its ranges in the byte-range cache)
//   dict   the dictionary block cache of one opened segment: lookups of sampled terms, each
//          reading its dictionary block; cold is the first pass, warm the same sample again.
//          The hit rate is 1 - range reads / lookups.
//
// Defaults: 1,000,000 documents of 1 to 8 tokens over a 200,000-term Zipf-like vocabulary,
// posting blocks of 128 documents, dictionary blocks of 128 terms, 20,000 sampled lookups.
// Building the segment holds its sort records in memory (a few GB at the default size): run it
// through bigrun. Prints figures; asserts nothing.
//
//   text_v4_open_bench [documents] [lookups]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"

namespace {

using namespace zelkra::storage;
using namespace zelkra::storage::text_v4;
using Clock = std::chrono::steady_clock;

// Counts what passes through to the pinned source: requests and bytes asked for.
class MeteredSource : public RangeSource {
 public:
  explicit MeteredSource(std::shared_ptr<RangeSource> inner) : inner_(std::move(inner)) {}
  Bytes read_range(uint64_t start, uint64_t end) override {
    ++requests;
    bytes += end - start;
    return inner_->read_range(start, end);
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    ++requests;
    for (const auto& r : ranges) bytes += r.size();
    return inner_->read_ranges(ranges);
  }
  uint64_t requests = 0;
  uint64_t bytes = 0;

 private:
  std::shared_ptr<RangeSource> inner_;
};

std::vector<testing::CorpusDocument> corpus(size_t count) {
  std::mt19937_64 rng(84);
  std::vector<double> weights;
  for (int i = 0; i < 200'000; ++i) weights.push_back(1.0 / (1.0 + i));
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  std::vector<testing::CorpusDocument> docs(count);
  for (size_t d = 0; d < count; ++d) {
    docs[d].id = testing::corpus_node(d + 1);
    docs[d].lsn = 1 + d % 1000;
    const int length = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < length; ++i) docs[d].tokens.push_back("t" + std::to_string(zipf(rng)));
  }
  return docs;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t documents = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t lookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20'000;
  auto t = Clock::now();
  const testing::BuiltSegment built = testing::build_segment(corpus(documents), {128, 128, {}});
  std::printf("segment: %zu documents, %zu dictionary blocks, %.1f MiB, built in %.0f ms\n",
              documents, built.footer.dictionary.size(), built.object.size() / 1048576.0,
              ms_since(t));

  search::SearchObjectContext context;
  auto store = std::make_shared<InMemoryObjectStore>();
  context.store = store;
  context.paths.namespace_ = "bench";
  zelkra::catalog::SstDescriptor descriptor;
  descriptor.id = built.segment.sst_id;
  descriptor.kind = zelkra::catalog::SstKind::TextIndex;
  descriptor.path = "sst/level0/bench.ft4";
  descriptor.size_bytes = built.object.size();
  store->put(context.paths.join({descriptor.path}), built.object);

  std::shared_ptr<TextV4Segment> segment;
  for (const char* pass : {"cold", "warm"}) {
    t = Clock::now();
    const auto pinned = search::fetch_search_object(context, descriptor);
    const auto metered =
        std::make_shared<MeteredSource>(std::shared_ptr<RangeSource>(pinned->clone()));
    const auto before_store = pinned->counters().store_requests.load();
    segment = open_segment(metered, pinned->size(), built.state, built.segment);
    std::printf(
        "open %s: %llu range requests, %llu bytes asked, %llu store requests "
        "(+1 HEAD), %.2f ms\n",
        pass, static_cast<unsigned long long>(metered->requests),
        static_cast<unsigned long long>(metered->bytes),
        static_cast<unsigned long long>(pinned->counters().store_requests.load() - before_store),
        ms_since(t));
  }

  std::mt19937_64 rng(7);
  std::vector<size_t> sample(lookups);
  for (auto& s : sample) s = rng() % built.footer.dictionary.size();
  auto* metered = static_cast<MeteredSource*>(segment->source.get());
  for (const char* pass : {"cold", "warm"}) {
    const uint64_t before = metered->requests;
    t = Clock::now();
    for (size_t s : sample) read_dictionary_block(*segment, segment->footer.dictionary[s]);
    const uint64_t reads = metered->requests - before;
    std::printf("dict %s: %zu lookups, %llu range reads, hit rate %.3f, %.1f ms, %.2f MiB held\n",
                pass, lookups, static_cast<unsigned long long>(reads),
                1.0 - static_cast<double>(reads) / static_cast<double>(lookups), ms_since(t),
                segment->dictionary_cache.charged_bytes / 1048576.0);
  }
  return 0;
}
