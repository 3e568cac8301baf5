// The property lookups over a writer session's snapshots: the claimant map of the empty label
// kept current by commits, and the transactional state that staged node writes see and that a
// discard drops.
#include <gtest/gtest.h>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/property_lookups.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;
using index_test::node;

core::NodeWriteRecord with_v(Value v) { return {{{"v", std::move(v)}}, 0, {}}; }

std::vector<NodeId> keyed(const ValueClaims& claims, const Value& value) {
  std::vector<NodeId> out;
  if (const NodeIdSet* set = claims.candidates(*value.index_key())) {
    out.assign(set->begin(), set->end());
  }
  return out;
}

TEST(PropertyLookupSession, CommitsKeepTheAnyLabelClaimsCurrent) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(memory));
  session->upsert_node("P", node(1), with_v(Value::str("a")));
  session->commit_batch();
  EXPECT_EQ(keyed(*memtable_property_map(*session->snapshot(), "", "v"), Value::str("a")),
            std::vector<NodeId>{node(1)});
  // The commit maintains the entry the read added: a node of another label joins it, a deleted
  // one leaves it.
  session->upsert_node("Q", node(2), with_v(Value::str("a")));
  session->tombstone_node(node(1));
  session->commit_batch();
  const auto snapshot = session->snapshot();
  ASSERT_TRUE(snapshot->claimant_map());
  ASSERT_TRUE(snapshot->claimant_map()->find({"", "v"}));
  EXPECT_EQ(keyed(*memtable_property_map(*snapshot, "", "v"), Value::str("a")),
            std::vector<NodeId>{node(2)});
}

TEST(PropertyLookupSession, StagedWritesAreSeenAndADiscardDropsTheWarmedState) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(memory));
  session->upsert_node("P", node(1), with_v(Value::str("a")));
  session->commit_batch();
  session->upsert_node("P", node(3), with_v(Value::str("a")));
  auto found =
      transactional_property_lookup(*session->snapshot_with_staged(), "P", "v", Value::str("a"));
  ASSERT_TRUE(found);
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<NodeId>{node(1), node(3)}));
  // A later staged write is kept in the warm state by the session itself.
  session->upsert_node("P", node(4), with_v(Value::str("a")));
  found =
      transactional_property_lookup(*session->snapshot_with_staged(), "P", "v", Value::str("a"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);

  test_peer(*session).discard_staged();
  const bool kept = test_peer(*session).unique_index()->with_state([](UniqueIndexState& state) {
    return state.constraints.contains({"P", {"v"}});
  });
  EXPECT_FALSE(kept);
  // Nothing staged: the plain snapshot has no transactional state.
  EXPECT_FALSE(
      transactional_property_lookup(*session->snapshot_with_staged(), "P", "v", Value::str("a")));
}

}  // namespace
}  // namespace zelkra::storage
