// Throughput of PersistentMap at 1k and 1M entries: single inserts (with and without a live
// snapshot of every version), lookups, snapshot copies (constant time, whatever the size),
// transient batches of 10k writes, bulk build, and std::map beside it for scale.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "zelkra/core/containers/persistent_map.h"

namespace {

using zelkra::core::PersistentMap;
using Map = PersistentMap<std::uint64_t, std::uint64_t>;
using Clock = std::chrono::steady_clock;

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Keeps the optimiser from dropping a computed value.
volatile std::uint64_t sink;

void RunAt(std::size_t n) {
  std::printf("-- %zu entries\n", n);

  auto start = Clock::now();
  Map map;
  for (std::size_t i = 0; i < n; ++i) map.insert_or_assign(Mix(i), i);
  std::printf("insert (unshared)         %12.0f /s\n", n / Seconds(start));

  {
    const std::size_t writes = std::min<std::size_t>(n, 100000);
    Map copy = map;
    Map snapshot;
    start = Clock::now();
    for (std::size_t i = 0; i < writes; ++i) {
      copy.insert_or_assign(Mix(n + i), i);
      snapshot = copy;  // every version stays readable: each write copies its whole path
    }
    std::printf("insert (snapshot each)    %12.0f /s\n", writes / Seconds(start));
  }

  std::uint64_t found = 0;
  const std::size_t probes = 2000000;
  start = Clock::now();
  for (std::size_t i = 0; i < probes; ++i) {
    const auto* v = map.get(Mix(i % (2 * n)));
    found += v != nullptr ? *v : 0;
  }
  std::printf("lookup                    %12.0f /s\n", probes / Seconds(start));
  sink = found;

  start = Clock::now();
  std::uint64_t rank_sum = 0;
  for (std::size_t i = 0; i < probes; ++i) rank_sum += map.rank(Mix(i));
  std::printf("rank                      %12.0f /s\n", probes / Seconds(start));
  sink = rank_sum;

  start = Clock::now();
  std::uint64_t walked = 0;
  for (const auto& [k, v] : map) walked += v;
  std::printf("iterate                   %12.0f entries/s\n", n / Seconds(start));
  sink = walked;

  const std::size_t copies = 1000000;
  std::vector<Map> held(16);
  start = Clock::now();
  for (std::size_t i = 0; i < copies; ++i) held[i % held.size()] = map;
  std::printf("snapshot copy             %12.1f ns\n", Seconds(start) * 1e9 / copies);

  {
    // As a commit applies a batch: a reader still holds the version the batch starts from.
    const std::size_t batch = 10000;
    const int rounds = 20;
    Map base = map;
    double total = 0;
    for (int r = 0; r < rounds; ++r) {
      const Map before = base;
      start = Clock::now();
      auto t = base.transient();
      for (std::size_t i = 0; i < batch; ++i) t.insert_or_assign(Mix(r * batch + i + 7 * n), i);
      base = t.persistent();
      total += Seconds(start);
    }
    std::printf("transient batch of 10k    %12.3f ms (%.0f writes/s)\n", total * 1e3 / rounds,
                batch * rounds / total);
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted;
  sorted.reserve(n);
  for (std::size_t i = 0; i < n; ++i) sorted.emplace_back(i * 3, i);
  start = Clock::now();
  const Map bulk = Map::from_sorted(sorted.begin(), sorted.end());
  std::printf("bulk build                %12.0f entries/s\n", n / Seconds(start));
  sink = bulk.size();

  std::map<std::uint64_t, std::uint64_t> ref;
  start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) ref.insert_or_assign(Mix(i), i);
  std::printf("std::map insert           %12.0f /s\n", n / Seconds(start));
  start = Clock::now();
  found = 0;
  for (std::size_t i = 0; i < probes; ++i) {
    const auto it = ref.find(Mix(i % (2 * n)));
    found += it != ref.end() ? it->second : 0;
  }
  std::printf("std::map lookup           %12.0f /s\n", probes / Seconds(start));
  sink = found;
}

}  // namespace

int main() {
  RunAt(1000);
  RunAt(1000000);
  return 0;
}
