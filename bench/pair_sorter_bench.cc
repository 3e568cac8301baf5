// External pair sorter figures: (label, NodeId) pairs pushed in node order (each node with one
// to three of eight labels, as a node table's label records arrive) under a memory budget,
// then read back in order. Prints pairs per second for the push phase, the finish (merging)
// and the read-back, the whole, and the peak RSS. Asserts only that the output is ordered and
// complete. Usage: pair_sorter_bench [pairs] [budget MiB] (defaults 100M, 64).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_timing.h"
#include "zelkra/storage/index/external_pair_sorter.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;

namespace {

core::NodeId node_at(uint64_t n) {
  core::NodeId id;
  // Random-looking high bytes: node tables hold UUIDs, ascending within one table.
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  const uint64_t mixed = n * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(mixed >> (8 * i));
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000'000;
  const uint64_t budget_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
  std::printf("pair sorter: %llu pairs, budget %llu MiB, peak RSS before %.1f MiB\n",
              static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(budget_mib),
              peak_rss_mib());

  std::mt19937_64 rng(106);
  const auto start = Clock::now();
  ExternalPairSorter sorter(budget_mib << 20);
  uint64_t pushed = 0;
  for (uint64_t node = 0; pushed < pairs; ++node) {
    const uint64_t bits = rng();
    const core::NodeId id = node_at(node);
    const int labels = 1 + static_cast<int>(bits % 3);
    for (int l = 0; l < labels && pushed < pairs; ++l, ++pushed) {
      sorter.push(static_cast<uint32_t>((bits >> (8 + 3 * l)) & 7), {}, id);
    }
  }
  const double push_s = seconds_since(start);
  std::printf("push:    %.2f s, %.2f M pairs/s, levels", push_s, pairs / push_s / 1e6);
  for (const size_t n : sorter.level_sizes()) std::printf(" %zu", n);
  std::printf(", peak RSS %.1f MiB\n", peak_rss_mib());

  const auto finish_start = Clock::now();
  SortedPairs sorted = std::move(sorter).finish();
  const double finish_s = seconds_since(finish_start);
  std::printf("finish:  %.2f s\n", finish_s);

  const auto read_start = Clock::now();
  uint64_t count = 0;
  bool ordered = true;
  std::optional<ScratchPairRecord> previous;
  while (auto record = sorted.next()) {
    if (previous && scratch_record_less(*record, *previous)) ordered = false;
    previous = std::move(record);
    ++count;
  }
  const double read_s = seconds_since(read_start);
  const double total_s = seconds_since(start);
  std::printf("read:    %.2f s, %.2f M pairs/s\n", read_s, count / read_s / 1e6);
  std::printf("total:   %.2f s, %.2f M pairs/s, peak RSS %.1f MiB\n", total_s,
              pairs / total_s / 1e6, peak_rss_mib());
  if (count != pairs || !ordered) {
    std::printf("FAILED: %llu pairs back, ordered %d\n", static_cast<unsigned long long>(count),
                ordered);
    return 1;
  }
  return 0;
}
