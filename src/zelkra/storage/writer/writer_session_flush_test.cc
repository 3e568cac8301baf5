// WriterSession::flush end to end on the in-memory store: the tables and side-cars a flush
// writes, the manifest it publishes, and what every kind of failure leaves behind (the memtable
// and the WAL intact, no uploaded object left over, a second flush that succeeds).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/flush/sst_build_gate.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/multipart_recording_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/visible_edges.h"
#include "zelkra/storage/writer/recovery.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;
using core::Value;

const NodeId kA = test_node_id(1), kB = test_node_id(2), kC = test_node_id(3), kD = test_node_id(4);

core::EdgeWriteRecord FlushEdgeRecord(int64_t weight) {
  return core::EdgeWriteRecord{{{"w", Value::i64(weight)}}, 0};
}

// Three edges of two types, committed.
void StageThreeEdges(WriterSession& session) {
  // These calls stage the edges without committing them. Most tests call commit_batch themselves
  // before flushing; the gate test leaves that to flush, which commits a staged batch first.
  session.upsert_edge("KNOWS", kA, kB, FlushEdgeRecord(1));
  session.upsert_edge("KNOWS", kA, kC, FlushEdgeRecord(2));
  session.upsert_edge("LIKES", kD, kB, FlushEdgeRecord(3));
}

// Lists everything under the table prefix, side-cars included, so a flush of the three edges shows
// up here as six objects although its manifest names four tables.
std::vector<ObjectMeta> TableObjects(ObjectStore& store) {
  return store.list(ObjectPath::from_text("ns/sst"));
}

// Returns a copy, so the schema passed to flush does not refer into the session's manifest, which
// that same flush replaces.
catalog::Schema SchemaOf(const WriterSession& session) {
  return session.manifest().manifest.schema;
}

// The session writes through the faulty wrapper while the test inspects the store underneath, so
// the checks on objects neither trip a fault nor add to the request count.
TEST(WriterSessionFlush, WritesEdgeTablesInBothDirectionsAndEmptiesTheWal) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto faulty = std::make_shared<FaultyObjectStore>(memory);
  auto session = WriterSession::open(MakeHandle(faulty));
  StageThreeEdges(*session);
  ASSERT_TRUE(session->commit_batch());
  // Read after the commit, because a commit publishes a manifest of its own. From here the flush
  // must account for exactly one more version.
  const uint64_t committed = session->manifest().manifest.version;
  const uint64_t epoch = session->manifest().manifest.epoch;
  const std::map<VisibleEdgeKey, uint64_t> before = visible_edges(*session);
  ASSERT_EQ(before.size(), 3u);

  const flush::FlushResult result = session->flush(SchemaOf(*session));
  // The reference stays bound to the session's manifest, so after the later flush it shows the new
  // table list. Whatever has to be compared across flushes or outlive the session is copied out
  // first.
  const catalog::Manifest& m = session->manifest().manifest;
  EXPECT_EQ(m.version, committed + 1);
  EXPECT_EQ(m.epoch, epoch);
  EXPECT_EQ(m.writer_id, test_peer(*session).identity().writer_id);
  EXPECT_EQ(result.manifest.manifest.version, m.version);
  EXPECT_TRUE(m.wal_segments.empty());
  EXPECT_TRUE(test_peer(*session).memtable().empty());
  ASSERT_EQ(m.ssts.size(), 4u);
  // Table order is part of the contract: edge types by name, and the forward table before the
  // inverse one within each type. Two types in two directions give the four entries.
  const std::pair<catalog::SstKind, const char*> expected[] = {
      {catalog::SstKind::EdgesFwd, "KNOWS"},
      {catalog::SstKind::EdgesInv, "KNOWS"},
      {catalog::SstKind::EdgesFwd, "LIKES"},
      {catalog::SstKind::EdgesInv, "LIKES"}};
  for (size_t i = 0; i < 4; ++i) {
    const catalog::SstDescriptor& sst = m.ssts[i];
    EXPECT_EQ(sst.kind, expected[i].first) << i;
    EXPECT_EQ(sst.scope, expected[i].second) << i;
    EXPECT_EQ(sst.level, 0u);
    EXPECT_TRUE(object_exists(*memory, session->store().paths.join({sst.path}))) << sst.path;
    // A forward table's name ends in .ep.csr and has an edge-point side-car next to it; an inverse
    // table ends in plain .csr and has none. The suffix is cut off whole, so x.ep.csr leads to
    // x.epidx.
    const bool forward = sst.kind == catalog::SstKind::EdgesFwd;
    const std::string suffix = forward ? ".ep.csr" : ".csr";
    ASSERT_TRUE(sst.path.ends_with(suffix)) << sst.path;
    if (forward) {
      const std::string sidecar = sst.path.substr(0, sst.path.size() - suffix.size()) + ".epidx";
      EXPECT_TRUE(object_exists(*memory, session->store().paths.join({sidecar}))) << sidecar;
    }
  }
  EXPECT_EQ(TableObjects(*memory).size(), 6u) << "four tables and two edge-point side-cars";
  // Compares the entire map, mapped values as well as keys: reading from the tables must give what
  // the memtable gave before the flush.
  EXPECT_EQ(visible_edges(*session), before);

  // Nothing to flush: no request reaches the store and the manifest stays. The hint of the
  // flush above is written in the background: it is let land before the counting starts.
  test_peer(*session).wait_for_hints();
  faulty->reset_counts();
  EXPECT_EQ(session->flush(SchemaOf(*session)).manifest.manifest.version, m.version);
  EXPECT_EQ(faulty->requests(), 0u);

  // A later flush appends its tables after the earlier ones; a tombstone hides a flushed edge.
  const std::vector<catalog::SstDescriptor> first_tables = m.ssts;
  // The tombstone is staged and not committed here; flush commits it on its way. It touches one
  // edge type, so it adds one forward and one inverse table, taking the list from four to six.
  session->tombstone_edge("KNOWS", kA, kB);
  session->flush(SchemaOf(*session));
  ASSERT_EQ(m.ssts.size(), 6u);
  EXPECT_TRUE(std::equal(first_tables.begin(), first_tables.end(), m.ssts.begin()));
  std::map<VisibleEdgeKey, uint64_t> after = before;
  after.erase({"KNOWS", kA, kB});
  EXPECT_EQ(visible_edges(*session), after);

  // Opening again finds the tables, an empty WAL list and LSNs beyond the flushed ones.
  const uint64_t flushed_lsn = m.ssts[4].max_lsn;
  session.reset();
  auto reopened = WriterSession::open(MakeHandle(memory));
  EXPECT_TRUE(test_peer(*reopened).memtable().empty());
  EXPECT_EQ(visible_edges(*reopened), after);
  // With no WAL segment left to replay, the next LSN has to be derived from something other than
  // the log. If it restarted low, a new write would look older than the flushed rows.
  EXPECT_GT(test_peer(*reopened).next_lsn(), flushed_lsn);
}

// The test occupies the build gate itself, so the flush cannot start building and has to give up
// at its timeout. The same session must then flush normally once the gate is free.
TEST(WriterSessionFlush, HeldGateTimesOutAndKeepsEverything) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto session = WriterSession::open(MakeHandle(memory));
  StageThreeEdges(*session);
  // The timeout comes in through an environment map given to flush, which keeps the wait at one
  // second without changing the process environment.
  const auto one_second = core::env_from_map({{flush::kBuildGateTimeoutEnv, "1"}});
  {
    // The gate is global to the process, so the permit lives in this inner block. It is released
    // at the closing brace; held any longer, it would make the second flush time out too.
    const flush::SstBuildGate::Permit held = flush::SstBuildGate::global().acquire(1);
    EXPECT_THROW_MESSAGE(session->flush(SchemaOf(*session), one_second), StorageError,
                         "precondition failed: flush build gate saturated for 1s: another "
                         "corpus-sized build is still running (possibly wedged on local spool "
                         "I/O); this flush attempt is abandoned and will be retried");
  }
  // The staged batch was committed before the gate; the memtable and the WAL hold it.
  EXPECT_TRUE(test_peer(*session).batch().pending.empty());
  // Three entries and one WAL segment show that the commit went through in full before the gate
  // was tried, so giving up on the build costs no data.
  EXPECT_EQ(test_peer(*session).memtable().entry_count(), 3u);
  EXPECT_EQ(session->manifest().manifest.wal_segments.size(), 1u);
  EXPECT_TRUE(TableObjects(*memory).empty());

  session->flush(SchemaOf(*session), one_second);
  EXPECT_EQ(session->manifest().manifest.ssts.size(), 4u);
  EXPECT_EQ(visible_edges(*session).size(), 3u);
}

// Edges whose properties do not compress, so that each table passes one 5 MiB part.
void StageWideEdges(WriterSession& session, size_t count) {
  // The fixed seed gives the same text on every run. Each character is one of 64 and carries 6
  // bits, so 160 characters hold 120 bytes that no compression removes; 60000 rows hold about 7.2
  // MB, more than one 5 MiB part.
  std::mt19937_64 rng(7);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < count; ++i) {
    std::string text(160, ' ');
    for (char& c : text) c = kAlphabet[rng() % 64];
    // Sixteen consecutive rows share a source, but each row has its own destination, so no upsert
    // overwrites another and the visible count equals the row count.
    session.upsert_edge("WIDE", test_node_id(i / 16), test_node_id(i),
                        core::EdgeWriteRecord{{{"t", Value::str(std::move(text))}}, 0});
  }
}

TEST(WriterSessionFlush, FailedPartAbortsTheUploadAndASecondFlushSucceeds) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto recording = std::make_shared<MultipartRecordingStore>(memory);
  auto session = WriterSession::open(MakeHandle(recording));
  StageWideEdges(*session, 60000);
  ASSERT_TRUE(session->commit_batch());
  const uint64_t version = session->manifest().manifest.version;
  // Armed after the commit, so that the WAL write cannot run into the fault. Part 2 exists only if
  // a table outgrows its first part, which is why the rows are made incompressible.
  recording->fail_part(2);

  // Caught by hand because a fragment of the message is checked, leaving room for other text
  // around it. FAIL also ends the test if the flush gets through.
  try {
    session->flush(SchemaOf(*session));
    FAIL() << "the flush succeeded";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("injected part failure"), std::string::npos) << e.what();
  }
  // One aborted upload is enough here. An upload that never completed need not appear in an object
  // listing, so this check complements the empty listing below, which covers finished tables.
  bool aborted = false;
  for (const auto& upload : recording->uploads()) aborted = aborted || upload.aborted;
  EXPECT_TRUE(aborted);
  EXPECT_EQ(session->manifest().manifest.version, version);
  EXPECT_EQ(session->manifest().manifest.wal_segments.size(), 1u);
  EXPECT_EQ(visible_edges(*session).size(), 60000u) << "the memtable still holds every edge";
  EXPECT_TRUE(TableObjects(*memory).empty()) << "uploads of the failed flush were removed";

  session->flush(SchemaOf(*session));
  // Nothing is staged any more, so the retry publishes a single manifest: the failed attempt used
  // up no version.
  EXPECT_EQ(session->manifest().manifest.version, version + 1);
  EXPECT_TRUE(test_peer(*session).memtable().empty());
  EXPECT_EQ(visible_edges(*session).size(), 60000u);
}

TEST(WriterSessionFlush, NodeRowsBecomeOneNodeTableBeforeTheEdgeTables) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto session = WriterSession::open(MakeHandle(memory));
  session->upsert_node("P", kA, core::NodeWriteRecord{{{"v", Value::i64(7)}}, 0, {}});
  session->upsert_node("P", kC, core::NodeWriteRecord{});
  StageThreeEdges(*session);
  ASSERT_TRUE(session->commit_batch());
  // Staged after the commit, so the flush has to commit it and let it replace the committed upsert
  // of kC before the node table is built.
  session->tombstone_node(kC);
  session->flush(SchemaOf(*session));

  EXPECT_TRUE(test_peer(*session).memtable().empty());
  const catalog::Manifest& m = session->manifest().manifest;
  ASSERT_EQ(m.ssts.size(), 5u);
  const catalog::SstDescriptor& nodes = m.ssts[0];
  EXPECT_EQ(nodes.kind, catalog::SstKind::Nodes);
  // The tombstone takes up a row of its own: kA's record and kC's deletion make two rows. Dropping
  // it would lose the fact that kC was deleted.
  EXPECT_EQ(nodes.row_count, 2u);
  EXPECT_EQ(m.ssts[1].kind, catalog::SstKind::EdgesFwd);
  // A node table comes with a locator, the locator's property pages and a label index. The
  // dereferences rely on a flush filling in each of these, and each must name an object that
  // exists.
  for (const std::string* path :
       {&nodes.path, &nodes.node_locator->path, &nodes.node_locator->property_pages->path,
        &nodes.label_index->path}) {
    EXPECT_TRUE(object_exists(*memory, session->store().paths.join({*path}))) << *path;
  }

  // The memtable was empty after the flush, so the lookups below are answered from the node table,
  // with label names resolved through the recovered dictionary.
  auto reopened = WriterSession::open(MakeHandle(memory));
  const auto a = reopened->snapshot()->nodes().lookup("P", kA);
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->properties.size(), 1u);
  EXPECT_EQ(a->properties.at("v").debug(), "I64(7)");
  EXPECT_EQ(a->labels, (std::set<std::string>{"P"}));
  EXPECT_FALSE(reopened->snapshot()->nodes().lookup("P", kC).has_value()) << "tombstoned";
  EXPECT_FALSE(reopened->snapshot()->nodes().lookup("P", kB).has_value()) << "never written";
}

TEST(WriterSessionFlush, FencedFlushLeavesNoTablesAndLosesNothing) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto older = WriterSession::open(MakeHandle(memory));
  StageThreeEdges(*older);
  ASSERT_TRUE(older->commit_batch());
  const std::map<VisibleEdgeKey, uint64_t> committed = visible_edges(*older);
  auto newer = WriterSession::open(MakeHandle(memory));  // claims: a newer epoch

  // The older session does not learn of the claim until it tries to flush. The message must name
  // both epochs, its own and the newer one.
  EXPECT_THROW_MESSAGE(
      older->flush(SchemaOf(*older)), StorageError,
      fmt::format("writer fenced: local epoch {}, current epoch {}",
                  test_peer(*older).identity().epoch, test_peer(*newer).identity().epoch));
  EXPECT_TRUE(TableObjects(*memory).empty());
  // The fenced session keeps its memtable and still reads the same edges, while the newer one
  // recovered them from the WAL. The flush that follows shows that the newer session can still
  // turn them into tables.
  EXPECT_EQ(visible_edges(*older), committed);
  EXPECT_EQ(visible_edges(*newer), committed);
  newer->flush(SchemaOf(*newer));
  EXPECT_EQ(visible_edges(*newer), committed);
}

TEST(WriterSessionFlush, PointerFailureIsSettledByReloading) {
  struct Case {
    const char* name;
    FaultyObjectStore::Effect effect;
    bool flushed;  // whether the flush took effect
  };
  // Both cases give the session the same failed put. It can tell them apart only by reloading: in
  // the first it must undo its work and throw, in the second it must accept the flush as done.
  const Case cases[] = {
      {"pointer never created", FaultyObjectStore::Effect::BeforeApply, false},
      {"pointer created, reply lost", FaultyObjectStore::Effect::AfterApply, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto faulty = std::make_shared<FaultyObjectStore>(memory);
    auto session = WriterSession::open(MakeHandle(faulty));
    StageThreeEdges(*session);
    ASSERT_TRUE(session->commit_batch());
    const uint64_t version = session->manifest().manifest.version;
    // Armed after commit_batch, since a commit publishes through the pointer as well and would use
    // up the fault. The count of 1 lets the later retry pass.
    faulty->fail(
        FaultyObjectStore::Match::op(FaultyObjectStore::Op::Put).key_contains(kManifestPointerKeys),
        1, c.effect);
    if (c.flushed) {
      session->flush(SchemaOf(*session));
      EXPECT_EQ(session->manifest().manifest.version, version + 1);
      EXPECT_EQ(TableObjects(*memory).size(), 6u);
      continue;
    }
    EXPECT_THROW(session->flush(SchemaOf(*session)), StorageError);
    // Reloading settled the outcome, so the session remains usable. The manifest body is removed
    // as well, which lets the retry publish under the same version number.
    EXPECT_FALSE(test_peer(*session).poisoned());
    EXPECT_FALSE(object_exists(*memory, session->store().paths.manifest_path(version + 1)));
    EXPECT_TRUE(TableObjects(*memory).empty());
    EXPECT_EQ(test_peer(*session).memtable().entry_count(), 3u);
    session->flush(SchemaOf(*session));
    EXPECT_EQ(session->manifest().manifest.version, version + 1);
    EXPECT_EQ(visible_edges(*session).size(), 3u);
  }
}

// A failed pointer create whose body cannot be removed either: the body and the uploads stay.
// The uploads become garbage only once the body is gone, and stay live when a claim adopts it.
TEST(WriterSessionFlush, UploadsOfAnUnremovableBodyWaitForItsFate) {
  for (const bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "a claim adopts the body" : "the body is removed later");
    auto memory = std::make_shared<InMemoryObjectStore>();
    auto faulty = std::make_shared<FaultyObjectStore>(memory);
    auto session = WriterSession::open(MakeHandle(faulty));
    StageThreeEdges(*session);
    ASSERT_TRUE(session->commit_batch());
    const uint64_t version = session->manifest().manifest.version;
    // The body's path can be worked out before the flush, because the next manifest takes the
    // version after the current one.
    const ObjectPath body = session->store().paths.manifest_path(version + 1);
    using Match = FaultyObjectStore::Match;
    // Two faults in sequence: the pointer put fails, then the cleanup fails to remove the body.
    // That leaves a manifest body which names the uploads while no pointer leads to it.
    faulty->fail(Match::op(FaultyObjectStore::Op::Put).key_contains(kManifestPointerKeys), 1);
    faulty->fail(Match::op(FaultyObjectStore::Op::Remove).key_is(body), 1);
    EXPECT_THROW(session->flush(SchemaOf(*session)), StorageError);
    EXPECT_TRUE(object_exists(*memory, body));
    EXPECT_EQ(TableObjects(*memory).size(), 6u) << "the body names them: they stay";

    if (adopted) {
      auto claimer = WriterSession::open(MakeHandle(memory));
      EXPECT_EQ(claimer->manifest().manifest.ssts.size(), 4u) << "the claim adopted the flush";
      // The failing flush must not clean up the first attempt's uploads on its way out: they now
      // belong to the claimer's manifest, and removing them would break its reads.
      EXPECT_THROW(session->flush(SchemaOf(*session)), StorageError);  // fenced
      EXPECT_EQ(TableObjects(*memory).size(), 6u) << "the adopted tables are live";
      EXPECT_EQ(visible_edges(*claimer).size(), 3u);
      continue;
    }
    session->flush(SchemaOf(*session));
    EXPECT_EQ(session->manifest().manifest.version, version + 1);
    // Each attempt uploads six objects. Six rather than twelve remain, so the retry disposed of
    // the old body first and then of the tables it named.
    EXPECT_EQ(TableObjects(*memory).size(), 6u) << "the first attempt's uploads were removed";
    EXPECT_EQ(visible_edges(*session).size(), 3u);
  }
}

TEST(WriterSessionFlush, SnapshotOfFlushedRowsIsNeverReplayedOverTheTables) {
  catalog::Manifest manifest;
  // Snapshot and manifest agree on the WAL list and on LSN 5, so the table's max_lsn alone decides
  // the results below.
  manifest.wal_segments.push_back(catalog::WalSegmentDescriptor{1, "ns/wal/1", 5, 9});
  MemtableSnapshot snapshot;
  snapshot.covered_lsn = 5;
  snapshot.wal_binding = manifest.wal_segments.to_vector();
  snapshot.entries.push_back(
      MemtableSnapshotEntry{MemKey::edge("T", kA, kB), 4, WriteValue::tombstone()});
  EXPECT_TRUE(recovery::snapshot_fits(snapshot, manifest));
  catalog::SstDescriptor table;
  table.kind = catalog::SstKind::EdgesFwd;
  // The boundary is inclusive: a table reaching LSN 4 may already hold the entry written at 4, so
  // the snapshot is refused. With max_lsn 3 the entry is newer than the table and the snapshot
  // fits again.
  table.max_lsn = 4;
  manifest.ssts.push_back(table);
  EXPECT_FALSE(recovery::snapshot_fits(snapshot, manifest)) << "entry 4 is already in a table";
  manifest.ssts.back().max_lsn = 3;
  EXPECT_TRUE(recovery::snapshot_fits(snapshot, manifest));
}

}  // namespace
}  // namespace zelkra::storage
