// The memtable index and the unique index as the writer session drives them: staging records
// unique claims, a commit applies the batch to both, a discard takes the claims back and leaves
// the memtable index alone, a schema change empties both.
#include <gtest/gtest.h>

#include "zelkra/storage/memtable/memtable_committed_nodes.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::NodeWriteRecord;
using core::Value;
using index_test::claimants_of;
using index_test::node;
using Count = MemtableGenerationCache::Count;

NodeWriteRecord props(core::PropertyMap properties) { return {std::move(properties), 0, {}}; }

class WriterSessionIndexTest : public ::testing::Test {
 protected:
  // The claims of (label, property) as a read builds them: from the committed memtable.
  std::shared_ptr<const ValueClaims> read_claims(const std::string& label,
                                                 const std::string& property) {
    const MemtableIndexCapture captured =
        MemtableIndex::capture(test_peer(*session).memtable_index());
    MemtableCommittedNodes rows(session->memtable_view(), test_peer(*session).label_dict().names());
    return captured.claimants->claims_for({label, property}, rows,
                                          test_peer(*session).memtable_index()->stats());
  }
  Count count(std::optional<std::string_view> label) {
    return MemtableIndex::capture(test_peer(*session).memtable_index()).counts->node_count(label);
  }

  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(memory));
  const IndexKey k1 = *Value::i64(1).index_key();
  const IndexKey k2 = *Value::i64(2).index_key();
};

TEST_F(WriterSessionIndexTest, ClaimsAndCountsFollowCommittedBatches) {
  const auto& index = test_peer(*session).memtable_index();
  const uint64_t g0 = index->generation();
  session->upsert_node("P", node(1), props({{"age", Value::i64(1)}}));
  session->commit_batch();
  EXPECT_EQ(index->generation(), g0 + 1);
  EXPECT_EQ(claimants_of(*read_claims("P", "age"), k1), std::vector<NodeId>{node(1)});
  index->cache_node_count(index->generation(), 1, {{"P", 1}});

  // A discarded batch: reads during it build claims from committed rows, and nothing remains.
  session->upsert_node("P", node(2), props({{"age", Value::i64(1)}}));
  EXPECT_EQ(claimants_of(*read_claims("P", "age"), k1), std::vector<NodeId>{node(1)});
  EXPECT_TRUE(read_claims("P", "name")->key_count() == 0);
  test_peer(*session).discard_staged();
  EXPECT_EQ(index->generation(), g0 + 1);
  EXPECT_EQ(claimants_of(*read_claims("P", "age"), k1), std::vector<NodeId>{node(1)});

  session->upsert_node("P", node(2), props({{"age", Value::i64(1)}}));
  session->upsert_node("P", node(3), props({{"age", Value::i64(2)}}));
  session->upsert_node("Q", node(4), props({}));
  session->tombstone_node(node(1));
  session->commit_batch();
  EXPECT_EQ(index->generation(), g0 + 2);
  const auto claims = read_claims("P", "age");
  EXPECT_EQ(claimants_of(*claims, k1), std::vector<NodeId>{node(2)});
  EXPECT_EQ(claimants_of(*claims, k2), std::vector<NodeId>{node(3)});
  EXPECT_EQ(count(std::nullopt), (Count{true, 3}));
  EXPECT_EQ(count("P"), (Count{true, 2}));
  EXPECT_EQ(count("Q"), (Count{true, 1}));

  // Edges only: the generation and the caches stay.
  session->upsert_edge("K", node(2), node(3), {});
  session->commit_batch();
  EXPECT_EQ(index->generation(), g0 + 2);
  EXPECT_EQ(read_claims("P", "age"), claims);

  // A schema change: a new generation, no claims, the same counts.
  test_peer(*session).publish_catalog_change(session->manifest().manifest.schema);
  EXPECT_EQ(index->generation(), g0 + 3);
  EXPECT_TRUE(index->claimants()->empty());
  EXPECT_EQ(count("P"), (Count{true, 2}));
}

TEST_F(WriterSessionIndexTest, UniqueClaimsFollowStagingCommitAndDiscard) {
  const auto& unique = test_peer(*session).unique_index();
  const std::vector<std::string> email = {"email"};
  const UniqueKey a = *UniqueKey::from_properties(email, {{"email", Value::str("a")}});
  unique->install_warmed("P", email, {}, false);

  session->upsert_node("P", node(1), props({{"email", Value::str("a")}}));
  EXPECT_EQ(unique->holder_of("P", email, a, std::nullopt), UniqueProbe::held(node(1)));
  test_peer(*session).discard_staged();
  EXPECT_EQ(unique->holder_of("P", email, a, std::nullopt), UniqueProbe::free());

  session->upsert_node("P", node(1), props({{"email", Value::str("a")}}));
  session->commit_batch();
  test_peer(*session).discard_staged();  // nothing staged: the committed claim stays
  EXPECT_EQ(unique->holder_of("P", email, a, std::nullopt), UniqueProbe::held(node(1)));

  session->tombstone_node(node(1));
  EXPECT_EQ(unique->holder_of("P", email, a, std::nullopt), UniqueProbe::free());
  test_peer(*session).discard_staged();
  EXPECT_EQ(unique->holder_of("P", email, a, std::nullopt), UniqueProbe::held(node(1)));

  test_peer(*session).publish_catalog_change(session->manifest().manifest.schema);
  EXPECT_EQ(unique->holder_of("P", email, a, std::nullopt), UniqueProbe::unknown());
}

}  // namespace
}  // namespace zelkra::storage
