// Prints the time to serialise and parse a manifest and to build its SST index, for manifests
// of 10, 100 and 1,000 node tables with realistic statistics: six typed property columns and
// three per-label statistics per table, each with a 1,032-byte HyperLogLog sketch, and every
// side-car descriptor a node table carries.
//
//   build/bench/manifest_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/manifest/sst_index.h"

namespace {

using namespace zelkra;
using catalog::StatScalar;
using T = StatScalar::Type;

// Eight fixed bytes and 1,024 random ones from 0 to 23 make the 1,032 bytes. Each call takes 1,024
// draws from the shared generator, so adding or removing a call changes all later random values.
std::vector<uint8_t> sketch(std::mt19937_64& rng) {
  std::vector<uint8_t> bytes{'H', 'L', 'L', '+', 1, 10, 0, 0};
  for (int i = 0; i < 1024; ++i) bytes.push_back(static_cast<uint8_t>(rng() % 24));
  return bytes;
}

catalog::SstKey random_key(std::mt19937_64& rng) {
  catalog::SstKey k;
  for (auto& b : k) b = static_cast<uint8_t>(rng());
  return k;
}

// Fills a descriptor only; no table or side-car is written. The caller passes min no greater than
// max. Ids and the creation time come from outside rng, so two runs differ in them despite the
// fixed seed.
catalog::SstDescriptor node_table(std::mt19937_64& rng, uint32_t level, catalog::SstKey min,
                                  catalog::SstKey max) {
  catalog::SstDescriptor d;
  d.id = core::Uuid::new_v7();
  d.kind = catalog::SstKind::Nodes;
  d.scope = "Person";
  d.level = level;
  // Set before the side-cars below, whose paths are all this one plus a suffix.
  d.path = "sst/level" + std::to_string(level) + "/" + d.id.to_string() + ".parquet";
  d.size_bytes = 8'000'000 + rng() % 1'000'000;
  d.row_count = 50'000;
  d.created_at = core::UtcTimestamp::now();
  d.min_key = min;
  d.max_key = max;
  d.min_lsn = rng() % 1'000'000;
  d.max_lsn = d.min_lsn + 50'000;
  d.schema_version_max = 3;
  // These six sketches and the three per-label ones come to 9 x 1,032 = 9,288 raw bytes a table,
  // about 9.3 million for 1,000 tables.
  d.property_stats = {
      {"name", 10, StatScalar::of<T::Utf8>(std::string("Aaron")),
       StatScalar::of<T::Utf8>(std::string("Zoe")), sketch(rng)},
      {"age", 3, StatScalar::of<T::Int64>(int64_t{0}), StatScalar::of<T::Int64>(int64_t{104}),
       sketch(rng)},
      {"score", 0, StatScalar::of<T::Float64>(-12.5), StatScalar::of<T::Float64>(99.75),
       sketch(rng)},
      {"active", 0, StatScalar::of<T::Bool>(false), StatScalar::of<T::Bool>(true), sketch(rng)},
      {"born", 7, StatScalar::of<T::Date32>(int32_t{-3650}),
       StatScalar::of<T::Date32>(int32_t{19800}), sketch(rng)},
      {"seen", 1, StatScalar::of<T::TimestampMicrosUtc>(int64_t{1'600'000'000'000'000}),
       StatScalar::of<T::TimestampMicrosUtc>(int64_t{1'700'000'000'000'000}), sketch(rng)},
  };
  d.kind_specific.variant = catalog::NodeTableStats{120};
  d.bloom = catalog::BloomDescriptor{d.path + ".bloom", 62'536, 50'000, 10, 1953, rng()};
  d.unique_property_indices = {
      {"email", d.path + ".uniq", 900'000, 50'000, catalog::SidecarFormat::PagedV1,
       catalog::PagedPropertyIndexDescriptor{d.path + ".uniq.pg", 910'000}, false}};
  d.equality_property_indices = {{"city", d.path + ".eq", 400'000, 800,
                                  catalog::EqualityKeyEncoding::ScalarV1, true, true,
                                  catalog::SidecarFormat::PagedV1, std::nullopt, false}};
  // The figures agree with each other: three labels, whose counts 50,000 + 6,000 + 4,000 give the
  // 60,000 above them. Label 0 covers the whole row_count.
  d.label_index = catalog::LabelIndexDescriptor{d.path + ".labels",
                                                20'000,
                                                3,
                                                60'000,
                                                catalog::SidecarFormat::PagedV1,
                                                {{0, 50'000}, {1, 6'000}, {2, 4'000}}};
  // The pages descriptor repeats d.id, so the id has to be assigned before this point.
  d.node_locator = catalog::NodeLocatorDescriptor{
      d.path + ".loc", 1'200'000, 50'000,
      catalog::NodePropertyPagesDescriptor{core::Uuid::new_v7(), d.id, d.path + ".npp", 6'000'000,
                                           1, 50'000, 300'000, 6, 120, rng()}};
  for (uint32_t label = 0; label < 3; ++label) {
    d.per_label_property_stats.push_back({label, "age", 1, StatScalar::of<T::Int64>(int64_t{1}),
                                          StatScalar::of<T::Int64>(int64_t{90}), sketch(rng)});
  }
  return d;
}

// A fifth of the tables at level 0 with random ranges, the rest in disjoint runs at levels
// 1 to 3.
catalog::Manifest manifest_with(size_t tables, std::mt19937_64& rng) {
  catalog::Manifest m;
  m.version = 100;
  m.writer_id = core::Uuid::new_v7();
  m.created_at = core::UtcTimestamp::now();
  m.label_dict = catalog::LabelDict::from_names({"Person", "Employee", "Customer"});
  // Two keys per table, sorted below, so neighbouring pairs form ranges that do not overlap: table
  // 1 takes bounds 2 and 3, table 2 takes 4 and 5. The pairs of level 0 tables go unused.
  std::vector<catalog::SstKey> bounds;
  for (size_t i = 0; i < 2 * tables; ++i) bounds.push_back(random_key(rng));
  std::sort(bounds.begin(), bounds.end());
  for (size_t i = 0; i < tables; ++i) {
    if (i % 5 == 0) {
      catalog::SstKey a = random_key(rng);
      catalog::SstKey b = random_key(rng);
      // Two random keys come in either order; the swap keeps min_key at or below max_key.
      if (b < a) std::swap(a, b);
      m.ssts.push_back(node_table(rng, 0, a, b));
    } else {
      // The level is 1 + i % 3, so tables 1, 2 and 3 land on levels 2, 3 and 1.
      m.ssts.push_back(
          node_table(rng, 1 + static_cast<uint32_t>(i % 3), bounds[2 * i], bounds[2 * i + 1]));
    }
  }
  return m;
}

// Returns the fastest run in milliseconds, which drops runs slowed by other work on the machine. f
// is called once per repetition, so its side effects repeat. With no repetitions the result would
// stay at 1e300.
template <class F>
double best_ms(int repetitions, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to one run, which best_ms
  // needs for a real figure.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // One generator serves all three sizes in turn, so each manifest depends on the draws made for
  // the smaller ones before it.
  std::mt19937_64 rng(42);
  std::printf("%8s %12s %14s %12s %16s\n", "ssts", "bytes", "serialise ms", "parse ms",
              "index build ms");
  for (const size_t tables : {10, 100, 1000}) {
    const catalog::Manifest manifest = manifest_with(tables, rng);
    // Filled by the write runs and parsed by the read runs, so serialising has to come first.
    std::string bytes;
    const double write_ms =
        best_ms(repetitions, [&] { bytes = catalog::write_manifest(manifest); });
    catalog::Manifest parsed;
    const double read_ms = best_ms(repetitions, [&] { parsed = catalog::read_manifest(bytes); });
    // Checks the last parse against the source, so a size that does not survive the round trip
    // ends the run with status 1 before its figures are printed.
    if (!(parsed == manifest)) {
      std::fprintf(stderr, "manifest of %zu tables did not read back equal\n", tables);
      return 1;
    }
    size_t groups = 0;
    const double index_ms = best_ms(repetitions, [&] {
      const auto index = storage::SstIndex::build(manifest);
      // The lookup runs inside the timed call and is part of the index figure. "Person" is the
      // scope node_table gives each table.
      groups += index->lookup(catalog::SstKind::Nodes, "Person") != nullptr;
    });
    std::printf("%8zu %12zu %14.3f %12.3f %16.3f\n", tables, bytes.size(), write_ms, read_ms,
                index_ms);
  }
  return 0;
}
