// Equality side-car build of a flush: build time, temporary files opened and object bytes for
// N distinct string values (default 1,000,000), one node each, plus one value held by 100,000
// nodes. Small postings stay in memory; only a posting past 64 KiB takes a spool file, so the
// files opened stay a handful (sorter runs, page and value spools, separator levels, the legacy
// map) whatever N is.
//
//   equality_sidecar_bench 1000000
//
// Files are counted through the environment lookup every spool file creation consults
// (ZELKRA_SPOOL_DIR). Prints figures; asserts nothing.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/index/property/equality_sidecar_build.h"
#include "zelkra/storage/index/property/sidecar_scratch.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;

namespace {

core::NodeId id_of(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

struct Counted {
  core::EnvLookup env;
  std::shared_ptr<std::atomic<uint64_t>> spool_files;
};

// The process environment, counting the spool-directory lookups (one per file created).
Counted counting_env() {
  auto count = std::make_shared<std::atomic<uint64_t>>(0);
  core::EnvLookup inner = core::process_env();
  core::EnvLookup env = [inner, count](const char* name) {
    if (std::strcmp(name, kSpoolDirEnv) == 0) ++*count;
    return inner(name);
  };
  return {std::move(env), count};
}

void run(uint64_t distinct, bool legacy) {
  if (legacy) {
    unsetenv("ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES");
  } else {
    setenv("ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES", "0", 1);
  }
  Counted counted = counting_env();
  std::vector<uint64_t> order(distinct);
  for (uint64_t i = 0; i < distinct; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));

  const auto start = Clock::now();
  EqualitySidecarPlan plan{{{"name", false}}, sidecar_sorter(counted.env)};
  char key[32];
  for (const uint64_t i : order) {
    std::snprintf(key, sizeof key, "value-%09llu", static_cast<unsigned long long>(i));
    secondary_index_scratch_push(plan.sorter, 0, key, id_of(i));
  }
  constexpr uint64_t kCrowd = 100000;
  for (uint64_t i = 0; i < kCrowd; ++i) {
    secondary_index_scratch_push(plan.sorter, 0, "crowded", id_of(distinct + i));
  }
  const double push_seconds = seconds_since(start);
  const uint64_t files_after_push = counted.spool_files->load();
  EqualitySidecarBuild built = build_equality_index_sidecar(
      std::move(plan), NamespacePaths{"", "ns"}, 0, core::Uuid::new_v7(), "", counted.env);
  const double total = seconds_since(start);

  uint64_t bytes = 0;
  for (const FlushObject& object : built.objects) {
    bytes += std::get<SpooledObject>(object.body).len;
  }
  std::printf(
      "%llu distinct strings + 1 posting of %llu nodes, legacy map %s:\n"
      "  build %.2f s (%.0f keys/s; pushes %.2f s, side-car %.2f s)\n"
      "  temporary files opened: %llu (%llu by the sorter's runs while pushing)\n"
      "  %zu objects, %.1f MiB; distinct_values %llu; peak RSS %.0f MiB\n",
      static_cast<unsigned long long>(distinct), static_cast<unsigned long long>(kCrowd),
      legacy ? "on" : "off", total, static_cast<double>(distinct) / total, push_seconds,
      total - push_seconds, static_cast<unsigned long long>(counted.spool_files->load()),
      static_cast<unsigned long long>(files_after_push), built.objects.size(),
      static_cast<double>(bytes) / (1 << 20),
      static_cast<unsigned long long>(built.descriptors.at(0).distinct_values), peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t distinct = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  run(distinct, true);
  run(distinct, false);
  return 0;
}
