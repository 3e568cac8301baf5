// The memtable views of a snapshot: edges chain the committed memtable and the staged overlay;
// nodes merge them, one version per node.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage {
namespace {

// Ids differ only in byte 15, so key order in these tests follows the small number passed in.
core::NodeId views_node_id(uint8_t last) {
  core::NodeId id;
  id.bytes[15] = last;
  return id;
}

// "src->dst@lsn" of every item, by last identifier byte.
template <class Iter>
std::string views_items(Iter& iter) {
  // Renders the items in the order the iterator yields them, so an expected string pins order,
  // repeats and lsn at once. Payloads are not read, which lets the entries below carry null ones.
  std::string out;
  while (auto item = iter.next()) {
    if (const MemKey::Edge* e = item->first->as_edge()) {
      out += std::to_string(e->src.bytes[15]) + "->" + std::to_string(e->dst.bytes[15]);
    } else {
      out += "n" + std::to_string(item->first->as_node()->id.bytes[15]);
    }
    out += "@" + std::to_string(item->second->lsn) + " ";
  }
  return out;
}

TEST(SnapshotMemtableViews, MemtableThenStagedInKeyOrder) {
  const uint8_t a = 1, b = 2, c = 3, x = 4, y = 5;
  MemtableMap committed;
  auto put_edge = [](MemtableMap& map, uint8_t src, uint8_t dst, uint64_t lsn,
                     const std::string& type = "T") {
    map.insert(MemKey::edge(type, views_node_id(src), views_node_id(dst)),
               MemtableEntry{nullptr, lsn});
  };
  // Edges go in out of key order, and lsns do not follow key order either, so a sorted result can
  // only come from the map.
  put_edge(committed, a, c, 2);
  put_edge(committed, a, b, 1);
  put_edge(committed, y, a, 3);
  put_edge(committed, x, a, 4);
  put_edge(committed, x, b, 5);
  // Same endpoints as 1->2 under a type name that starts with "T": a lookup that matched by prefix
  // would also yield 1->2@6.
  put_edge(committed, a, b, 6, "T_OF");
  committed.insert(MemKey::node(views_node_id(9)), MemtableEntry{nullptr, 7});
  committed.insert(MemKey::node(views_node_id(8)), MemtableEntry{nullptr, 8});
  MemtableMap staged;
  put_edge(staged, a, c, 10);
  staged.insert(MemKey::node(views_node_id(9)), MemtableEntry{nullptr, 11});

  catalog::Manifest manifest;
  manifest.version = 1;
  Snapshot snapshot(LoadedManifest::make(catalog::ManifestPointer{1, 1, "p"}, manifest,
                                         std::nullopt, std::nullopt),
                    std::make_shared<const MemtableMap>(committed),
                    StoreHandle{nullptr, NamespacePaths{"root", "ns"}});
  auto out = snapshot.state().memtable_edges_iter("T", views_node_id(a), false);
  EXPECT_EQ(views_items(*out), "1->2@1 1->3@2 ");
  MemtableCursor plain = snapshot.state().memtable_cursor();
  // The node cursor passes over the edges held in the same map.
  EXPECT_EQ(views_items(plain), "n8@8 n9@7 ");

  SnapshotSetup::state(snapshot).attach_staged(staged, manifest.label_dict, true);
  out = snapshot.state().memtable_edges_iter("T", views_node_id(a), false);
  // Edge views chain and do not merge: 1->3 appears at lsn 2 from the committed map and again at
  // lsn 10 from the overlay. Callers such as Snapshot::edge_lookup_via_sst have to settle the
  // versions themselves.
  EXPECT_EQ(views_items(*out), "1->2@1 1->3@2 1->3@10 ");
  auto in = snapshot.state().memtable_edges_iter("T", views_node_id(a), true);
  // Incoming edges come by source, so 4->1 at lsn 4 precedes 5->1 at lsn 3.
  EXPECT_EQ(views_items(*in), "4->1@4 5->1@3 ");
  MemtableCursor merged = snapshot.state().memtable_cursor();
  // Nodes are merged: the staged version of node 9 at lsn 11 replaces the committed one at lsn 7,
  // while node 8 has no staged version and keeps lsn 8.
  EXPECT_EQ(views_items(merged), "n8@8 n9@11 ");
}

}  // namespace
}  // namespace zelkra::storage
