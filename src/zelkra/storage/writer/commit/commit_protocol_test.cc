// The commit protocol on its own: what one publish writes, what it leaves in the state the
// session keeps (segment number, poisoned flag, leftover body) after each kind of failure, and
// that the inputs it was given stay untouched.
#include "zelkra/storage/writer/commit/commit_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/manifest/manifest_claim.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/wal/wal_segment.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using ::testing::HasSubstr;
using Faulty = FaultyObjectStore;
using Op = FaultyObjectStore::Op;
using Match = FaultyObjectStore::Match;
using Effect = FaultyObjectStore::Effect;

class CommitProtocolTest : public ::testing::Test {
 public:  // the table's fault injections reach the fixture through a reference
  CommitProtocolTest() {
    current_ = manifest::bootstrap(identity_.writer_id, handle_);
    labels_.intern("Person");
    for (uint64_t lsn : {4, 5, 6}) {
      batch_.pending.append(lsn, "entry " + std::to_string(lsn));
    }
  }

  PublishedCommit Publish() {
    return CommitProtocol(handle_, handle_, identity_, current_, labels_, batch_, state_).publish();
  }
  bool Exists(const ObjectPath& key) { return object_exists(*memory_, key); }

  std::shared_ptr<InMemoryObjectStore> memory_ = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<Faulty> faulty_ = std::make_shared<Faulty>(memory_);
  StoreHandle handle_ = MakeHandle(faulty_);
  WriterIdentity identity_{core::Uuid::new_v4(), 0};
  LoadedManifest current_;
  catalog::LabelDict labels_;
  WriteBatch batch_;
  CommitProtocolState state_;
};

TEST_F(CommitProtocolTest, PublishesTheSuccessorListingTheSegment) {
  state_.next_wal_seq = 7;
  const PublishedCommit published = Publish();
  EXPECT_EQ(published.wal_seq, 7u);
  const catalog::Manifest& next = published.manifest.manifest;
  EXPECT_EQ(next.version, 1u);
  EXPECT_EQ(next.writer_id, identity_.writer_id);
  EXPECT_EQ(next.label_dict.names(), labels_.names());
  ASSERT_EQ(next.wal_segments.size(), 1u);
  const catalog::WalSegmentDescriptor& segment = next.wal_segments.back();
  EXPECT_EQ(segment.seq, 7u);
  EXPECT_EQ(segment.last_lsn, 6u);
  // The digest is the one of the stored segment's bytes.
  const std::string stored = memory_->get(handle_.paths.wal_path(7)).bytes;
  EXPECT_EQ(segment.xxh3, core::xxh3_64(stored));
  EXPECT_EQ(wal::decode_segment(7, std::make_shared<const std::string>(stored)).records.size(), 3u);
  EXPECT_EQ(manifest::load_current(MakeHandle(memory_)).manifest.version, 1u);

  // The session applies the result; the protocol changes neither its inputs nor the state.
  EXPECT_EQ(current_.manifest.version, 0u);
  EXPECT_EQ(batch_.pending.size(), 3u);
  EXPECT_EQ(state_.next_wal_seq, 7u);
  EXPECT_FALSE(state_.poisoned);
  EXPECT_FALSE(state_.leftover_body);
}

// One row per failure: whether the publish still succeeds, and the state it leaves.
TEST_F(CommitProtocolTest, FailuresLeaveTheirStateBehind) {
  struct Case {
    const char* name;
    std::function<void(CommitProtocolTest&)> inject;
    bool published;
    uint64_t next_wal_seq;
    bool poisoned;
    std::optional<uint64_t> leftover_body;
    const char* message;  // part of the error text (failures only)
  };
  const Case cases[] = {
      {"segment collision: retried under the next free number",
       [](auto& t) { t.memory_->put(t.handle_.paths.wal_path(1), "someone else's"); }, true, 2,
       false, std::nullopt, ""},
      {"collision, then the retry fails: poisoned, the first number back",
       [](auto& t) {
         t.memory_->put(t.handle_.paths.wal_path(1), "someone else's");
         t.faulty_->fail(Match::op(Op::Put).key_contains(kManifestBodyKeys), 1);
       },
       false, 1, true, std::nullopt, "injected fault"},
      {"body write fails: removed again, nothing left",
       [](auto& t) { t.faulty_->fail(Match::op(Op::Put).key_contains(kManifestBodyKeys), 1); },
       false, 1, false, std::nullopt, "injected fault"},
      {"body stored, reply lost, removal fails: kept as the leftover",
       [](auto& t) {
         t.faulty_->fail(Match::op(Op::Put).key_contains(kManifestBodyKeys), 1, Effect::AfterApply);
         // The read-back of the lost reply, then the read before the removal.
         t.faulty_->fail(Match::op(Op::Get).key_contains(kManifestBodyKeys), 1);
         t.faulty_->fail(Match::op(Op::Get).key_contains(kManifestBodyKeys), 2);
       },
       false, 1, false, 1, "injected fault"},
      {"pointer outcome cannot be settled: poisoned",
       [](auto& t) {
         t.faulty_->fail(Match::op(Op::Put).key_contains(kManifestPointerKeys), 1);
         t.faulty_->fail(Match::op(Op::List), 1, Effect::BeforeApply, {}, true);
       },
       false, 1, true, std::nullopt, "commit outcome indeterminate"},
      {"pointer created, reply lost: settled as published",
       [](auto& t) {
         t.faulty_->fail(Match::op(Op::Put).key_contains(kManifestPointerKeys), 1,
                         Effect::AfterApply);
       },
       true, 1, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = std::make_shared<InMemoryObjectStore>();
    faulty_ = std::make_shared<Faulty>(memory_);
    handle_ = MakeHandle(faulty_);
    current_ = manifest::bootstrap(identity_.writer_id, handle_);
    state_ = CommitProtocolState{};
    c.inject(*this);
    if (c.published) {
      EXPECT_EQ(Publish().manifest.manifest.version, 1u);
    } else {
      try {
        Publish();
        ADD_FAILURE() << "published";
      } catch (const StorageError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
      }
    }
    EXPECT_EQ(state_.next_wal_seq, c.next_wal_seq);
    EXPECT_EQ(state_.poisoned, c.poisoned);
    EXPECT_EQ(state_.leftover_body, c.leftover_body);
  }
}

// A leftover body of ours is removed before the next publish writes anything; the publish then
// takes the same version.
TEST_F(CommitProtocolTest, LeftoverBodyIsRemovedFirst) {
  faulty_->fail(Match::op(Op::Put).key_contains(kManifestBodyKeys), 1, Effect::AfterApply);
  // The read-back of the lost reply, then the read before the removal.
  faulty_->fail(Match::op(Op::Get).key_contains(kManifestBodyKeys), 1);
  faulty_->fail(Match::op(Op::Get).key_contains(kManifestBodyKeys), 2);
  EXPECT_THROW(Publish(), StorageError);
  ASSERT_EQ(state_.leftover_body, 1u);
  ASSERT_TRUE(Exists(handle_.paths.manifest_path(1)));

  // While the leftover cannot be read, nothing is written and the leftover stays recorded.
  faulty_->fail(Match::op(Op::Get).key_contains(kManifestBodyKeys), 1);
  faulty_->reset_counts();
  EXPECT_THROW(Publish(), StorageError);
  EXPECT_EQ(faulty_->requests(), 1u);
  EXPECT_EQ(state_.leftover_body, 1u);

  const PublishedCommit published = Publish();
  EXPECT_EQ(published.manifest.manifest.version, 1u);
  EXPECT_FALSE(state_.leftover_body);
  EXPECT_EQ(manifest::load_current(MakeHandle(memory_)).manifest.version, 1u);
}

// The hint is written after the commit returns and settled before the next commit writes
// anything: in request order every commit's pointer is followed by its hint, then the next
// commit's segment; after the last wait the hint holds the newest pointer.
TEST_F(CommitProtocolTest, EachHintIsWrittenBeforeTheNextCommitWritesAnything) {
  std::mutex mu;
  std::vector<std::string> order;  // "wal", "body", "pointer", "hint"
  faulty_->on_request([&](Op op, const ObjectPath& key) {
    if (op != Op::Put) return;
    const std::string text = key.text();
    const char* kind = text.find("/wal/") != std::string::npos          ? "wal"
                       : text.find("current.json") != std::string::npos ? "hint"
                       : text.find("/pointer/") != std::string::npos    ? "pointer"
                                                                        : "body";
    std::lock_guard lock(mu);
    order.push_back(kind);
  });
  manifest::CurrentHintWriter hints;
  for (int commit = 0; commit < 3; ++commit) {
    const PublishedCommit published =
        CommitProtocol(handle_, handle_, identity_, current_, labels_, batch_, state_, &hints)
            .publish();
    current_ = published.manifest;
    state_.next_wal_seq = published.wal_seq + 1;
  }
  hints.wait();
  const std::vector<std::string> expected = {"wal", "body", "pointer", "hint",
                                             "wal", "body", "pointer", "hint",
                                             "wal", "body", "pointer", "hint"};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(memory_->get(handle_.paths.manifest_hint_path()).bytes,
            memory_->get(handle_.paths.manifest_pointer_path(3)).bytes);
}

// Prepared bodies whose placement defers its name flush, the flush of one of them failing. The
// in-memory store ignores them when it puts, so only their flushes take part.
class FailingNameFlushStore : public FaultyObjectStore {
 public:
  struct Body : PreparedBody {
    bool deferred = false;
    bool fail = false;
    void defer_name_flush() override { deferred = true; }
    void flush_name() override {
      if (fail) throw ObjectStoreError::generic("FailingNameFlush", "directory flush failed");
    }
  };

  using FaultyObjectStore::FaultyObjectStore;

  std::vector<std::shared_ptr<PreparedBody>> prepare_bodies(
      std::span<const std::string_view> payloads) override {
    bodies.clear();
    for (size_t i = 0; i < payloads.size(); ++i) {
      bodies.push_back(std::make_shared<Body>());
      bodies.back()->fail = i == failing;
    }
    return {bodies.begin(), bodies.end()};
  }

  size_t failing = 0;  // index of the body whose flush fails: segment, body, pointer
  std::vector<std::shared_ptr<Body>> bodies;
};

// The segment and the body are created with their name flushes deferred and flushed together
// before the pointer; a failed flush of either leaves no commit, and neither object stays.
TEST(CommitProtocolNameFlush, AFailedFlushOfTheSegmentOrBodyRemovesBoth) {
  for (size_t failing : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(failing);
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto store = std::make_shared<FailingNameFlushStore>(memory);
    store->failing = failing;
    const StoreHandle handle = MakeHandle(store);
    const WriterIdentity identity{core::Uuid::new_v4(), 0};
    const LoadedManifest current = manifest::bootstrap(identity.writer_id, handle);
    catalog::LabelDict labels;
    WriteBatch batch;
    batch.pending.append(1, "entry");
    CommitProtocolState state;
    state.next_wal_seq = 3;

    EXPECT_THROW(CommitProtocol(handle, handle, identity, current, labels, batch, state).publish(),
                 StorageError);
    ASSERT_EQ(store->bodies.size(), 3u);
    EXPECT_TRUE(store->bodies[0]->deferred);
    EXPECT_TRUE(store->bodies[1]->deferred);
    EXPECT_FALSE(store->bodies[2]->deferred);  // the pointer's create is flushed by its put
    EXPECT_FALSE(object_exists(*memory, handle.paths.wal_path(3)));
    EXPECT_FALSE(object_exists(*memory, handle.paths.manifest_path(1)));
    EXPECT_EQ(manifest::load_current(MakeHandle(memory)).manifest.version, 0u);
    EXPECT_FALSE(state.poisoned);
    EXPECT_EQ(state.next_wal_seq, 3u);

    // With the flushes working again the same batch commits.
    store->failing = 3;
    const PublishedCommit published =
        CommitProtocol(handle, handle, identity, current, labels, batch, state).publish();
    EXPECT_EQ(published.manifest.manifest.version, 1u);
    EXPECT_TRUE(published.staged_successor);
  }
}

}  // namespace
}  // namespace zelkra::storage
