// A commit whose WAL segment, body or pointer create is applied by the store while its reply
// is lost: the commit reports success, later commits go on, and a reopen holds each
// acknowledged batch exactly once. The reply is lost two ways: a retry meets the object the
// first attempt made ("already exists"), or no retry is made (a transport error).
//
// Against a fault-injecting store wrapper, and over S3 through a proxy in front of the test
// server that drops the chosen reply (tests/test_cloud_stores.py sets the endpoint).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/lossy_http_proxy.h"
#include "zelkra/storage/testing/moto_test_store.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/wal/wal_segment_objects.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using Faulty = FaultyObjectStore;

constexpr int kBatches = 3;
// The commit whose reply is lost.
constexpr int kLossyBatch = 2;

core::NodeId BatchNode(int i) { return test_node_id(static_cast<uint64_t>(i), 0x0b); }

void StageBatch(WriterSession& session, int i) {
  session.upsert_node("B", BatchNode(i),
                      core::NodeWriteRecord{{{"i", core::Value::i64(i)}}, 0, {}});
}

// The object whose create loses its reply, as a part of its key.
struct LossyObject {
  const char* name;
  const char* key_part;
};
constexpr LossyObject kLossyObjects[] = {
    {"WAL segment", "/wal/"},
    {"manifest body", "/manifest/v"},
    {"manifest pointer", "/manifest/pointer/p"},
};

// Commits batches 1..kBatches through `session`; `before_lossy` arms the fault just before
// the commit of kLossyBatch. Every commit must succeed. Returns the acknowledged LSN of each.
std::map<int, uint64_t> CommitAll(WriterSession& session,
                                  const std::function<void()>& before_lossy) {
  std::map<int, uint64_t> acked;
  for (int i = 1; i <= kBatches; ++i) {
    StageBatch(session, i);
    if (i == kLossyBatch) before_lossy();
    try {
      const auto receipt = session.commit_batch();
      if (receipt) acked[i] = receipt->last_lsn;
    } catch (const StorageError& e) {
      ADD_FAILURE() << "commit of batch " << i << " failed: " << e.what();
      return acked;
    }
  }
  EXPECT_FALSE(test_peer(session).poisoned());
  return acked;
}

// A reopen finds each acknowledged batch once: its node at the acknowledged LSN, and one
// listed WAL segment per batch, ending at that LSN.
void ExpectEachBatchOnce(const StoreHandle& store, const std::map<int, uint64_t>& acked) {
  ASSERT_EQ(acked.size(), static_cast<size_t>(kBatches));
  const auto session = WriterSession::open(store);
  for (const auto& [i, lsn] : acked) {
    const MemtableEntry* entry = test_peer(*session).memtable().get(MemKey::node(BatchNode(i)));
    ASSERT_NE(entry, nullptr) << "batch " << i << " lost";
    EXPECT_EQ(entry->lsn, lsn) << "batch " << i;
  }
  std::vector<uint64_t> listed;
  for (const auto& segment : session->manifest().manifest.wal_segments) {
    listed.push_back(segment.last_lsn);
  }
  std::vector<uint64_t> expected;
  for (const auto& [i, lsn] : acked) expected.push_back(lsn);
  EXPECT_EQ(listed, expected);
}

TEST(CommitLostReplies, AnAppliedCreateWhoseReplyIsLostIsACommit) {
  const auto retry_met_it = [](const ObjectPath& p, uint64_t) {
    return ObjectStoreError::already_exists(p.text(), "the retry met the first attempt's object");
  };
  const std::pair<const char*, Faulty::ErrorMaker> replies[] = {
      {"a retry meets it", retry_met_it},
      {"no retry", {}},
  };
  for (const LossyObject& object : kLossyObjects) {
    for (const auto& [reply, error] : replies) {
      SCOPED_TRACE(std::string(object.name) + ", " + reply);
      const auto memory = std::make_shared<InMemoryObjectStore>();
      const auto faulty = std::make_shared<Faulty>(memory);
      const auto session = WriterSession::open(MakeHandle(faulty));
      const std::map<int, uint64_t> acked = CommitAll(*session, [&] {
        faulty->fail(Faulty::Match::op(Faulty::Op::Put).key_contains(object.key_part), 1,
                     Faulty::Effect::AfterApply, error);
      });
      ExpectEachBatchOnce(MakeHandle(memory), acked);
      // Nothing is left over: no second copy of the lossy batch's segment.
      EXPECT_EQ(wal::list_segments(MakeHandle(memory)).size(), static_cast<size_t>(kBatches));
    }
  }
}

// Over S3: the proxy forwards the create to the test server and drops its reply. With
// retries the transport's retry meets the object ("412 Precondition Failed"); without, the
// store reports the dropped connection.
TEST(CommitLostRepliesS3, AnAppliedCreateWhoseReplyIsLostIsACommit) {
  const auto endpoint = testing_servers::endpoint(testing_servers::kS3EndpointVar);
  if (!endpoint) GTEST_SKIP() << testing_servers::kS3EndpointVar << " is not set";
  const auto direct = testing_servers::moto_store(*endpoint);
  for (const LossyObject& object : kLossyObjects) {
    for (const bool retries : {true, false}) {
      SCOPED_TRACE(std::string(object.name) + (retries ? ", a retry meets it" : ", no retry"));
      testing_servers::LossyHttpProxy proxy(*endpoint);
      S3StoreConfig config = testing_servers::moto_config(proxy.url());
      if (!retries) config.retry.max_retries = 0;
      const std::string root = "lost-reply/" + core::Uuid::new_v4().to_string();
      const auto session = WriterSession::open(MakeHandle(make_s3_store(config), "ns", root));
      const std::map<int, uint64_t> acked =
          CommitAll(*session, [&] { proxy.lose_next_reply("PUT", object.key_part); });
      EXPECT_EQ(proxy.lost(), 1);
      ExpectEachBatchOnce(MakeHandle(direct, "ns", root), acked);
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
