/*
 * Checks how a snapshot fetches stored objects: ranged sources pinned per snapshot, whole objects
 * through the shared byte cache, fetches bound by query limits, and bloom side-cars used as
 * screens. The fixture puts a counting store in front of an in-memory one, and the tests read its
 * head and get counters to tell a cached answer from a new request. The counters belong to the
 * fixture, not to a snapshot, so expected values are running totals across the snapshots of one
 * test.
 */
#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

core::NodeId fetch_node_id(uint8_t last) {
  core::NodeId id;
  id.bytes[15] = last;
  return id;
}

StorageCacheBudgets fetch_budgets() {
  StorageCacheBudgets b;
  // Each budget is 1 MiB (1 << 20), far above the few bytes stored here, so an object is refused
  // only where a test lowers a budget.
  b.object_bytes = b.decoded_row_groups = b.property_sidecars = b.sst_metadata = 1 << 20;
  b.edge_streams = b.edge_readers = b.bloom_filters = b.search_segments = 1 << 20;
  b.registry = 1 << 20;
  return b;
}

// A namespace "root/ns" over a counting in-memory store.
struct FetchFixture {
  std::shared_ptr<CountingObjectStore> store =
      std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  // Declared after store because members are initialised in declaration order and the handle
  // copies that pointer.
  StoreHandle handle{store, NamespacePaths{"root", "ns"}};

  // Takes the full key, "root/ns/" included, whereas the paths in table descriptors are relative
  // to the namespace.
  void put(const std::string& key, const std::string& bytes) {
    store->put(ObjectPath::from_text(key), bytes);
  }
  std::unique_ptr<Snapshot> snapshot(std::shared_ptr<StorageCaches> caches = nullptr) const {
    catalog::Manifest manifest;
    manifest.version = 1;
    auto snapshot = std::make_unique<Snapshot>(
        LoadedManifest::make(catalog::ManifestPointer{1, 1, "p"}, std::move(manifest), std::nullopt,
                             std::nullopt),
        nullptr, handle);
    // Without an argument the snapshot gets a null cache set, which is how the uncached cases are
    // made.
    SnapshotSetup::state(*snapshot).attach_storage_caches(std::move(caches));
    return snapshot;
  }
};

std::string fetched_text(const Bytes& bytes) { return bytes->ToString(); }

TEST(SnapshotObjectFetch, OneHeadPerObjectPerSnapshot) {
  FetchFixture f;
  f.put("root/ns/idx/a.idx", "0123456789");
  auto first = f.snapshot();
  auto source = first->state().fetch_object_range("root/ns/idx/a.idx", 10);
  // The end of the range is exclusive: bytes 2, 3 and 4 of the ten.
  EXPECT_EQ(source->read_range(2, 5)->ToString(), "234");
  // Both repeats, with and without an expected size, are served from the source pinned by the
  // first call.
  first->state().fetch_object_range("root/ns/idx/a.idx", std::nullopt);
  first->state().fetch_object_range("root/ns/idx/a.idx", 10);
  EXPECT_EQ(f.store->heads.load(), 1u);
  auto second = f.snapshot();
  second->state().fetch_object_range("root/ns/idx/a.idx", 10);
  // Pins are not shared between snapshots, so the second one sends its own head request.
  EXPECT_EQ(f.store->heads.load(), 2u);
}

TEST(SnapshotObjectFetch, SizeDisagreementFailsOnMissAndHit) {
  FetchFixture f;
  f.put("root/ns/idx/a.idx", "0123456789");
  auto snapshot = f.snapshot();
  const std::string size_error =
      "corrupted artefact at root/ns/idx/a.idx: sidecar object size 10 differs from manifest "
      "size 11";
  // On a miss the head request has already been sent when the sizes 10 and 11 are compared, so
  // this failure costs one request and pins nothing.
  EXPECT_THROW_MESSAGE(snapshot->state().fetch_object_range("root/ns/idx/a.idx", 11),
                       core::StorageError, size_error);
  EXPECT_EQ(snapshot->state().pinned_sources().size(), 0u);
  snapshot->state().fetch_object_range("root/ns/idx/a.idx", 10);
  // Now the source is pinned, and the expected size is checked against it without another request.
  EXPECT_THROW_MESSAGE(snapshot->state().fetch_object_range("root/ns/idx/a.idx", 11),
                       core::StorageError, size_error);
  // The entry stays: a fetch without an expected size is served from it.
  EXPECT_EQ(snapshot->state().fetch_object_range("root/ns/idx/a.idx", std::nullopt)->size(), 10u);
  // One head for the failed miss and one for the fetch that pinned the source; the two later calls
  // add none.
  EXPECT_EQ(f.store->heads.load(), 2u);
}

TEST(SnapshotObjectFetch, FailedHeadLeavesNoEntry) {
  FetchFixture f;
  auto snapshot = f.snapshot();
  for (int i = 0; i < 2; ++i) {
    try {
      snapshot->state().fetch_object_range("root/ns/idx/missing.idx", std::nullopt);
      ADD_FAILURE() << "a missing object was bound";
    } catch (const core::StorageError& e) {
      EXPECT_TRUE(is_not_found(e)) << e.what();
    }
  }
  // Absence is not remembered: each of the two attempts asks the store again.
  EXPECT_EQ(f.store->heads.load(), 2u);
  EXPECT_EQ(snapshot->state().pinned_sources().size(), 0u);
}

TEST(SnapshotObjectFetch, PinnedSourcesEvictTheOldestAndSkipHugeKeys) {
  FetchFixture f;
  auto key = [](int i) { return "root/ns/idx/k" + std::to_string(i); };
  for (int i = 0; i < 65; ++i) f.put(key(i), "x");
  auto snapshot = f.snapshot();
  // Fills the pin table to its limit of 64 entries, with k0 as the oldest.
  for (int i = 0; i < 64; ++i) snapshot->state().fetch_object_range(key(i), 1);
  snapshot->state().fetch_object_range(key(0), 1);  // hit: k0 is now newer than k1
  EXPECT_EQ(f.store->heads.load(), 64u);
  snapshot->state().fetch_object_range(key(64), 1);  // evicts k1, the oldest stamp
  EXPECT_EQ(snapshot->state().pinned_sources().size(), 64u);
  // Still a hit, so the total stays at 65; had eviction gone by insertion order, k0 would have
  // been dropped and this would be the 66th head.
  snapshot->state().fetch_object_range(key(0), 1);
  EXPECT_EQ(f.store->heads.load(), 65u);
  // k1 was the entry evicted, so it needs a new head request.
  snapshot->state().fetch_object_range(key(1), 1);
  EXPECT_EQ(f.store->heads.load(), 66u);

  // A key whose weight (length + 256) exceeds 65,536 bytes is never kept.
  const std::string huge = "root/ns/" + std::string(65536 - 256 + 1 - 8, 'h');
  f.put(huge, "y");
  // A new snapshot starts with no pins, so the size checked below reflects the huge key alone.
  auto fresh = f.snapshot();
  fresh->state().fetch_object_range(huge, 1);
  fresh->state().fetch_object_range(huge, 1);
  EXPECT_EQ(fresh->state().pinned_sources().size(), 0u);
  // Both fetches of the huge key went to the store: 66 + 2 = 68.
  EXPECT_EQ(f.store->heads.load(), 68u);
  // One byte shorter is kept.
  const std::string fits = huge.substr(0, huge.size() - 1);
  f.put(fits, "z");
  fresh->state().fetch_object_range(fits, 1);
  fresh->state().fetch_object_range(fits, 1);
  EXPECT_EQ(f.store->heads.load(), 69u);
}

TEST(SnapshotObjectFetch, WholeObjectsThroughTheByteCache) {
  FetchFixture f;
  f.put("root/ns/sst/t.parquet", "table bytes");
  auto uncached = f.snapshot();
  EXPECT_EQ(fetched_text(uncached->state().fetch_object("root/ns/sst/t.parquet")), "table bytes");
  // Leading, doubled and trailing slashes are dropped, so this spelling reaches the same object.
  // With no cache set it is a second get.
  EXPECT_EQ(fetched_text(uncached->state().fetch_object("/root//ns/sst/t.parquet/")),
            "table bytes");
  EXPECT_EQ(f.store->gets.load(), 2u);

  auto cached = f.snapshot(StorageCaches::create(fetch_budgets()));
  cached->state().fetch_object("root/ns/sst/t.parquet");
  cached->state().fetch_object("root/ns/sst/t.parquet");
  // The first cached fetch adds one get to the earlier two and the second adds none.
  EXPECT_EQ(f.store->gets.load(), 3u);

  // Heavier than the budget: returned every time, fetched every time.
  StorageCacheBudgets tight = fetch_budgets();
  // The text is only 11 bytes long, so the weight held against this budget has to count more than
  // the text.
  tight.object_bytes = 16;
  auto refusing = f.snapshot(StorageCaches::create(tight));
  EXPECT_EQ(fetched_text(refusing->state().fetch_object("root/ns/sst/t.parquet")), "table bytes");
  EXPECT_EQ(fetched_text(refusing->state().fetch_object("root/ns/sst/t.parquet")), "table bytes");
  // Two more gets: an entry the cache will not hold does not fail the fetch, it only makes each
  // call pay for a request.
  EXPECT_EQ(f.store->gets.load(), 5u);

  try {
    // A cache set does not change the outcome for a missing object: the store's not-found error
    // reaches the caller.
    cached->state().fetch_object("root/ns/sst/missing.parquet");
    ADD_FAILURE() << "a missing object was fetched";
  } catch (const core::StorageError& e) {
    EXPECT_TRUE(is_not_found(e)) << e.what();
  }
}

TEST(SnapshotObjectFetch, CheckedFetchHonoursQueryLimitsFirst) {
  FetchFixture f;
  f.put("root/ns/sst/t.parquet", "table bytes");
  auto snapshot = f.snapshot();
  catalog::SstDescriptor sst;
  sst.path = "sst/t.parquet";
  // No limits are in scope here, so this fetch goes through and is the one get counted at the end.
  EXPECT_EQ(fetched_text(snapshot->state().fetch_object_checked(sst)), "table bytes");

  const auto now = std::chrono::steady_clock::now();
  QueryLimits cancelled_and_late;
  cancelled_and_late.cancel = std::make_shared<std::atomic<bool>>(true);
  // The steady clock never runs backwards, so a deadline of now has been reached by the time a
  // fetch looks at it.
  cancelled_and_late.deadline = now;
  {
    QueryLimitsScope scope(cancelled_and_late);
    // Both limits are broken here, and the message shows that cancellation is checked before the
    // deadline.
    EXPECT_THROW_MESSAGE(snapshot->state().fetch_object_checked(sst), core::StorageError,
                         "query cancelled by administrator");
  }
  QueryLimits late;
  // The flag is present but false, which leaves the deadline as the only reason to refuse.
  late.cancel = std::make_shared<std::atomic<bool>>(false);
  late.deadline = now;
  {
    QueryLimitsScope scope(late);
    EXPECT_THROW_MESSAGE(snapshot->state().fetch_object_checked(sst), core::StorageError,
                         "read query exceeded its deadline");
  }
  // Neither refused fetch reached the store, so the limits are checked before the request.
  EXPECT_EQ(f.store->gets.load(), 1u);
}

TEST(SnapshotObjectFetch, BloomScreening) {
  FetchFixture f;
  sst::nodes::BloomFilter filter(4, sst::nodes::kBloomBitsPerKey);
  for (uint8_t i = 1; i <= 4; ++i) filter.insert(fetch_node_id(i));
  f.put("root/ns/sst/t.bloom", filter.encode());
  catalog::SstDescriptor sst;
  sst.path = "sst/t.parquet";

  // No side-car: may hold anything, and no request (the store is not even reachable).
  FetchFixture unreachable;
  // Set before snapshot() is called, since the snapshot is built from the handle as it stands
  // then.
  unreachable.handle.store = nullptr;
  EXPECT_TRUE(unreachable.snapshot()->state().bloom_may_contain(sst, fetch_node_id(9)));

  sst.bloom = catalog::BloomDescriptor{};
  sst.bloom->path = "sst/t.bloom";
  auto caches = StorageCaches::create(fetch_budgets());
  auto snapshot = f.snapshot(caches);
  // A bloom filter may say yes to an id it was never given, so ids outside 1 to 4 are compared
  // with the local filter's answer and not with false.
  for (uint8_t i = 0; i < 64; ++i) {
    EXPECT_EQ(snapshot->state().bloom_may_contain(sst, fetch_node_id(i)),
              filter.may_contain(fetch_node_id(i)));
  }
  // The reverse error is not allowed: an inserted id has to pass, or a lookup would skip a table
  // that holds it.
  for (uint8_t i = 1; i <= 4; ++i)
    EXPECT_TRUE(snapshot->state().bloom_may_contain(sst, fetch_node_id(i)));
  // All 68 screens shared one get.
  EXPECT_EQ(f.store->gets.load(), 1u);
  // The decoded filter and the raw bytes are cached separately, under the same full key.
  EXPECT_NE(caches->get_bloom("root/ns/sst/t.bloom"), nullptr);
  EXPECT_NE(caches->get_object_bytes("root/ns/sst/t.bloom"), nullptr);

  // Without a cache set every screen fetches the side-car.
  auto uncached = f.snapshot();
  uncached->state().bloom_may_contain(sst, fetch_node_id(1));
  uncached->state().bloom_may_contain(sst, fetch_node_id(1));
  // One get from the cached snapshot plus one for each of the two uncached screens.
  EXPECT_EQ(f.store->gets.load(), 3u);

  // A damaged side-car fails the screen; it is never taken as "may contain".
  f.put("root/ns/sst/bad.bloom", "not a bloom filter");
  // The new path is a new cache key, so the good filter cached earlier cannot answer for the
  // damaged one.
  sst.bloom->path = "sst/bad.bloom";
  try {
    snapshot->state().bloom_may_contain(sst, fetch_node_id(1));
    ADD_FAILURE() << "a damaged side-car screened";
  } catch (const core::StorageError& e) {
    EXPECT_EQ(e.kind(), core::StorageError::Kind::Corrupted) << e.what();
  }
}

}  // namespace
}  // namespace zelkra::storage
