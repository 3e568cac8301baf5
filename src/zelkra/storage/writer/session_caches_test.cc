/*
 * Checks how a writer session works with its read caches: which cached object bytes survive a
 * sweep, when node counts are warmed, and which caches and identity an opened session gets. The
 * first two tests build a session straight from recovered parts, so they choose the exact tables
 * of the manifest without writing any. The last one goes through WriterSession::open, where the
 * process-wide caches come in.
 */
#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/node_cache.h"
#include "zelkra/storage/read_cache/adjacency_cache.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

StoreHandle memory_store() {
  return StoreHandle{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
}

catalog::SstDescriptor node_table(std::string path, uint64_t rows) {
  catalog::SstDescriptor sst;
  sst.kind = catalog::SstKind::Nodes;
  sst.scope = "A";
  sst.path = std::move(path);
  sst.row_count = rows;
  sst.kind_specific.variant = catalog::NodeTableStats{0};
  return sst;
}

// No object is written for the listed tables, so a test can rely on their paths and row counts but
// must not read them.
std::unique_ptr<WriterSession> session_over(std::vector<catalog::SstDescriptor> ssts) {
  catalog::Manifest manifest;
  manifest.version = 4;
  manifest.label_dict = catalog::LabelDict::from_names({"A"});
  manifest.ssts = std::move(ssts);
  WriterSession::Recovered parts{
      memory_store(),
      LoadedManifest::make(catalog::ManifestPointer{4, 1, "p"}, std::move(manifest), std::nullopt,
                           std::nullopt),
      {},
      {},
      1,
      1,
      0};
  return std::make_unique<WriterSession>(std::move(parts));
}

StorageCacheBudgets roomy() {
  StorageCacheBudgets b;
  // Room enough for the few bytes inserted here, so an entry that disappears was swept, not pushed
  // out by the budget.
  b.object_bytes = b.registry = 1 << 20;
  return b;
}

TEST(SessionCaches, SweepKeepsOnlyTheTablesOfTheCurrentManifest) {
  auto session = session_over({node_table("sst/level0/live.parquet", 3)});
  auto caches = StorageCaches::create(roomy());
  session->attach_caches(caches, nullptr);
  // Cache keys are full object paths: root and namespace from memory_store(), then the table's
  // path in the manifest.
  const std::string live = "root/ns/sst/level0/live.parquet";
  const std::string gone = "root/ns/sst/level0/gone.parquet";
  for (const std::string& path : {live, gone}) {
    caches->insert_object_bytes(path, arrow::Buffer::FromString("bytes"));
  }
  session->evict_stale_caches();
  EXPECT_NE(caches->get_object_bytes(live), nullptr);
  EXPECT_EQ(caches->get_object_bytes(gone), nullptr);

  // The session's snapshots read through its set and carry its namespace identity.
  const std::unique_ptr<Snapshot> snapshot = session->snapshot();
  EXPECT_EQ(snapshot->state().storage_caches(), caches);
  EXPECT_EQ(snapshot->state().namespace_identity(), session->namespace_identity());
}

TEST(SessionCaches, WarmUpSeedsNodeCountsOnlyFromCompleteStatistics) {
  auto counted = session_over({node_table("sst/level0/a.parquet", 3)});
  counted->warm_node_counts();
  EXPECT_TRUE(test_peer(*counted).memtable_index()->has_node_counts());

  // Overlapping tables cannot be summed: nothing is cached.
  auto overlapping =
      session_over({node_table("sst/level0/a.parquet", 3), node_table("sst/level0/b.parquet", 2)});
  // Tables of 3 and 2 rows may hold the same nodes, so the label has anywhere from 3 to 5 of them
  // and no single count is certain.
  overlapping->warm_node_counts();
  EXPECT_FALSE(test_peer(*overlapping).memtable_index()->has_node_counts());
}

TEST(SessionCaches, EveryOpeningGetsTheProcessCachesAndItsOwnIdentity) {
  const StoreHandle store = memory_store();
  const std::unique_ptr<WriterSession> first = WriterSession::open(store);
  const std::unique_ptr<WriterSession> second = WriterSession::open(store);
  EXPECT_EQ(first->caches(), StorageCaches::global());
  EXPECT_EQ(first->node_cache(), NodeCache::global());
  EXPECT_NE(first->namespace_identity(), 0u);
  // Both sessions are alive over the same store and namespace, so the identity belongs to the
  // opening, not to the path.
  EXPECT_NE(first->namespace_identity(), second->namespace_identity());
  // One adjacency cache slot for the process, carried by every snapshot.
  EXPECT_EQ(first->adjacency_cache(), AdjacencyCache::shared());
  EXPECT_EQ(second->adjacency_cache(), AdjacencyCache::shared());
  EXPECT_EQ(second->snapshot()->state().adjacency_cache(), AdjacencyCache::shared());
}

}  // namespace
}  // namespace zelkra::storage
