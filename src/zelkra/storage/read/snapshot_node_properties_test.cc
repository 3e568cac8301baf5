/*
 * Checks how a snapshot opens the property pages object that a node table's locator points to,
 * keeps the reader for later calls, and answers null when the object is absent or damaged. The
 * helper encodes a small object and a matching descriptor but does not store the bytes. Each test
 * decides whether to put them, intact or altered, before it opens a snapshot on the same store.
 */
#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"

namespace zelkra::storage {
namespace {

using sst::pages::NodePropertyPagesWriter;

struct Stored {
  StoreHandle store;
  catalog::SstDescriptor sst;
  // The encoded pages, held here until a test puts them under pages_key.
  std::string object;
};

Stored store_with_pages() {
  Stored s;
  s.store = StoreHandle{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  s.sst.kind = catalog::SstKind::Nodes;
  s.sst.id.bytes[0] = 0x42;
  s.sst.row_count = 3;
  // The writer gets the same id that the descriptor below names as its own and as its parent
  // table.
  NodePropertyPagesWriter writer(sst::pages::NodePropertyLimits{}, s.sst.id.bytes);
  // Node i sits at row i - 1 with name "n" plus i, so id 2 is row 1 and reads "n2".
  for (uint8_t i = 1; i <= 3; ++i) {
    core::NodeId id;
    id.bytes[15] = i;
    writer.push_rows(id, i - 1, {{"name", core::Value::str("n" + std::to_string(i))}});
  }
  auto out = std::move(writer).finish();
  s.object = out.read_object();
  catalog::NodePropertyPagesDescriptor d;
  d.id = s.sst.id;
  d.parent_sst_id = s.sst.id;
  d.path = "sst/level0/a.npp";
  // Size, counts and hash come from the finished output, so the descriptor describes the undamaged
  // bytes.
  d.size_bytes = s.object.size();
  d.format_version = 1;
  d.node_count = out.node_count;
  d.cell_count = out.cell_count;
  d.property_count = out.property_count;
  d.page_count = out.page_count;
  d.content_xxh3 = out.content_xxh3;
  s.sst.node_locator.emplace();
  s.sst.node_locator->property_pages = d;
  return s;
}

LoadedManifest empty_manifest() {
  catalog::Manifest manifest;
  manifest.version = 1;
  return LoadedManifest::make(catalog::ManifestPointer{1, 1, "p"}, std::move(manifest),
                              std::nullopt, std::nullopt);
}

ObjectPath pages_key(const Stored& s) {
  // The descriptor's path is relative to the namespace; this key has to spell the same object in
  // full.
  return ObjectPath::from_text(s.store.paths.join().text() + "/sst/level0/a.npp");
}

TEST(SnapshotNodePropertyPages, OpensOncePerSnapshotAndReadsThroughThePages) {
  Stored s = store_with_pages();
  s.store.store->put(pages_key(s), s.object);
  Snapshot snapshot(empty_manifest(), nullptr, s.store);
  auto pages = snapshot.state().node_property_pages(s.sst);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(snapshot.state().node_property_reader_cache().size(), 1u);
  core::NodeId id;
  id.bytes[15] = 2;
  const auto rows = pages->read_rows({id}, {"name"});
  EXPECT_EQ(rows.nodes[0].slots.at("name").value.debug(), core::Value::str("n2").debug());
  // The second open is the cached object, even after the stored object is gone.
  s.store.store->remove(pages_key(s));
  // Comparing pointers shows that the same reader came back, not an equal one opened again.
  EXPECT_EQ(snapshot.state().node_property_pages(s.sst), pages);
}

TEST(SnapshotNodePropertyPages, MissingOrDamagedObjectsReadAsAbsent) {
  Stored s = store_with_pages();
  {
    Snapshot snapshot(empty_manifest(), nullptr, s.store);
    EXPECT_EQ(snapshot.state().node_property_pages(s.sst), nullptr);  // never stored
  }
  std::string damaged = s.object;
  // One flipped bit leaves the length as it was, so the size in the descriptor still matches and
  // only the content gives the damage away.
  damaged[100] ^= 1;
  s.store.store->put(pages_key(s), damaged);
  Snapshot snapshot(empty_manifest(), nullptr, s.store);
  EXPECT_EQ(snapshot.state().node_property_pages(s.sst), nullptr);
  // A failed open leaves nothing in the reader cache.
  EXPECT_EQ(snapshot.state().node_property_reader_cache().size(), 0u);
}

}  // namespace
}  // namespace zelkra::storage
