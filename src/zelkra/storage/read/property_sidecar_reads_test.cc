// Probing one table's property side-car: the separate paged object first, the main object when
// it is unusable, legacy objects decoded once and kept in the side-car cache.
#include "zelkra/storage/read/properties/property_sidecar_reads.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/property_sidecar_fixture.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using catalog::SidecarFormat;
using core::StorageError;

const LegacyEqualityMap kPostings{{"a", {test_node_id(1), test_node_id(2)}},
                                  {"b", {test_node_id(3)}}};
const LegacyUniqueMap kHolders{{"a", test_node_id(1)}, {"b", test_node_id(3)}};

struct SidecarStore {
  std::shared_ptr<CountingObjectStore> counting =
      std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  StoreHandle store{counting, NamespacePaths{"root", "ns"}};

  std::unique_ptr<Snapshot> snapshot(std::shared_ptr<StorageCaches> caches = nullptr) const {
    auto s = std::make_unique<Snapshot>(testing::manifest_of({}, {}, {}),
                                        std::make_shared<const MemtableMap>(), store,
                                        SnapshotCacheBudgets{0, 0, 0, 0});
    SnapshotSetup::state(*s).attach_storage_caches(std::move(caches));
    return s;
  }
  std::string key(const std::string& relative) const {
    return store.paths.join().text() + "/" + relative;
  }
  void remove(const std::string& relative) const {
    counting->remove(ObjectPath::from_text(key(relative)));
  }
};

std::vector<std::string> probe_keys() { return {"b", "zz", "a", "b"}; }

TEST(PropertySidecarReads, EveryStorageFormAnswersTheProbedKeysItHolds) {
  for (auto format : {SidecarFormat::PagedV1, SidecarFormat::BincodeV0}) {
    for (bool separate : {false, true}) {
      SidecarStore s;
      const auto d =
          testing::put_equality_sidecar(s.store, {"p", "sst/e", format, separate}, kPostings);
      const auto answer = property_sidecar(s.snapshot()->state(), d, s.key(d.path), probe_keys());
      EXPECT_EQ(*answer, kPostings) << int(format) << separate;
      const auto u = testing::put_unique_sidecar(s.store, "p", "sst/u", format, separate, kHolders);
      EXPECT_EQ(*unique_property_sidecar(s.snapshot()->state(), u, s.key(u.path), probe_keys()),
                kHolders);
      const std::vector<std::string> absent{"c"};
      EXPECT_TRUE(property_sidecar(s.snapshot()->state(), d, s.key(d.path), absent)->empty());
    }
  }
}

// The separate paged object is passed over when it disagrees with the manifest or is gone; the
// main object then answers and nothing is reported.
TEST(PropertySidecarReads, AnUnusablePagedObjectFallsBackToTheMainObject) {
  SidecarStore s;
  const auto d = testing::put_equality_sidecar(
      s.store, {"p", "sst/e", SidecarFormat::BincodeV0, true}, kPostings);
  // Objects are immutable once written, so each variant of the paged object gets its own path.
  const auto with_paged = [&](const std::string& relative, const std::string& body) {
    testing::put_object(s.store, relative, body);
    auto edited = d;
    edited.paged = catalog::PagedPropertyIndexDescriptor{relative, body.size()};
    return edited;
  };
  // Holding only "a", its header count (1) disagrees with the manifest (2).
  const auto partial =
      with_paged("sst/e.partial", testing::paged_equality_object({*kPostings.begin()}));
  EXPECT_EQ(*property_sidecar(s.snapshot()->state(), partial, s.key(d.path), probe_keys()),
            kPostings);
  const auto garbage = with_paged("sst/e.garbage", std::string(200, 'x'));
  EXPECT_EQ(*property_sidecar(s.snapshot()->state(), garbage, s.key(d.path), probe_keys()),
            kPostings);
  s.remove(d.paged->path);
  EXPECT_EQ(*property_sidecar(s.snapshot()->state(), d, s.key(d.path), probe_keys()), kPostings);
}

TEST(PropertySidecarReads, MainObjectFaultsAreErrors) {
  SidecarStore s;
  auto d = testing::put_equality_sidecar(s.store, {"p", "sst/e"}, kPostings);
  d.distinct_values = 7;
  EXPECT_THROW_MESSAGE(property_sidecar(s.snapshot()->state(), d, s.key(d.path), probe_keys()),
                       StorageError,
                       "invariant violation: paged equality entry count mismatch: manifest 7, "
                       "header 2");
  auto u =
      testing::put_unique_sidecar(s.store, "p", "sst/u", SidecarFormat::PagedV1, false, kHolders);
  u.entry_count = 1;
  EXPECT_THROW_MESSAGE(
      unique_property_sidecar(s.snapshot()->state(), u, s.key(u.path), probe_keys()), StorageError,
      "invariant violation: paged unique entry count mismatch: manifest 1, "
      "header 2");
  auto legacy =
      testing::put_equality_sidecar(s.store, {"p", "sst/l", SidecarFormat::BincodeV0}, kPostings);
  testing::put_object(s.store, legacy.path, "1234567");
  EXPECT_THROW_MESSAGE(
      property_sidecar(s.snapshot()->state(), legacy, s.key(legacy.path), probe_keys()),
      StorageError,
      "invariant violation: equality-index bincode decode: truncated entry "
      "count at byte 0");
  // A paged unique value of 15 bytes.
  SpooledPagedIndexWriter writer(PagedIndexKind::Unique);
  writer.push("a", std::string(15, '\x01'));
  SpooledPagedIndex index = std::move(writer).finish();
  const std::string body = testing_paged::object_bytes(index);
  testing::put_object(s.store, "sst/short", body);
  u.path = "sst/short";
  u.size_bytes = body.size();
  EXPECT_THROW_MESSAGE(
      unique_property_sidecar(s.snapshot()->state(), u, s.key(u.path), probe_keys()), StorageError,
      "invariant violation: unique paged-index value is not 16 bytes");
}

// A legacy object is read and decoded once per cache set; the cache keeps the two kinds apart.
TEST(PropertySidecarReads, LegacyObjectsAreServedFromTheSidecarCache) {
  SidecarStore s;
  StorageCacheBudgets budgets;
  budgets.property_sidecars = budgets.registry = 1 << 20;
  const auto caches = StorageCaches::create(budgets);
  const auto d =
      testing::put_equality_sidecar(s.store, {"p", "sst/e", SidecarFormat::BincodeV0}, kPostings);
  EXPECT_EQ(*fetch_paged_index_pages(s.snapshot(caches)->state(), s.key(d.path)), kPostings);
  const uint64_t gets = s.counting->gets.load();
  EXPECT_EQ(*property_sidecar(s.snapshot(caches)->state(), d, s.key(d.path), probe_keys()),
            kPostings);
  EXPECT_EQ(s.counting->gets.load(), gets);
  EXPECT_EQ(caches->counters().at(StorageCacheCounters::kPropertySidecarHits), 1u);
  EXPECT_EQ(caches->counters().at(StorageCacheCounters::kPropertySidecarMisses), 1u);
  // The same path asked for as a unique side-car is a miss of the other kind (and fails to
  // decode as one: entries of the equality layout are not unique entries).
  EXPECT_THROW(fetch_unique_sidecar(s.snapshot(caches)->state(), s.key(d.path)), StorageError);
  EXPECT_EQ(caches->counters().at(StorageCacheCounters::kPropertySidecarMisses), 2u);
}

}  // namespace
}  // namespace zelkra::storage
