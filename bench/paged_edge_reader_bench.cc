// Paged edge reader figures: point lookups per second and bytes read per lookup on tables whose
// keys all have one degree, for degrees 10 to 10^6, each table holding about N edges (default
// 2,000,000) written by the edge writer into the in-memory store.
//
//   cold    a reader over a source without the byte-range cache: every page a lookup needs is
//           fetched from the store and verified
//   cached  a reader over a source with an in-memory byte-range cache, after one pass over the
//           same lookups: pages come from the cache and are verified again
//
// "read/lookup" is what the reader asks of its source (the same in both rows); "store/lookup"
// is what reached the store. Prints figures; asserts nothing.
//
//   paged_edge_reader_bench [edges]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::sst::edges;
using Clock = std::chrono::steady_clock;

namespace {

core::NodeId id_of(uint64_t high, uint64_t low) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

// Partner j of key k: ascending in j, spread over the id space.
core::NodeId partner_of(uint64_t key, uint64_t j) {
  return id_of(j * 0x9E3779B9ull + 1, (key * 0x2545F4914F6CDD1Dull) ^ j);
}

std::string write_table(uint64_t keys, uint64_t degree) {
  EdgeSstWriterOptions options;
  options.edge_type = "KNOWS";
  options.expected_keys = keys;
  EdgeSstWriter writer(options);
  EdgeSstRecord record;
  for (uint64_t k = 0; k < keys; ++k) {
    record.key = id_of(k + 1, 7);
    for (uint64_t j = 0; j < degree; ++j) {
      record.partner = partner_of(k, j);
      record.lsn = k * degree + j + 1;
      record.tombstone = (k + j) % 11 == 0;
      writer.push_edge(record);
    }
  }
  EdgeSstSummary summary = std::move(writer).finish();
  std::string image = summary.header;
  image.reserve(summary.length);
  std::string chunk(1 << 20, '\0');
  for (UniqueFd& part : summary.parts) {
    for (;;) {
      const ssize_t n = ::read(part.get(), chunk.data(), chunk.size());
      if (n <= 0) break;
      image.append(chunk.data(), static_cast<size_t>(n));
    }
  }
  return image;
}

struct Figures {
  double lookups_per_second = 0;
  double read_per_lookup = 0;
  double store_per_lookup = 0;
};

Figures run(const std::shared_ptr<PinnedObjectRangeSource>& source,
            const std::vector<std::pair<core::NodeId, core::NodeId>>& lookups, bool warm) {
  const auto reader = PagedEdgeReader::open(source);
  if (warm) {
    for (const auto& [key, partner] : lookups) reader->lookup_edge(key, partner);
  }
  const uint64_t read_before = reader->io_counters().bytes_read;
  const uint64_t store_before = source->counters().store_bytes;
  const auto start = Clock::now();
  uint64_t found = 0;
  for (const auto& [key, partner] : lookups) found += reader->lookup_edge(key, partner) ? 1 : 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (found != lookups.size())
    std::fprintf(stderr, "missing edges: %llu\n", (unsigned long long)(lookups.size() - found));
  const double n = static_cast<double>(lookups.size());
  return {n / seconds, static_cast<double>(reader->io_counters().bytes_read - read_before) / n,
          static_cast<double>(source->counters().store_bytes - store_before) / n};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  std::printf("%9s %8s %10s %7s %12s %14s %14s\n", "degree", "keys", "object", "mode", "lookups/s",
              "read/lookup", "store/lookup");
  for (uint64_t degree = 10; degree <= 1000000; degree *= 10) {
    const uint64_t keys = std::max<uint64_t>(1, edges / degree);
    const std::string image = write_table(keys, degree);
    auto store = std::make_shared<InMemoryObjectStore>();
    const ObjectPath path = ObjectPath::from_text("bench/knows.edges");
    store->put(path, image);
    const ObjectMeta meta = store->head(path);

    std::mt19937_64 rng(degree);
    std::vector<std::pair<core::NodeId, core::NodeId>> lookups;
    for (int i = 0; i < 2000; ++i) {
      const uint64_t k = rng() % keys;
      lookups.emplace_back(id_of(k + 1, 7), partner_of(k, rng() % degree));
    }
    RangeCacheConfig config;
    config.namespace_ = "bench";
    config.ram_budget_bytes = 1ull << 30;
    config.max_entry_bytes = 1 << 20;
    config.page_bytes = 65536;
    const Figures cold =
        run(PinnedObjectRangeSource::open_with_cache(store, meta, nullptr), lookups, false);
    const Figures cached = run(
        PinnedObjectRangeSource::open_with_cache(store, meta, ImmutableRangeCache::build(config)),
        lookups, true);
    for (const auto& [mode, f] : {std::pair{"cold", cold}, std::pair{"cached", cached}}) {
      std::printf("%9llu %8llu %9.1fM %7s %12.0f %13.0fB %13.0fB\n", (unsigned long long)degree,
                  (unsigned long long)keys, static_cast<double>(image.size()) / (1 << 20), mode,
                  f.lookups_per_second, f.read_per_lookup, f.store_per_lookup);
    }
  }
  return 0;
}
