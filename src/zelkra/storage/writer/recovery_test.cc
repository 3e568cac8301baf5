/*
 * Commits batches to an in-memory store, damages or adds to what they left there, and reopens the
 * namespace to check what recovery makes of it. Commit fills the store and keeps copies of the
 * final manifest and memtable, helpers then alter stored objects, and Open runs recovery, whose
 * result is read through the session's test peer. Sessions work through a wrapper that logs their
 * operations and can make them fail, while the fixture's own edits go straight to the inner store
 * and stay out of that log. The last test compares a rebuilt memtable with the live one entry by
 * entry.
 */
#include "zelkra/storage/writer/recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelkra/storage/manifest/manifest_documents.h"
#include "zelkra/storage/memtable/memtable_snapshot_writer.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/wal/wal_entry.h"
#include "zelkra/storage/wal/wal_segment.h"

namespace zelkra::storage {
namespace {

using core::EdgeWriteRecord;
using core::NodeId;
using core::StorageError;
using Faulty = FaultyObjectStore;
using Op = FaultyObjectStore::Op;
using Match = FaultyObjectStore::Match;

// A test that needs a new namespace for each case has to replace memory_, faulty_ and handle_
// together and in that order, since each is built over the one before. Replacing memory_ alone
// would leave the sessions on the old store.
class RecoveryTest : public ::testing::Test {
 public:  // the case tables below reach in through lambdas
  // Commits `batches` batches of two edge writes each through a fresh session.
  void Commit(int batches) {
    auto session = WriterSession::open(handle_);
    for (int b = 0; b < batches; ++b) {
      // Both writes of a batch hit the same edge key, so the tombstone wins. On a fresh namespace
      // batch b takes LSNs 2b+1 and 2b+2: after Commit(3) the three segments end at LSNs 2, 4 and
      // 6, which the expectations below build on.
      session->upsert_edge("T", test_node_id(1), test_node_id(static_cast<uint8_t>(b + 2)),
                           EdgeWriteRecord{});
      session->tombstone_edge("T", test_node_id(1), test_node_id(static_cast<uint8_t>(b + 2)));
      ASSERT_TRUE(session->commit_batch());
    }
    // Copies, because the session ends with this method and the tests compare a later session with
    // them.
    manifest_ = session->manifest().manifest;
    memtable_ = test_peer(*session).memtable();
  }
  std::unique_ptr<WriterSession> Open() { return WriterSession::open(handle_); }
  size_t WalReads() const {
    size_t n = 0;
    for (const auto& [op, key] : faulty_->log()) {
      // Listing the segments is not a Get, so recovery's search for the next segment number does
      // not count as a read.
      if (op == Op::Get && key.find("/wal/") != std::string::npos) ++n;
    }
    return n;
  }
  void PutSnapshot(uint64_t covered_lsn, std::vector<catalog::WalSegmentDescriptor> binding) {
    // The content is the whole memtable of the last Commit, whatever coverage and binding the
    // caller claims for it; a rejected snapshot is therefore rejected for its claims, not for its
    // entries.
    memory_->put(handle_.paths.join({"memtable_snapshot.bin"}),
                 recovery::encode_memtable_snapshot(memtable_, covered_lsn, binding));
  }
  // Replaces one record payload of a stored segment (and the framing checksums with it).
  void RewriteSegment(
      uint64_t seq, std::function<void(std::vector<WalRecord>&, std::vector<std::string>&)> edit) {
    // The manifest keeps its old descriptor, which is how a segment and its descriptor come to
    // disagree. The edit must leave a payload for each record, because they are matched by
    // position when they are put back.
    const std::string bytes = memory_->get(handle_.paths.wal_path(seq)).bytes;
    const WalSegment segment = wal::decode_segment(seq, std::make_shared<const std::string>(bytes));
    std::vector<WalRecord> records = segment.records;
    std::vector<std::string> payloads;
    for (const WalRecord& r : records) payloads.emplace_back(r.payload);
    edit(records, payloads);
    for (size_t i = 0; i < records.size(); ++i) records[i].payload = payloads[i];
    memory_->put(handle_.paths.wal_path(seq), wal::encode_segment(records));
  }

  // The declaration order matters: members are initialized from top to bottom, and faulty_ needs
  // memory_ just as handle_ needs faulty_.
  std::shared_ptr<InMemoryObjectStore> memory_ = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<Faulty> faulty_ = std::make_shared<Faulty>(memory_);
  StoreHandle handle_ = MakeHandle(faulty_);
  catalog::Manifest manifest_;
  MemtableMap memtable_;
};

// A bootstrap claims no role, so the epoch stays 0, and the session's writer id is not the one
// recorded in the version 0 manifest. Both counters start at 1.
TEST_F(RecoveryTest, NewNamespaceIsBootstrapped) {
  auto session = Open();
  EXPECT_EQ(session->manifest().manifest.version, 0u);
  EXPECT_EQ(test_peer(*session).identity().epoch, 0u);
  EXPECT_NE(test_peer(*session).identity().writer_id, session->manifest().manifest.writer_id);
  EXPECT_EQ(test_peer(*session).next_lsn(), 1u);
  EXPECT_EQ(test_peer(*session).next_wal_seq(), 1u);
  EXPECT_TRUE(test_peer(*session).memtable().empty());
}

// A namespace that has a pointer or a hint is never bootstrapped afresh, whatever is wrong
// with the manifest it names; and a load failure other than "not found" is reported as is.
TEST_F(RecoveryTest, DamagedOrUnreachableManifestFailsTheOpen) {
  struct Case {
    const char* name;
    std::function<void(RecoveryTest&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"body missing", [](RecoveryTest& t) { t.memory_->remove(t.handle_.paths.manifest_path(1)); },
       "object not found"},
      {"body unreadable",
       [](RecoveryTest& t) { t.memory_->put(t.handle_.paths.manifest_path(1), "{"); },
       "corrupted artefact at ns/manifest/v0000000000000001.json: manifest body checksum "
       "mismatch: declared 0x"},
      {"pointer unreadable",
       [](RecoveryTest& t) { t.memory_->put(t.handle_.paths.manifest_pointer_path(1), "{"); },
       "json error"},
      {"only the hint left, naming a missing body",
       [](RecoveryTest& t) {
         // The pointers go along with the bodies, so the hint alone has to keep the namespace from
         // being taken for a new one.
         for (const ObjectMeta& m : t.memory_->list(t.handle_.paths.join({"manifest"}))) {
           if (m.location.text().find("current.json") == std::string::npos) {
             t.memory_->remove(m.location);
           }
         }
       },
       "object not found"},
      {"permission denied",
       [](RecoveryTest& t) {
         // The List is refused before it reaches the inner store. An open that took the refusal
         // for an empty listing would bootstrap over a namespace that still has its data.
         t.faulty_->fail(Match::op(Op::List), 1, FaultyObjectStore::Effect::BeforeApply,
                         [](const ObjectPath& p, uint64_t) {
                           return ObjectStoreError::permission_denied("memory", p.text(), "no");
                         });
       },
       "denied access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = std::make_shared<InMemoryObjectStore>();
    faulty_ = std::make_shared<Faulty>(memory_);
    handle_ = MakeHandle(faulty_);
    Commit(1);  // versions 0 (bootstrap) and 1
    c.damage(*this);
    // Counted after the damage, since some cases remove objects themselves.
    const size_t objects = memory_->list().size();
    try {
      Open();
      // Reached only when Open returned. ADD_FAILURE does not end the test, so the remaining cases
      // still run.
      ADD_FAILURE() << "opened";
    } catch (const StorageError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
    EXPECT_EQ(memory_->list().size(), objects);  // nothing written: no bootstrap, no claim
  }
}

TEST_F(RecoveryTest, AcceptedSnapshotReplacesTheReplay) {
  Commit(3);
  // Three batches end at LSN 6, so the snapshot covers 6, no segment lies above it, and the next
  // LSN is 7.
  const uint64_t covered = manifest_.wal_segments.back().last_lsn;
  PutSnapshot(covered, manifest_.wal_segments.to_vector());
  faulty_->reset_counts();
  auto session = Open();
  EXPECT_EQ(WalReads(), 0u);
  EXPECT_EQ(test_peer(*session).memtable().entry_count(), memtable_.entry_count());
  EXPECT_EQ(test_peer(*session).next_lsn(), covered + 1);
}

// Every reason not to use a snapshot falls back to the full replay, never to an error.
TEST_F(RecoveryTest, SnapshotThatDoesNotFitIsIgnored) {
  struct Case {
    const char* name;
    std::function<void(RecoveryTest&)> put;
  };
  const Case cases[] = {
      {"covers one LSN less",
       [](RecoveryTest& t) {
         // Claims 5 where the log ends at 6. Coverage has to be exact: recovery does not keep the
         // snapshot and replay just the third segment on top of it.
         t.PutSnapshot(t.manifest_.wal_segments.back().last_lsn - 1,
                       t.manifest_.wal_segments.to_vector());
       }},
      {"binding differs in digest presence",
       [](RecoveryTest& t) {
         auto binding = t.manifest_.wal_segments.to_vector();
         // The second descriptor still names the same segment and LSNs; the absent digest alone
         // makes the two lists unequal.
         binding[1].xxh3.reset();
         t.PutSnapshot(t.manifest_.wal_segments.back().last_lsn, binding);
       }},
      {"damaged bytes",
       [](RecoveryTest& t) {
         t.memory_->put(t.handle_.paths.join({"memtable_snapshot.bin"}), "garbage");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = std::make_shared<InMemoryObjectStore>();
    faulty_ = std::make_shared<Faulty>(memory_);
    handle_ = MakeHandle(faulty_);
    Commit(3);
    c.put(*this);
    faulty_->reset_counts();
    auto session = Open();
    // One read for each of the three committed segments: nothing of the rejected snapshot shortens
    // the replay.
    EXPECT_EQ(WalReads(), 3u);
    EXPECT_EQ(test_peer(*session).memtable().entry_count(), memtable_.entry_count());
  }
}

TEST_F(RecoveryTest, ReplayChecksEachSegmentAgainstItsDescriptor) {
  struct Case {
    const char* name;
    std::function<void(std::vector<WalRecord>&, std::vector<std::string>&)> edit;
    std::string message;
  };
  // The edits apply to segment 2 of two, whose records carry LSNs 3 and 4. Lowering the last one
  // to 3 contradicts the 4 in the descriptor.
  const Case cases[] = {
      {"last record LSN differs from the descriptor",
       [](auto& records, auto&) { records.back().lsn -= 1; },
       "corrupted artefact at ns/wal/0000000000000002.wal: wal segment 2 declared last_lsn=4 in "
       "manifest but body carries last_lsn=3"},
      {"entry LSN differs from its record",
       [](auto&, auto& payloads) {
         // Decoding and encoding again keeps the payload well formed, so only the comparison with
         // the record's own LSN, still 3, can reject it.
         WalEntry e = WalEntry::decode(payloads[0]);
         e.lsn = 7;
         payloads[0] = e.encode();
       },
       "corrupted artefact at ns/wal/0000000000000002.wal: wal segment 2: WalEntry.lsn=7 differs "
       "from WalRecord.lsn=3"},
      {"payload is no WalEntry", [](auto&, auto& payloads) { payloads[0] = "\x05"; },
       "invariant violation: decode WalEntry: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = std::make_shared<InMemoryObjectStore>();
    faulty_ = std::make_shared<Faulty>(memory_);
    handle_ = MakeHandle(faulty_);
    Commit(2);
    RewriteSegment(2, c.edit);
    try {
      Open();
      ADD_FAILURE() << "opened";
    } catch (const StorageError& e) {
      // A prefix match pins the error kind and the segment's path but leaves open the decoder's
      // own detail after "decode WalEntry: ".
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
    }
  }
}

// Segments beyond the manifest's (left by failed commits) still count for the next number,
// and a later record of a key replaces an earlier one.
TEST_F(RecoveryTest, NextNumbersComeFromTheListingAndTheLastWriteWins) {
  Commit(2);
  // These go into the store without a manifest change, so segments 3 to 9 are listed under "wal"
  // but not in the manifest. The next number must be 10, or a later commit would reuse a name
  // already taken, while the next LSN still follows the committed 4.
  for (uint64_t seq = 3; seq <= 9; ++seq) {
    memory_->put(handle_.paths.wal_path(seq), wal::encode_segment({}));
  }
  auto session = Open();
  EXPECT_EQ(test_peer(*session).next_wal_seq(), 10u);
  EXPECT_EQ(test_peer(*session).next_lsn(), 5u);
  // The second batch wrote this edge at LSN 3 and deleted it at LSN 4; the replay has to end with
  // the tombstone.
  const MemtableEntry* e =
      test_peer(*session).memtable().get(MemKey::edge("T", test_node_id(1), test_node_id(3)));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->is_tombstone());
  EXPECT_EQ(e->lsn, 4u);
}

// Reopening rebuilds exactly the memtable that the commits applied one by one: a random history
// of node upserts (one label, two, none), node tombstones, edge upserts and tombstones, with
// keys repeated within a commit and across commits, large enough that the build cuts it into
// key ranges merged on several threads.
TEST_F(RecoveryTest, ReopenRebuildsTheMemtableTheCommitsApplied) {
  // The fixed seed gives the same history on each run, so a failure can be repeated.
  std::mt19937_64 rng(22);
  const auto props = [&rng]() {
    core::PropertyMap p;
    p.insert_or_assign("v", core::Value::i64(static_cast<int64_t>(rng() % 1000)));
    if (rng() % 2 == 0) p.insert_or_assign("s", core::Value::str(std::string(rng() % 120, 'x')));
    return p;
  };
  const std::vector<std::string> both{"B", "A"};
  auto session = Open();
  for (int commit = 0; commit < 40; ++commit) {
    // From 1 to 800 writes per commit. Node ids come from only 3000 values, so node keys repeat
    // often, within a commit as well as across commits.
    const size_t writes = 1 + rng() % 800;
    for (size_t w = 0; w < writes; ++w) {
      const NodeId node = test_node_id(rng() % 3000);
      const NodeId other = test_node_id(rng() % 40, 1);
      const std::string_view type = rng() % 2 == 0 ? "T" : "KNOWS";
      switch (rng() % 6) {
        case 0:
          session->upsert_node("A", node, core::NodeWriteRecord{props(), 0, {}});
          break;
        case 1:
          session->upsert_node_with_labels(both, node, core::NodeWriteRecord{props(), 0, {}});
          break;
        case 2:
          session->upsert_node(std::nullopt, node, core::NodeWriteRecord{props(), 0, {}});
          break;
        case 3:
          session->tombstone_node(node);
          break;
        case 4:
          session->upsert_edge(type, node, other, EdgeWriteRecord{props(), 0});
          break;
        default:
          session->tombstone_edge(type, node, other);
          break;
      }
    }
    ASSERT_TRUE(session->commit_batch());
  }
  // A copy, since the peer's memtable belongs to the session that is destroyed two lines below.
  // The reopened session then has only the store to build from.
  const MemtableMap applied = test_peer(*session).memtable();
  const uint64_t next_lsn = test_peer(*session).next_lsn();
  session.reset();

  auto reopened = Open();
  const MemtableMap& rebuilt = test_peer(*reopened).memtable();
  ASSERT_GT(rebuilt.entry_count(), 8192u);  // several key ranges
  // Has to stop the test on a mismatch: the loop below advances an iterator over the rebuilt map
  // once per applied entry and would run past its end if that map were smaller.
  ASSERT_EQ(rebuilt.entry_count(), applied.entry_count());
  EXPECT_EQ(rebuilt.approx_bytes(), applied.approx_bytes());
  // Walking both maps in step checks the key order too, which a lookup by key would not show.
  auto it = rebuilt.begin();
  for (const auto& [key, entry] : applied) {
    ASSERT_EQ(it->first, key);
    EXPECT_EQ(it->second.lsn, entry.lsn);
    EXPECT_EQ(it->second.is_tombstone(), entry.is_tombstone());
    EXPECT_EQ(it->second.payload.view(), entry.payload.view());
    ++it;
  }
  EXPECT_EQ(test_peer(*reopened).next_lsn(), next_lsn);
}

}  // namespace
}  // namespace zelkra::storage
