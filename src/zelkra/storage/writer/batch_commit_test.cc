// Commit faults, injected through a store wrapper that fails chosen requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/memtable/memtable_snapshot.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/wal/wal_segment.h"
#include "zelkra/storage/writer/recovery.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::EdgeWriteRecord;
using core::NodeId;
using core::StorageError;
using ::testing::HasSubstr;
using Faulty = FaultyObjectStore;
using Op = FaultyObjectStore::Op;
using Match = FaultyObjectStore::Match;
using Effect = FaultyObjectStore::Effect;

class BatchCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = WriterSession::open(handle_); }

  void Stage(uint8_t n = 1) {
    for (uint8_t i = 0; i < n; ++i) {
      session_->upsert_edge("T", test_node_id(1), test_node_id(static_cast<uint8_t>(i + 2)),
                            EdgeWriteRecord{});
    }
  }
  bool Exists(const ObjectPath& key) { return object_exists(*memory_, key); }
  uint64_t Version() const { return session_->manifest().manifest.version; }
  // The current manifest as a fresh load sees it.
  uint64_t StoredVersion() { return manifest::load_current(MakeHandle(memory_)).manifest.version; }

  std::shared_ptr<InMemoryObjectStore> memory_ = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<Faulty> faulty_ = std::make_shared<Faulty>(memory_);
  StoreHandle handle_ = MakeHandle(faulty_);
  std::unique_ptr<WriterSession> session_;
};

TEST_F(BatchCommitTest, EmptyBatchWritesNothing) {
  faulty_->reset_counts();
  EXPECT_EQ(session_->commit_batch(), std::nullopt);
  EXPECT_EQ(faulty_->requests(), 0u);
}

TEST_F(BatchCommitTest, ReceiptNamesSegmentLastLsnCountAndVersion) {
  // LSNs 7, 8, 9 written as segment 5: six LSNs used before and four segments listed.
  for (uint64_t seq = 1; seq <= 4; ++seq) {
    memory_->put(handle_.paths.wal_path(seq), wal::encode_segment({}));
  }
  session_ = WriterSession::open(handle_);
  for (int i = 0; i < 6; ++i) test_peer(*session_).take_lsn();
  Stage(3);
  const uint64_t before = Version();
  const auto receipt = session_->commit_batch();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, (CommitReceipt{5, 9, 3, before + 1}));
  EXPECT_EQ(test_peer(*session_).next_wal_seq(), 6u);
  const auto& last = session_->manifest().manifest.wal_segments.back();
  EXPECT_EQ(last.seq, 5u);
  EXPECT_EQ(last.last_lsn, 9u);
  EXPECT_TRUE(last.xxh3.has_value());
}

// One row per way the pointer publish can fail; each row says what the session and the store
// look like afterwards.
TEST_F(BatchCommitTest, PointerPublishFaults) {
  struct Case {
    const char* name;
    std::function<void(Faulty&)> inject;
    bool committed;  // the commit took effect and returned a receipt
    bool poisoned;
    bool objects_left;    // our segment and body are still in the store
    const char* message;  // part of the error text (failures only)
  };
  const Case cases[] = {
      {"transport error, pointer created",
       [](Faulty& f) {
         f.fail(Match::op(Op::Put).key_contains(kManifestPointerKeys), 1, Effect::AfterApply);
       },
       true, false, true, ""},
      {"transport error, pointer not created",
       [](Faulty& f) { f.fail(Match::op(Op::Put).key_contains(kManifestPointerKeys), 1); }, false,
       false, false, "injected fault"},
      {"transport error, manifest cannot be re-read",
       [](Faulty& f) {
         f.fail(Match::op(Op::Put).key_contains(kManifestPointerKeys), 1);
         f.fail(Match::op(Op::List), 1, Effect::BeforeApply, {}, true);
       },
       false, true, true,
       "precondition failed: commit outcome indeterminate: the manifest pointer "
       "CAS failed (object store error: faulty store error: injected fault"},
      {"transport error, orphan cleanup fails",
       [](Faulty& f) {
         f.fail(Match::op(Op::Put).key_contains(kManifestPointerKeys), 1);
         f.fail(Match::op(Op::Remove), 1, Effect::BeforeApply, {}, true);
       },
       false, true, true, ") and orphan cleanup at ns/manifest/v"},
      {"lost race to a writer of the same epoch",
       [this](Faulty& f) {
         // Just before our pointer create, another writer of the same epoch commits that
         // version: its body stands where ours was, its pointer names it.
         f.on_request([this, done = false](Op op, const ObjectPath& key) mutable {
           if (done || op != Op::Put || key.text().find(kManifestPointerKeys) == std::string::npos)
             return;
           done = true;
           catalog::Manifest rival = session_->manifest().manifest;
           rival.version += 1;
           rival.writer_id = core::Uuid::new_v7();
           const ObjectPath body = handle_.paths.manifest_path(rival.version);
           const std::string bytes = manifest::encode_manifest(rival);
           memory_->put(body, bytes);
           memory_->put(key, manifest::encode_pointer(
                                 {rival.version, 0, body.text(), core::xxh3_64(bytes)}));
         });
       },
       false, false, true, "manifest commit lost CAS race; expected version 0, found 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = std::make_shared<InMemoryObjectStore>();
    faulty_ = std::make_shared<Faulty>(memory_);
    handle_ = MakeHandle(faulty_);
    session_ = WriterSession::open(handle_);
    Stage(2);
    const uint64_t seq = test_peer(*session_).next_wal_seq();
    const uint64_t version = Version();
    c.inject(*faulty_);
    if (c.committed) {
      const auto receipt = session_->commit_batch();
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->manifest_version, version + 1);
      EXPECT_EQ(Version(), version + 1);
      EXPECT_EQ(test_peer(*session_).memtable().entry_count(), 2u);
    } else {
      try {
        session_->commit_batch();
        ADD_FAILURE() << "committed";
      } catch (const StorageError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
      EXPECT_EQ(Version(), version);
      EXPECT_EQ(test_peer(*session_).batch().pending.size(), 2u);  // the batch stays staged
      EXPECT_EQ(test_peer(*session_).next_wal_seq(), seq);
    }
    EXPECT_EQ(test_peer(*session_).poisoned(), c.poisoned);
    EXPECT_EQ(Exists(handle_.paths.wal_path(seq)), c.objects_left);
    EXPECT_EQ(Exists(handle_.paths.manifest_path(version + 1)), c.objects_left);

    faulty_->clear_faults();
    faulty_->on_request({});
    if (c.poisoned) {
      EXPECT_THROW_MESSAGE(session_->commit_batch(), StorageError,
                           "precondition failed: writer session poisoned by a prior terminal "
                           "commit failure; drop and reopen");
      test_peer(*session_).discard_staged();
      EXPECT_THROW(session_->commit_batch(), StorageError);  // even an empty batch
      Stage(1);                                              // staging still works
    } else if (!c.committed && std::string(c.name).find("lost race") == std::string::npos) {
      // A clean failure: the same batch commits now, at the same segment and version.
      const auto receipt = session_->commit_batch();
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->wal_seq, seq);
      EXPECT_EQ(receipt->manifest_version, version + 1);
    }
  }
}

// The segment of the current number exists already: the commit takes the highest listed
// number + 1 and succeeds.
TEST_F(BatchCommitTest, SegmentCollisionRetriesUnderTheNextFreeNumber) {
  memory_->put(handle_.paths.wal_path(1), "someone else's segment");
  memory_->put(handle_.paths.wal_path(3), "another one");
  Stage(2);
  const uint64_t version = Version();
  const auto receipt = session_->commit_batch();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->wal_seq, 4u);
  EXPECT_EQ(receipt->manifest_version, version + 1);
  EXPECT_EQ(test_peer(*session_).next_wal_seq(), 5u);
  EXPECT_FALSE(test_peer(*session_).poisoned());
  EXPECT_EQ(StoredVersion(), version + 1);
  // Reopening replays the batch from segment 4.
  session_ = WriterSession::open(MakeHandle(memory_));
  EXPECT_EQ(test_peer(*session_).memtable().entry_count(), 2u);
}

TEST_F(BatchCommitTest, FailedRetryPoisonsAndRestoresTheFirstNumber) {
  memory_->put(handle_.paths.wal_path(1), "someone else's segment");
  faulty_->fail(Match::op(Op::Put).key_contains(kManifestBodyKeys), 1);
  Stage(1);
  EXPECT_THROW(session_->commit_batch(), StorageError);
  EXPECT_TRUE(test_peer(*session_).poisoned());
  EXPECT_EQ(test_peer(*session_).next_wal_seq(), 1u);
}

// A body write that fails after the segment was written: whatever of ours the store kept is
// removed, so the same batch commits at the same version afterwards. Without the removal the
// next attempt would meet its own earlier body and report a lost CAS race until reopen. A body
// whose reply alone was lost is read back and found to be ours: that commit goes on at once.
TEST_F(BatchCommitTest, FailedBodyWriteLeavesNothingThatBlocksTheNextCommit) {
  struct Case {
    const char* name;
    Effect effect;
    int failed_reads;  // GETs of the body that fail: its read-back, then its removal
    bool committed_at_once;
    bool body_left;  // after the failed attempt
  };
  const Case cases[] = {
      {"body not stored", Effect::BeforeApply, 0, false, false},
      {"body stored, reply lost", Effect::AfterApply, 0, true, true},
      {"body stored, read-back fails", Effect::AfterApply, 1, false, false},
      {"body stored, read-back and removal fail", Effect::AfterApply, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = std::make_shared<InMemoryObjectStore>();
    faulty_ = std::make_shared<Faulty>(memory_);
    handle_ = MakeHandle(faulty_);
    session_ = WriterSession::open(handle_);
    Stage(2);
    const uint64_t version = Version();
    faulty_->fail(Match::op(Op::Put).key_contains(kManifestBodyKeys), 1, c.effect);
    for (int i = 1; i <= c.failed_reads; ++i) {
      faulty_->fail(Match::op(Op::Get).key_contains(kManifestBodyKeys), i);
    }
    if (c.committed_at_once) {
      const auto receipt = session_->commit_batch();
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->manifest_version, version + 1);
      EXPECT_EQ(StoredVersion(), version + 1);
      continue;
    }
    EXPECT_THROW(session_->commit_batch(), StorageError);
    EXPECT_FALSE(test_peer(*session_).poisoned());
    EXPECT_EQ(Exists(handle_.paths.manifest_path(version + 1)), c.body_left);

    const auto receipt = session_->commit_batch();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->manifest_version, version + 1);
    EXPECT_EQ(StoredVersion(), version + 1);
    session_ = WriterSession::open(MakeHandle(memory_));
    EXPECT_EQ(test_peer(*session_).memtable().entry_count(), 2u);
  }
}

TEST_F(BatchCommitTest, FencedByANewerWriterKeepsTheBatch) {
  auto rival = WriterSession::open(MakeHandle(memory_));
  Stage(1);
  EXPECT_THROW_MESSAGE(session_->commit_batch(), StorageError,
                       "writer fenced: local epoch 0, current epoch 1");
  EXPECT_FALSE(test_peer(*session_).poisoned());
  EXPECT_EQ(test_peer(*session_).batch().pending.size(), 1u);
}

TEST_F(BatchCommitTest, CancellationAndDeadlineStopACommitBeforeItWrites) {
  Stage(1);
  QueryLimits cancelled{std::make_shared<std::atomic<bool>>(true), {}, {}};
  QueryLimits expired{{}, std::chrono::steady_clock::now(), {}};
  faulty_->reset_counts();
  EXPECT_THROW_MESSAGE(session_->commit_batch(&cancelled), StorageError,
                       "query cancelled by administrator");
  EXPECT_THROW_MESSAGE(session_->commit_batch(&expired), StorageError,
                       "read query exceeded its deadline");
  EXPECT_EQ(faulty_->requests(), 0u);
  EXPECT_EQ(test_peer(*session_).batch().pending.size(), 1u);

  // Once the segment is written the commit runs to its end, even if the flag is set meanwhile.
  QueryLimits limits{std::make_shared<std::atomic<bool>>(false), {}, {}};
  faulty_->on_request([&](Op op, const ObjectPath& key) {
    if (op == Op::Put && key.text().find("wal/") != std::string::npos) limits.cancel->store(true);
  });
  memory_->put(handle_.paths.wal_path(test_peer(*session_).next_wal_seq()),
               "collision: take the retry");
  EXPECT_TRUE(session_->commit_batch(&limits));
}

// Snapshots after every third commit; a failed write is tried again at the next commit and
// only a success restarts the count.
TEST_F(BatchCommitTest, MemtableSnapshotEveryNCommitsRetriesAFailedWrite) {
  const ObjectPath key = handle_.paths.join({"memtable_snapshot.bin"});
  test_peer(*session_).set_snapshot_every(3);
  faulty_->fail(Match::op(Op::Put).key_contains("memtable_snapshot.bin"), 1);
  std::vector<uint64_t> counters;
  std::vector<bool> present;
  for (int i = 0; i < 7; ++i) {
    Stage(1);
    ASSERT_TRUE(session_->commit_batch());
    counters.push_back(test_peer(*session_).commits_since_snapshot());
    present.push_back(Exists(key));
  }
  EXPECT_EQ(counters, (std::vector<uint64_t>{1, 2, 3, 0, 1, 2, 0}));
  EXPECT_EQ(present, (std::vector<bool>{false, false, false, true, true, true, true}));
  // The file written after the 7th commit stands in for the whole WAL of that manifest.
  const MemtableSnapshot snapshot = recovery::decode_memtable_snapshot(memory_->get(key).bytes);
  EXPECT_TRUE(recovery::snapshot_fits(snapshot, session_->manifest().manifest));
  EXPECT_EQ(snapshot.entries.size(), test_peer(*session_).memtable().entry_count());

  auto never = WriterSession::open(MakeHandle(memory_));
  memory_->remove(key);
  test_peer(*never).set_snapshot_every(0);
  for (int i = 0; i < 4; ++i) {
    never->upsert_edge("T", test_node_id(1), test_node_id(2), EdgeWriteRecord{});
    never->commit_batch();
  }
  EXPECT_FALSE(Exists(key));
}

}  // namespace
}  // namespace zelkra::storage
