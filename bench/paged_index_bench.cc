// Paged index figures at 10M keys: build rate and peak RSS of the spooled Equality writer and
// of the ".nloc2" node locator side-car builder, then batched lookups per second through a
// pinned range source, cold (a fresh range cache per batch) and cached (every page already in
// the cache). Prints figures; asserts nothing. Usage: paged_index_bench [keys] (default 10M).
#include <arrow/buffer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/index/node_locator_sidecar.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/counting_object_store.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;

namespace {

// Ascending random 16-byte keys: big-endian counters with random gaps.
std::string key_at(uint64_t value) {
  // Starting from zero bytes, the loop writes the value big-endian into the last eight, so string
  // order equals numeric order. For value 258, byte 14 is 1 and byte 15 is 2.
  std::string key(16, '\0');
  for (int i = 0; i < 8; ++i) key[15 - i] = static_cast<char>(value >> (8 * i));
  // This byte is the same in every key, so it leaves the order unchanged.
  key[0] = 0x5A;
  return key;
}

// Every gap is between 1 and 1,000, so the values rise strictly and no key occurs twice. Ten
// million values reach at most 10^10, far from overflow.
std::vector<uint64_t> random_ascending(uint64_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> values(n);
  uint64_t v = 0;
  // The right-hand assignment runs first: v advances, then x takes the new v. Draws leaving
  // remainders 4 and 999 give 5 and 1,005.
  for (auto& x : values) x = v += 1 + rng() % 1000;
  return values;
}

std::string read_all(SpoolTempFile& file) { return file.read_at(0, file.file_length()); }

std::shared_ptr<ImmutableRangeCache> fresh_cache() {
  RangeCacheConfig config;
  config.namespace_ = "paged-index-bench";
  config.ram_budget_bytes = 2ull << 30;
  config.max_entry_bytes = 1ull << 20;
  config.page_bytes = 65536;
  return ImmutableRangeCache::build(config);
}

// Stores the object behind a counting store and times the same batches twice, first with a new
// cache per batch and then through one warmed source. The base goes into the target: 0 for an
// index at the start of the object, the value region's offset for node records.
void lookups(const char* name, const std::string& object, uint64_t base, PagedIndexKind kind,
             const std::vector<uint64_t>& values, std::mt19937_64& rng) {
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  const ObjectPath path = ObjectPath::from_text("bench/index");
  store->put(path, object);
  const ObjectMeta meta = store->head(path);
  constexpr int kBatches = 20;
  constexpr size_t kBatch = 10000;
  std::vector<std::vector<std::string>> batches(kBatches);
  for (auto& batch : batches) {
    // Keys are made before any timer starts and drawn with replacement, so a batch can repeat a
    // key. The list of values must not be empty.
    for (size_t i = 0; i < kBatch; ++i) batch.push_back(key_at(values[rng() % values.size()]));
  }
  const PagedIndexTarget target{"bench/index", base, kind};
  double cold = 0;
  uint64_t found = 0;
  for (const auto& batch : batches) {
    // The cache and source are set up before the clock starts, so cold time covers the lookup
    // alone.
    auto source = PinnedObjectRangeSource::open_with_cache(store, meta, fresh_cache());
    const auto start = Clock::now();
    found += PagedIndexReader::lookup_many(*source, batch, target).entries.size();
    cold += seconds_since(start);
  }
  // Taken before the warming pass, so the count covers the 20 cold batches and not the reads that
  // fill the shared cache.
  const uint64_t cold_gets = store->gets.load();
  auto source = PinnedObjectRangeSource::open_with_cache(store, meta, fresh_cache());
  // Untimed pass over every batch, so the timed rounds below ask only for keys already looked up
  // through this source.
  for (const auto& batch : batches) PagedIndexReader::lookup_many(*source, batch, target);
  const auto start = Clock::now();
  // Five rounds of 20 batches of 10,000 keys make 1,000,000 timed lookups.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& batch : batches) PagedIndexReader::lookup_many(*source, batch, target);
  }
  const double cached = seconds_since(start);
  // If the cold batches took 2 s together, this prints 200,000 / 2 = 100,000 keys/s and 2,000 / 20
  // = 100 ms per batch.
  std::printf(
      "%s lookups, batches of %zu keys: cold %.0f keys/s (%.1f ms per batch, %.0f GETs per "
      "batch), cached %.0f keys/s (%.1f ms per batch); %llu found\n",
      name, kBatch, kBatches * kBatch / cold, cold * 1000 / kBatches,
      static_cast<double>(cold_gets) / kBatches, kRounds * kBatches * kBatch / cached,
      cached * 1000 / (kRounds * kBatches), static_cast<unsigned long long>(found));
}

// The inner scope destroys the writer and the spooled index before the lookups begin, leaving only
// the joined object in memory.
void equality_phase(const std::vector<uint64_t>& values, std::mt19937_64& rng) {
  // 16-byte keys, one NodeId per posting.
  std::string equality;
  {
    const auto start = Clock::now();
    SpooledPagedIndexWriter writer(PagedIndexKind::Equality);
    for (const uint64_t v : values) {
      const std::string key = key_at(v);
      // The 16-byte key serves as its own posting, so each key has exactly one.
      writer.push_external(key, key);
    }
    SpooledPagedIndex index = std::move(writer).finish();
    const double elapsed = seconds_since(start);
    // Peak memory never falls again, so it is printed before read_all loads the whole object;
    // otherwise it would no longer describe the build.
    std::printf(
        "spooled Equality build: %.0f keys/s (%.2f s), %.0f MiB object, peak RSS %.0f MiB\n",
        values.size() / elapsed, elapsed, index.total_length / 1048576.0, peak_rss_mib());
    equality = read_all(index.page_file);
    // The value file is optional; when present, its bytes follow directly after the page file's.
    if (index.value_file) equality += read_all(*index.value_file);
  }
  lookups("Equality", equality, 0, PagedIndexKind::Equality, values, rng);
}

void node_sidecar_phase(const std::vector<uint64_t>& values, std::mt19937_64& rng) {
  // 60-byte exact records.
  const auto start = Clock::now();
  NodeLocatorSidecarBuilder builder;
  const std::string record(60, 'r');
  for (const uint64_t v : values) {
    const std::string key = key_at(v);
    core::NodeId id;
    // Copies exactly 16 bytes, the full length key_at gives each key, so ids rise in the same
    // order as the values.
    std::memcpy(id.bytes.data(), key.data(), 16);
    builder.push(id, record);
  }
  NodeLocatorSidecar sidecar = std::move(builder).finish();
  const double elapsed = seconds_since(start);
  // Printed before read_object, which would raise the peak by the size of the object.
  std::printf(".nloc2 build: %.0f rows/s (%.2f s), %.0f MiB object, peak RSS %.0f MiB\n",
              values.size() / elapsed, elapsed, sidecar.total_length / 1048576.0, peak_rss_mib());
  std::string nloc = sidecar.read_object();
  // Drops the builder's result once its length and bytes have been used, so the lookups run
  // without it.
  sidecar = NodeLocatorSidecar{};
  // The header tells where the value region starts, and the record lookups below need that offset
  // as their base. The same object thus serves both kinds of lookup.
  const uint64_t record_base =
      PagedIndexHeader::parse(nloc, PagedIndexKind::NodeLocator).value_region_offset;
  lookups("NodeLocator", nloc, 0, PagedIndexKind::NodeLocator, values, rng);
  lookups("NodeRecord", nloc, record_base, PagedIndexKind::NodeRecord, values, rng);
}

}  // namespace

// Each index is built in a process of its own, so that each peak RSS is its build's alone.
int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const std::string phase = argc > 2 ? argv[2] : "";
  if (phase.empty()) {
    // Resolves the running binary through Linux's /proc, so the children run the same program
    // whatever the current directory is.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const char* p : {"equality", "nloc2"}) {
      const std::string command = "'" + self + "' " + std::to_string(n) + " " + p;
      // Anything still buffered here must go out before the child writes to the same output, or
      // the lines would appear out of order.
      std::fflush(stdout);
      // The first phase that fails ends the run with status 1, and the remaining one is not
      // started.
      if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
  }
  // Each child starts from the same seed, so both phases index the same values for a given n.
  std::mt19937_64 rng(7);
  const std::vector<uint64_t> values = random_ascending(n, rng);
  // This baseline already includes the values, about 76 MiB for ten million 8-byte numbers, so
  // compare the later peaks with it.
  std::printf("%s, %llu keys; peak RSS before building: %.0f MiB\n", phase.c_str(),
              static_cast<unsigned long long>(n), peak_rss_mib());
  if (phase == "equality") equality_phase(values, rng);
  if (phase == "nloc2") node_sidecar_phase(values, rng);
  return 0;
}
