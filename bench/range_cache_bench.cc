// Range cache figures: cached 4 KiB reads per second over 8 threads, and the time to read a
// cold object whose pages all miss against a store with simulated latency (miss fan-out).
// Prints figures; asserts nothing.
#include <arrow/buffer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/counting_object_store.h"

using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

// Every call builds a separate cache, so a source opened with it starts with no pages cached. The
// 256 MiB budget exceeds the largest object read here, 64 MiB, leaving room for all its pages.
std::shared_ptr<ImmutableRangeCache> cache(uint64_t page) {
  RangeCacheConfig c;
  c.namespace_ = "memory-only";
  c.ram_budget_bytes = 256ull << 20;
  c.max_entry_bytes = 4ull << 20;
  c.page_bytes = page;
  return ImmutableRangeCache::build(c);
}

void cached_reads() {
  const uint64_t size = 64ull << 20;
  auto store = std::make_shared<InMemoryObjectStore>();
  const ObjectPath path = ObjectPath::from_text("bench/object");
  store->put(path, std::string(size, 'x'));
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(path), cache(262144));
  // Has to come before the clock starts, otherwise the first reads of the 256 pages of 256 KiB
  // would be timed as misses.
  source->read_range(0, size);  // warm every page

  constexpr int kThreads = 8;
  constexpr int kReadsPerThread = 500000;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The other locals can
    // be captured by reference since all threads are joined before the function returns.
    threads.emplace_back([&, t] {
      // Seeding by thread number gives each thread its own offsets, the same on every run.
      std::mt19937_64 rng(t);
      auto clone = source->clone();
      for (int i = 0; i < kReadsPerThread; ++i) {
        // Picks one of 16,384 aligned slots. An aligned 4 KiB read never crosses a 256 KiB page,
        // and the last slot ends exactly at `size`.
        const uint64_t offset = (rng() % (size / 4096)) * 4096;
        clone->read_range(offset, offset + 4096);
      }
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = seconds_since(start);
  std::printf("cached 4 KiB reads, %d threads: %.0f reads/s (%.2f s for %d reads)\n", kThreads,
              kThreads * kReadsPerThread / elapsed, elapsed, kThreads * kReadsPerThread);
}

void miss_fan_out() {
  for (int latency_ms : {2, 10}) {
    const uint64_t page = 262144;
    const uint64_t size = 64 * page;
    auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
    store->get_latency = std::chrono::milliseconds(latency_ms);
    const ObjectPath path = ObjectPath::from_text("bench/cold");
    store->put(path, std::string(size, 'y'));
    auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(path), cache(page));
    const auto start = Clock::now();
    source->read_range(0, size);
    const double elapsed = seconds_since(start);
    // The serial figure is one GET after another: 64 pages at 2 ms make 0.128 s, at 10 ms 0.64 s.
    // A measured time well below it shows that the misses were fetched in parallel.
    std::printf(
        "cold read of 64 pages at %d ms per GET: %.3f s, %llu GETs (serial would take "
        "%.3f s)\n",
        latency_ms, elapsed, static_cast<unsigned long long>(store->gets.load()),
        64 * latency_ms / 1000.0);

    // 32 threads asking for the same 8 cold pages: one GET per page.
    auto shared = PinnedObjectRangeSource::open_with_cache(store, store->head(path), cache(page));
    // Clears the GETs of the cold read above, so the second count covers the 32 threads alone. It
    // must happen before the first of them starts.
    store->gets = 0;
    std::vector<std::thread> threads;
    const auto start2 = Clock::now();
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&] { shared->read_range(0, 8 * page); });
    }
    for (auto& th : threads) th.join();
    // With one GET per page the count is 8; if each thread fetched for itself it would be 32 * 8 =
    // 256.
    std::printf("32 threads reading the same 8 cold pages: %.3f s, %llu GETs\n",
                seconds_since(start2), static_cast<unsigned long long>(store->gets.load()));
  }
}

}  // namespace

int main() {
  cached_reads();
  miss_fan_out();
  return 0;
}
