// Snapshots taken from a real writer session: staging, commit and recovery.
#include <gtest/gtest.h>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;

std::unique_ptr<Snapshot> committed_view(const WriterSession& s) {
  return Snapshot::committed(s.manifest(), s.store(), s.memtable_view(), nullptr);
}
std::unique_ptr<Snapshot> staged_view(WriterSession& s) {
  return Snapshot::with_staged(s.manifest(), s.store(), s.memtable_view(), nullptr,
                               test_peer(s).staged(), test_peer(s).label_dict(),
                               test_peer(s).has_staged_nodes());
}

// Node and edge presence as one text: "node:<x> out:<n> in:<n> scan:<n> edges:<n>".
std::string seen(const Snapshot& snap, NodeId a, NodeId b) {
  std::optional<NodeRecord> node = snap.lookup_node("Person", a);
  return "node:" + (node ? node->properties.at("name").debug() : std::string("none")) +
         " out:" + std::to_string(snap.edge_lookup("KNOWS", a, EdgeDirection::Outgoing).size()) +
         " in:" + std::to_string(snap.edge_lookup("KNOWS", b, EdgeDirection::Incoming).size()) +
         " scan:" + std::to_string(snap.scan_label("Person").size()) +
         " edges:" + std::to_string(snap.scan_edge_type("KNOWS").size());
}

TEST(SnapshotOfSession, StagedWritesCommitsAndRecovery) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  const StoreHandle store = MakeHandle(memory);
  const NodeId a = test_node_id(1), b = test_node_id(2);
  auto session = WriterSession::open(store);

  core::NodeWriteRecord ada;
  ada.properties["name"] = Value::str("Ada");
  session->upsert_node("Person", a, ada);
  session->upsert_edge("KNOWS", a, b, core::EdgeWriteRecord{});
  EXPECT_EQ(seen(*committed_view(*session), a, b), "node:none out:0 in:0 scan:0 edges:0");
  EXPECT_EQ(seen(*staged_view(*session), a, b), R"(node:Str("Ada") out:1 in:1 scan:1 edges:1)");

  ASSERT_TRUE(session->commit_batch());
  auto before = committed_view(*session);
  EXPECT_EQ(seen(*before, a, b), R"(node:Str("Ada") out:1 in:1 scan:1 edges:1)");

  session->tombstone_node(a);
  session->tombstone_edge("KNOWS", a, b);
  EXPECT_EQ(seen(*staged_view(*session), a, b), "node:none out:0 in:0 scan:0 edges:0");
  ASSERT_TRUE(session->commit_batch());
  EXPECT_EQ(seen(*committed_view(*session), a, b), "node:none out:0 in:0 scan:0 edges:0");
  // The snapshot taken before the second commit keeps its view.
  EXPECT_EQ(seen(*before, a, b), R"(node:Str("Ada") out:1 in:1 scan:1 edges:1)");

  core::NodeWriteRecord grace;
  grace.properties["name"] = Value::str("Grace");
  session->upsert_node("Person", b, grace);
  ASSERT_TRUE(session->commit_batch());
  session.reset();
  auto reopened = WriterSession::open(store);
  auto after = committed_view(*reopened);
  EXPECT_EQ(seen(*after, a, b), "node:none out:0 in:0 scan:1 edges:0");
  EXPECT_EQ(after->lookup_node("", b)->labels, (std::set<std::string>{"Person"}));
}

}  // namespace
}  // namespace zelkra::storage
