/*
 * Exercises StorageCaches, a set of byte-budgeted caches whose cached keys are all charged to one
 * shared registry. Tests that need a limit tighten a single budget of roomy(), insert entries by
 * path, then compare what the caches still contain with the registry's counts. The rule behind
 * many of the checks is that an entry and its registration come and go together, whether by
 * eviction, replacement, refusal or sweep. evict_stale both drops entries outside a live set and
 * leaves that set in force for later inserts, so the order of sweeps and inserts matters.
 */
#include "zelkra/storage/read_cache/storage_caches.h"

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/testing/cache_test_keys.h"

namespace zelkra::storage {
namespace {

Bytes bytes_of(size_t n) { return std::make_shared<arrow::Buffer>(std::string(n, 'x')); }

// Generous budgets everywhere, then the ones a test cares about.
StorageCacheBudgets roomy() {
  // Each budget is 1 MiB while the entries used here mostly weigh a few hundred bytes, so only a
  // budget that a test lowers can cause an eviction or a refusal.
  StorageCacheBudgets b;
  b.object_bytes = b.decoded_row_groups = b.property_sidecars = b.sst_metadata = 1 << 20;
  b.edge_streams = b.edge_readers = b.bloom_filters = b.search_segments = 1 << 20;
  b.registry = 1 << 20;
  return b;
}

// Repeats the weight the object cache charges: path length, a fixed 192 and the payload.
// "ns/sst/a" with 100 bytes weighs 8 + 192 + 100 = 300. Tests set budgets to the exact byte with
// it, so it has to change together with the cache's own formula.
uint64_t object_weight(const std::string& path, size_t n) { return path.size() + 192 + n; }

using cache_test::live_of;
using cache_test::object_key;

TEST(StorageCaches, ZeroObjectBudgetCountsButKeepsNothing) {
  auto caches = StorageCaches::create(StorageCacheBudgets::for_client(core::env_from_map({}), 0));
  EXPECT_EQ(caches->get_object_bytes("ns/sst/a"), nullptr);
  // Even an empty buffer has weight, here 8 + 192 = 200 for path and overhead, so it cannot fit a
  // budget of 0. The insert is still counted, and the gets before and after it are the two misses.
  caches->insert_object_bytes("ns/sst/a", bytes_of(0));
  EXPECT_EQ(caches->get_object_bytes("ns/sst/a"), nullptr);
  const StorageCacheCounters& c = caches->counters();
  EXPECT_EQ(c.at(StorageCacheCounters::kObjectBytesHits), 0u);
  EXPECT_EQ(c.at(StorageCacheCounters::kObjectBytesMisses), 2u);
  EXPECT_EQ(c.at(StorageCacheCounters::kObjectBytesInserts), 1u);
  EXPECT_EQ(caches->object_bytes_usage(), 0u);
}

TEST(StorageCaches, ClientBudgetsComeFromCacheBytesAndTheMibVariables) {
  // The object budget is a plain byte count, the variables are in MiB. "+32" parses, while the
  // leading space in " 1" makes that value malformed. search_segments is a sum: the 1 MiB given
  // for the text index on top of 512 MiB that is not set here. The registry and row group figures
  // are defaults, as no variable names them.
  const StorageCacheBudgets b = StorageCacheBudgets::for_client(
      core::env_from_map({{"ZELKRA_BLOOM_FILTER_CACHE_BUDGET_MIB", "+32"},
                          {"ZELKRA_SST_METADATA_CACHE_BUDGET_MIB", " 1"},
                          {"ZELKRA_TEXT_INDEX_CACHE_BUDGET_MIB", "1"}}),
      12345);
  const uint64_t mib = 1 << 20;
  EXPECT_EQ(b.object_bytes, 12345u);
  EXPECT_EQ(b.bloom_filters, 32 * mib);
  EXPECT_EQ(b.sst_metadata, 64 * mib);  // malformed: the default
  EXPECT_EQ(b.search_segments, 513 * mib);
  EXPECT_EQ(b.registry, 32 * mib);
  EXPECT_EQ(b.decoded_row_groups, 256 * mib);
}

// The page caches of a set follow their budgets: none where the budget is 0.
TEST(StorageCaches, PageCachesFollowTheirBudgets) {
  StorageCacheBudgets b = roomy();
  b.search_segments = 3 << 20;
  // edge_readers keeps its 1 MiB, so the null edge_pages below shows that edge_streams alone is
  // enough to switch that page cache off.
  b.edge_streams = 0;
  const auto caches = StorageCaches::create(b);
  ASSERT_NE(caches->vector_pages(), nullptr);
  EXPECT_EQ(caches->vector_pages()->capacity(), 3u << 20);
  EXPECT_EQ(caches->edge_pages(), nullptr);
  ASSERT_NE(caches->index_pages(), nullptr);
  b.search_segments = 0;
  EXPECT_EQ(StorageCaches::create(b)->vector_pages(), nullptr);
}

TEST(StorageCaches, ValueAsHeavyAsTheBudgetIsKeptOneByteMoreIsNot) {
  const std::string path = "ns/sst/a";
  StorageCacheBudgets b = roomy();
  // The budget is 300 bytes: 101 payload bytes weigh 301 and are turned away, 100 weigh exactly
  // 300 and stay. The refused insert counts as an insert too, hence 2 inserts and 1 hit.
  b.object_bytes = object_weight(path, 100);
  auto caches = StorageCaches::create(b);
  caches->insert_object_bytes(path, bytes_of(101));
  EXPECT_EQ(caches->get_object_bytes(path), nullptr);
  caches->insert_object_bytes(path, bytes_of(100));
  ASSERT_NE(caches->get_object_bytes(path), nullptr);
  EXPECT_EQ(caches->object_bytes_usage(), b.object_bytes);
  const StorageCacheCounters& c = caches->counters();
  EXPECT_EQ(c.at(StorageCacheCounters::kObjectBytesHits), 1u);
  EXPECT_EQ(c.at(StorageCacheCounters::kObjectBytesInserts), 2u);
}

TEST(StorageCaches, ListenerUnregistersEvictedAndKeepsReplacedOnce) {
  StorageCacheBudgets b = roomy();
  // Room for exactly two entries of 8 + 192 + 10 = 210 bytes, 420 in all, so the third distinct
  // path has to push one out.
  b.object_bytes = object_weight("ns/sst/a", 10) * 2;
  auto caches = StorageCaches::create(b);
  caches->insert_object_bytes("ns/sst/a", bytes_of(10));
  caches->insert_object_bytes("ns/sst/a", bytes_of(10));  // replaced
  // Replacing a value must neither add a second registration nor drop the one that the new value
  // still needs, so both the count and the charged bytes stay at one key.
  EXPECT_EQ(caches->registry_key_count(), 1u);
  EXPECT_EQ(caches->registry_key_bytes(), CachePathRegistry::key_charge(object_key("ns/sst/a")));
  caches->insert_object_bytes("ns/sst/b", bytes_of(10));
  caches->insert_object_bytes("ns/sst/c", bytes_of(10));  // evicts a, the least recently used
  EXPECT_FALSE(caches->contains(object_key("ns/sst/a")));
  EXPECT_FALSE(caches->registry_has(object_key("ns/sst/a")));
  EXPECT_TRUE(caches->registry_has(object_key("ns/sst/b")));
  EXPECT_TRUE(caches->registry_has(object_key("ns/sst/c")));
  EXPECT_EQ(caches->registry_key_count(), caches->entry_count());
}

TEST(StorageCaches, FullRegistryGivesUpKeysOnlyUntilTheNewOneFits) {
  StorageCacheBudgets b = roomy();
  const uint64_t charge = CachePathRegistry::key_charge(object_key("ns/sst/a"));
  // The four paths have equal length, so three keys fill the registry and the fourth insert must
  // free one. Object bytes are far below their budget, which leaves the registry as the only cause
  // of the lost entry. Which older key goes is not fixed here, only that the newest is present.
  b.registry = charge * 3;
  auto caches = StorageCaches::create(b);
  for (const char* p : {"ns/sst/a", "ns/sst/b", "ns/sst/c", "ns/sst/d"}) {
    caches->insert_object_bytes(p, bytes_of(1));
  }
  EXPECT_EQ(caches->registry_key_count(), 3u);
  EXPECT_EQ(caches->entry_count(), 3u);
  EXPECT_TRUE(caches->contains(object_key("ns/sst/d")));

  // A key whose own charge exceeds the whole budget evicts nothing and is not cached.
  const std::string long_path(charge * 3, 'p');
  caches->insert_object_bytes(long_path, bytes_of(1));
  EXPECT_EQ(caches->registry_key_count(), 3u);
  EXPECT_FALSE(caches->contains(object_key(long_path)));
  // The single refusal is the long path; giving up an older key to admit "d" did not count as one.
  EXPECT_EQ(caches->registry_refusals(), 1u);
}

TEST(StorageCaches, SweepDropsStaleEntriesAndRefusesThemLater) {
  auto caches = StorageCaches::create(roomy());
  caches->insert_object_bytes("r/ns/sst/level0/a", bytes_of(4));
  caches->insert_object_bytes("r/ns/sst/level0/b", bytes_of(4));
  caches->insert_decoded_row_group("r/ns/sst/level0/b", 3, nullptr);
  caches->insert_object_bytes("r/other/sst/level0/b", bytes_of(4));
  // Only a is live under r/ns, so both the bytes of b and its row group 3 go: staleness is decided
  // by path, across cache kinds. The file of the same name under r/other lies outside the swept
  // root and stays, which leaves two keys.
  caches->evict_stale("r/ns", live_of({"r/ns/sst/level0/a"}));

  EXPECT_TRUE(caches->contains(object_key("r/ns/sst/level0/a")));
  EXPECT_FALSE(caches->contains(object_key("r/ns/sst/level0/b")));
  EXPECT_FALSE(caches->contains(CacheKey{CacheKind::DecodedRowGroup, "r/ns/sst/level0/b", 3}));
  EXPECT_TRUE(caches->contains(object_key("r/other/sst/level0/b")));
  EXPECT_EQ(caches->registry_key_count(), 2u);

  // The live set outlasts the sweep, so a reader that fetched b earlier and inserts it late cannot
  // bring it back. The count is compared with its value just before the insert, to pin this one
  // refusal.
  const uint64_t refusals = caches->registry_refusals();
  caches->insert_object_bytes("r/ns/sst/level0/b", bytes_of(4));
  EXPECT_FALSE(caches->contains(object_key("r/ns/sst/level0/b")));
  EXPECT_EQ(caches->registry_refusals(), refusals + 1);

  // A namespace whose manifest lists no table caches nothing under its root.
  caches->evict_stale("r/ns", {});
  EXPECT_FALSE(caches->contains(object_key("r/ns/sst/level0/a")));
  caches->insert_object_bytes("r/ns/sst/level0/a", bytes_of(4));
  EXPECT_FALSE(caches->contains(object_key("r/ns/sst/level0/a")));
}

TEST(StorageCaches, OverflowingSweepStillEvictsAndThenRefusesEverything) {
  StorageCacheBudgets b = roomy();
  // Too small to record the 20 live paths below, which forces the overflow. Stale entries must
  // still go, and afterwards even a path under a root that was never swept is refused, since the
  // registry can no longer tell what is live.
  b.registry = 2000;
  auto caches = StorageCaches::create(b);
  caches->insert_object_bytes("ns/sst/stale", bytes_of(1));
  caches->insert_object_bytes("other/sst/x", bytes_of(1));
  LivePathSet big;
  for (int i = 0; i < 20; ++i) big.insert("ns/sst/live" + std::to_string(i));
  caches->evict_stale("ns", big);
  EXPECT_TRUE(caches->registry_overflowed());
  EXPECT_FALSE(caches->contains(object_key("ns/sst/stale")));
  caches->insert_object_bytes("elsewhere/sst/y", bytes_of(1));
  EXPECT_FALSE(caches->contains(object_key("elsewhere/sst/y")));
  EXPECT_GE(caches->registry_refusals(), 1u);
}

TEST(StorageCaches, TextAndVectorSegmentsShareOneEntryPerPath) {
  auto caches = StorageCaches::create(roomy());
  auto text = std::make_shared<int>(1);
  auto vector = std::make_shared<int>(2);
  caches->insert_text_segment("ns/sst/seg", text, 100);
  EXPECT_EQ(caches->get_vector_segment("ns/sst/seg"), nullptr);
  // The result is an optional refusal, so false means the segment was accepted. It takes over the
  // path's single entry from the text segment, which a vector lookup did not return above.
  EXPECT_FALSE(caches->insert_vector_segment("ns/sst/seg", vector, 1, 1, 1));
  EXPECT_EQ(caches->get_vector_segment("ns/sst/seg"), vector);
  // The text registration left with its entry; the vector key holds the one registration.
  EXPECT_FALSE(caches->registry_has(CacheKey{CacheKind::TextSegment, "ns/sst/seg", 0}));
  EXPECT_TRUE(caches->registry_has(CacheKey{CacheKind::VectorSegment, "ns/sst/seg", 0}));
  EXPECT_EQ(caches->registry_key_count(), 1u);

  // Small segments weigh the 144-byte floor; heavy ones are refused and counted.
  EXPECT_EQ(std::get<uint64_t>(caches->vector_entry_weight(10, 1, 0, 0)), 10 + 192 + 144);
  // This segment outweighs the 1 MiB search_segments budget of roomy(), and the refusal reports
  // that budget back to the caller.
  const auto refusal = caches->insert_vector_segment("ns/sst/big", vector, 1 << 20, 0, 0);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->budget_bytes, 1u << 20);
  EXPECT_EQ(caches->counters().at(StorageCacheCounters::kVectorRefusals), 1u);
}

TEST(StorageCaches, LivePathsOfAManifest) {
  catalog::Manifest manifest;
  catalog::SstDescriptor sst;
  sst.path = "sst/level0/t.parquet";
  sst.bloom = catalog::BloomDescriptor{};
  sst.bloom->path = "sst/level0/t.bloom";
  catalog::UniquePropertyIndexDescriptor unique;
  unique.path = "sst/level0/t.uniq";
  unique.paged = catalog::PagedPropertyIndexDescriptor{};
  unique.paged->path = "sst/level0/t.uniq.pidx";
  sst.unique_property_indices.push_back(unique);
  catalog::CompositeEqualityIndexDescriptor composite;
  composite.path = "sst/level0/t.comp";
  sst.composite_equality_indices.push_back(composite);
  sst.label_index = catalog::LabelIndexDescriptor{};
  sst.label_index->path = "sst/level0/t.labelidx.pidx";
  manifest.ssts.push_back(sst);
  // Descriptor paths are relative to the namespace root and come back joined to it:
  // "sst/level0/t.bloom" under "r/ns" becomes "r/ns/sst/level0/t.bloom". A paged unique index adds
  // its own path beside that of its parent.
  const LivePathSet live = StorageCaches::live_paths("r/ns", manifest);
  EXPECT_EQ(std::set<std::string>(live.begin(), live.end()),
            std::set<std::string>({"r/ns/sst/level0/t.parquet", "r/ns/sst/level0/t.bloom",
                                   "r/ns/sst/level0/t.uniq", "r/ns/sst/level0/t.uniq.pidx",
                                   "r/ns/sst/level0/t.labelidx.pidx"}));
}

// Readers insert and get while sweeps change the live set. Once everything has stopped, the
// registry holds exactly the cached keys, and a sweep that makes everything stale brings its
// key bytes back to their baseline of 0. The tight registry also makes inserts give up other
// keys and may overflow at a sweep; the roomy one holds the largest live set and every entry.
TEST(StorageCaches, ConcurrentInsertGetSweepKeepsTheRegistryInStep) {
  // Charged for a two-digit path, the longest the loop uses, so multiples of it do not
  // underestimate the shorter ones.
  const uint64_t key_charge = CachePathRegistry::key_charge(object_key("ns/sst/p00"));
  const uint64_t largest_live_set = 3 + 200 + 100 * (10 + 152);
  struct Case {
    const char* name;
    uint64_t registry;
    // When false, an overflow fails the test; when true, either outcome is accepted, as it depends
    // on the random live sets and the timing.
    bool may_overflow;
  };
  const Case cases[] = {
      {"roomy", largest_live_set + 80 * key_charge, false},
      {"tight", largest_live_set + 50 * key_charge, true},
  };
  for (const Case& c : cases) {
    StorageCacheBudgets b = roomy();
    // 40 × (10 + 192 + 16) = 8720 bytes for 100 possible paths, so readers keep evicting each
    // other's objects.
    b.object_bytes = 40 * object_weight("ns/sst/p00", 16);  // small: evictions happen
    b.decoded_row_groups = 30 * (200 + 10);
    b.registry = c.registry;
    auto caches = StorageCaches::create(b);
    auto path = [](int i) { return "ns/sst/p" + std::to_string(i % 100); };

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        // Seeding by thread number gives each reader its own repeatable sequence of paths; only
        // the interleaving differs between runs.
        std::mt19937 rng(t);
        for (int n = 0; n < 20000; ++n) {
          const int i = static_cast<int>(rng() % 100);
          if (rng() % 2) {
            if (!caches->get_object_bytes(path(i))) {
              caches->insert_object_bytes(path(i), bytes_of(16));
            }
          } else if (!caches->get_decoded_row_group(path(i), i % 3)) {
            caches->insert_decoded_row_group(path(i), i % 3, nullptr);
          }
        }
      });
    }
    std::thread sweeper([&] {
      std::mt19937 rng(99);
      while (!stop.load()) {
        LivePathSet live;
        for (int i = 0; i < 100; ++i) {
          // Leaves out about a third of the paths, a different third at each sweep, so a path
          // refused now may be accepted after the next one.
          if (rng() % 3) live.insert(path(i));
        }
        caches->evict_stale("ns", live);
      }
    });
    // The sweeper loops until stop is set, so the readers are joined first and sweeps overlap
    // their whole run. The counts below are read only after it has been joined too.
    for (std::thread& r : readers) r.join();
    stop = true;
    sweeper.join();

    if (!c.may_overflow) {
      EXPECT_FALSE(caches->registry_overflowed()) << c.name;
    }
    EXPECT_EQ(caches->registry_key_count(), caches->entry_count()) << c.name;
    // Every path used here starts with "ns/", so an empty live set makes all entries stale. Any
    // key bytes left after this would be a registration that outlived its entry.
    caches->evict_stale("ns", {});
    EXPECT_EQ(caches->entry_count(), 0u) << c.name;
    EXPECT_EQ(caches->registry_key_count(), 0u) << c.name;
    EXPECT_EQ(caches->registry_key_bytes(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage
