// Snapshots taken from a real writer session: staging, commit and recovery.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/read/state/node_cache.h"
#include "zelkra/storage/testing/faulty_object_store.h"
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
// Adds the staged overlay on top of the committed state. The session's own label dictionary goes
// with it because staged nodes carry label ids, which need it to turn back into names.
std::unique_ptr<Snapshot> staged_view(WriterSession& s) {
  return Snapshot::with_staged(s.manifest(), s.store(), s.memtable_view(), nullptr,
                               test_peer(s).staged(), test_peer(s).label_dict(),
                               test_peer(s).has_staged_nodes());
}

// Node and edge presence as one text: "node:<x> out:<n> in:<n> scan:<n> edges:<n>".
std::string seen(const Snapshot& snap, NodeId a, NodeId b) {
  // Edges are looked up outgoing from a and incoming to b, so one edge from a to b shows in both
  // counts: out:1 in:1. A node that is found must have a name, since at() throws without one.
  std::optional<NodeRecord> node = snap.nodes().lookup("Person", a);
  return "node:" + (node ? node->properties.at("name").debug() : std::string("none")) +
         " out:" + std::to_string(snap.edges().lookup("KNOWS", a, EdgeDirection::Outgoing).size()) +
         " in:" + std::to_string(snap.edges().lookup("KNOWS", b, EdgeDirection::Incoming).size()) +
         " scan:" + std::to_string(snap.labels().scan("Person").size()) +
         " edges:" + std::to_string(snap.edges().scan("KNOWS").size());
}

TEST(SnapshotOfSession, StagedWritesCommitsAndRecovery) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  const StoreHandle store = MakeHandle(memory);
  const NodeId a = test_node_id(1), b = test_node_id(2);
  auto session = WriterSession::open(store);

  core::NodeWriteRecord ada;
  ada.properties["name"] = Value::str("Ada");
  session->upsert_node("Person", a, ada);
  // Node b is not written until later, so this edge points to a missing node and scan:1 below
  // counts a alone.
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
  // The old session goes first, so the new one can only get its state from what the commits left
  // in the store.
  session.reset();
  auto reopened = WriterSession::open(store);
  auto after = committed_view(*reopened);
  // Node a stays deleted and b is now Grace: seen() prints the name of a only, hence node:none
  // beside scan:1.
  EXPECT_EQ(seen(*after, a, b), "node:none out:0 in:0 scan:1 edges:0");
  // An empty label finds the node whatever its label, and the label comes back from recovery by
  // name.
  EXPECT_EQ(after->nodes().lookup("", b)->labels, (std::set<std::string>{"Person"}));
}

// A read of the published view neither waits for a commit held up in its store I/O nor sees
// that commit before it applies; then it sees all of it. Snapshots of one view share its
// manifest instead of copying it.
TEST(SnapshotOfSession, ReadsOfThePublishedViewDoNotWaitForARunningCommit) {
  auto faulty = std::make_shared<FaultyObjectStore>(std::make_shared<InMemoryObjectStore>());
  const NodeId a = test_node_id(1), b = test_node_id(2);
  auto session = WriterSession::open(MakeHandle(faulty));
  core::NodeWriteRecord ada;
  ada.properties["name"] = Value::str("Ada");
  session->upsert_node("Person", a, ada);
  ASSERT_TRUE(session->commit_batch());

  std::mutex mu;
  std::condition_variable cv;
  bool in_put = false, release = false;
  // Holds up the puts of WAL objects only; other requests return at once. The thread that issues
  // the put is blocked until the test sets release.
  faulty->on_request([&](FaultyObjectStore::Op op, const ObjectPath& key) {
    if (op != FaultyObjectStore::Op::Put || key.text().find("/wal/") == std::string::npos) {
      return;
    }
    std::unique_lock lock(mu);
    in_put = true;
    // One condition variable serves both directions, in_put to the test and release to the hook;
    // each wait checks its own flag, so a notification that came early is not lost.
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  core::NodeWriteRecord grace;
  grace.properties["name"] = Value::str("Grace");
  session->upsert_node("Person", b, grace);
  session->upsert_edge("KNOWS", a, b, core::EdgeWriteRecord{});
  // Fetched before the committer starts, so that while commit_batch runs the test reads through
  // the cell and does not call into the session.
  const std::shared_ptr<CommittedViewCell> cell = session->committed_views();
  std::thread committer([&] { EXPECT_TRUE(session->commit_batch()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_put; });
  }
  // The commit is inside its WAL put: the published view is the state before it.
  const std::shared_ptr<const CommittedView> during = cell->load();
  EXPECT_EQ(seen(*Snapshot::of(*during), a, b), R"(node:Str("Ada") out:0 in:0 scan:1 edges:0)");
  // Both temporary snapshots live until the end of the statement, so equal addresses mean one
  // shared manifest state and not a copy at a reused address.
  EXPECT_EQ(&Snapshot::of(*during)->state().manifest_state(),
            &Snapshot::of(*during)->state().manifest_state());
  {
    std::lock_guard lock(mu);
    // Set under the lock: otherwise the hook could test the flag, miss both the change and the
    // notification, and sleep on for good.
    release = true;
  }
  cv.notify_all();
  committer.join();
  // The hook refers to mu, cv and the flags, which are destroyed before the session and the store
  // because they were declared later.
  faulty->on_request({});
  EXPECT_EQ(seen(*Snapshot::of(*cell->load()), a, b),
            R"(node:Str("Ada") out:1 in:1 scan:2 edges:1)");
  EXPECT_EQ(seen(*Snapshot::of(*during), a, b), R"(node:Str("Ada") out:0 in:0 scan:1 edges:0)");
  EXPECT_EQ(seen(*session->snapshot(), a, b), R"(node:Str("Ada") out:1 in:1 scan:2 edges:1)");
}

// What each session snapshot carries: nothing staged, only edges staged, a node staged.
TEST(SnapshotOfSession, AttachmentsFollowWhatIsStaged) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto session = WriterSession::open(MakeHandle(memory));
  session->attach_caches(nullptr, std::make_shared<NodeCache>(1 << 20));
  const NodeId a = test_node_id(1), b = test_node_id(2);
  core::NodeWriteRecord ada;
  ada.properties["name"] = Value::str("Ada");
  session->upsert_node("Person", a, ada);
  ASSERT_TRUE(session->commit_batch());

  auto committed = session->snapshot();
  ASSERT_NE(committed->state().memtable_index(), nullptr);
  EXPECT_NE(committed->state().generation_cache(), nullptr);
  EXPECT_NE(committed->state().claimant_map(), nullptr);
  ASSERT_TRUE(committed->state().memtable_generation().has_value());
  // With no staged nodes, the cache version is the memtable generation, not the manifest version.
  EXPECT_EQ(committed->state().cache_version(), *committed->state().memtable_generation());

  // Nothing is staged, so this snapshot carries no overlay and has the same generation as the
  // plain one.
  auto unstaged = session->snapshot_with_staged();
  EXPECT_EQ(unstaged->state().staged(), nullptr);
  EXPECT_EQ(unstaged->state().unique_index(), nullptr);
  EXPECT_FALSE(unstaged->state().staged_nodes());
  EXPECT_NE(unstaged->state().node_cache_l2(), nullptr);
  EXPECT_EQ(unstaged->state().memtable_generation(), committed->state().memtable_generation());

  // A staged edge changes no node, so the overlay comes along while the node cache and the
  // memtable index stay in use.
  session->upsert_edge("KNOWS", a, b, core::EdgeWriteRecord{});
  auto edges_only = session->snapshot_with_staged();
  EXPECT_NE(edges_only->state().staged(), nullptr);
  EXPECT_EQ(edges_only->state().unique_index(), nullptr);
  EXPECT_NE(edges_only->state().node_cache_l2(), nullptr);
  EXPECT_NE(edges_only->state().memtable_index(), nullptr);
  EXPECT_EQ(edges_only->edges().lookup("KNOWS", a, EdgeDirection::Outgoing).size(), 1u);

  core::NodeWriteRecord grace;
  grace.properties["name"] = Value::str("Grace");
  // A staged node is not in the caches of committed nodes: the node cache and the memtable index
  // are left out, the unique index is attached, and the cache version falls back to the manifest
  // version.
  session->upsert_node("Person", b, grace);
  auto with_nodes = session->snapshot_with_staged();
  EXPECT_NE(with_nodes->state().staged(), nullptr);
  EXPECT_NE(with_nodes->state().unique_index(), nullptr);
  EXPECT_TRUE(with_nodes->state().staged_nodes());
  EXPECT_EQ(with_nodes->state().node_cache_l2(), nullptr);
  EXPECT_EQ(with_nodes->state().memtable_index(), nullptr);
  EXPECT_FALSE(with_nodes->state().memtable_generation().has_value());
  EXPECT_EQ(with_nodes->state().cache_version(), with_nodes->state().manifest().version);
  EXPECT_EQ(with_nodes->labels().scan("Person").size(), 2u);

  // The snapshot holds what it reads by counted reference: it outlives the session.
  session.reset();
  EXPECT_EQ(with_nodes->labels().scan("Person").size(), 2u);
  EXPECT_NE(with_nodes->state().unique_index(), nullptr);
  // Staging and the end of the session leave the index of the earlier snapshot at the generation
  // it recorded.
  EXPECT_EQ(committed->state().memtable_index()->generation(),
            *committed->state().memtable_generation());
}

}  // namespace
}  // namespace zelkra::storage
