/*
 * Runs a WriterSession over an in-memory store through staging, commit, discard and reopening, and
 * pins the state each step leaves. A staged write takes an LSN, adds a record to the batch and
 * updates an overlay that holds the latest write for each key. commit_batch turns the batch into
 * one WAL segment, publishes a manifest listing it and moves the writes into the memtable; a later
 * open rebuilds the memtable from that. The tests reach internal state through test_peer, and
 * opening a second session on the same store fences the first.
 */
#include "zelkra/storage/writer/writer_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/wal/wal_entry.h"
#include "zelkra/storage/wal/wal_segment_objects.h"

namespace zelkra::storage {
namespace {

using core::EdgeWriteRecord;
using core::NodeId;
using core::NodeWriteRecord;
using core::PropertyMap;
using core::StorageError;
using core::Value;

// The labels here are dictionary ids, not names. upsert_node replaces them with the id of its own
// label argument, so they matter only when a record bypasses that call.
NodeWriteRecord Node(PropertyMap props, std::vector<uint32_t> labels = {}) {
  return NodeWriteRecord{std::move(props), 0, std::move(labels)};
}

// Little-endian field builders for golden bytes.
struct Bytes {
  std::string b;
  Bytes& u32(uint32_t v) { return le(v, 4); }
  Bytes& u64(uint64_t v) { return le(v, 8); }
  // An id is written with a length prefix although its size is fixed: 8 bytes holding 16, then the
  // 16 raw bytes, 24 in total.
  Bytes& id(const NodeId& id) {
    u64(16);
    b.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
    return *this;
  }
  // The length counts bytes and takes 8 itself, so "KNOWS" occupies 13 bytes.
  Bytes& text(std::string_view t) {
    u64(t.size());
    b.append(t);
    return *this;
  }
  // Emits the lowest byte first by shifting, so the result does not depend on the host's byte
  // order: le(1, 4) gives 01 00 00 00. n may be at most 8, or the shift would exceed the width of
  // v.
  Bytes& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
};

class WriterSessionTest : public ::testing::Test {
 protected:
  // Must stay declared before store_, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<InMemoryObjectStore> memory_ = std::make_shared<InMemoryObjectStore>();
  StoreHandle store_ = MakeHandle(memory_);
};

// The main road: three staged operations, their LSNs and WAL bytes, the receipt, and a reopen
// that gets them all back.
TEST_F(WriterSessionTest, StagesCommitsAndRecoversThreeOperations) {
  auto session = WriterSession::open(store_);
  ASSERT_EQ(test_peer(*session).next_lsn(), 1u);
  ASSERT_EQ(test_peer(*session).next_wal_seq(), 1u);
  // Taken after open, so that the commit below must account for exactly one more version.
  const uint64_t base_version = session->manifest().manifest.version;

  // Each staging call returns the LSN it took. On a fresh store the numbers start at 1 and follow
  // the order of the calls, whatever the kind of write.
  const uint64_t a =
      session->upsert_node("Person", test_node_id(1, 0xa0), Node({{"name", Value::str("Ada")}}));
  const uint64_t b = session->tombstone_node(test_node_id(2, 0xa0));
  const uint64_t c = session->tombstone_edge("KNOWS", test_node_id(1, 0xa0), test_node_id(2, 0xa0));
  EXPECT_EQ((std::vector<uint64_t>{a, b, c}), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(test_peer(*session).batch().pending.size(), 3u);
  EXPECT_TRUE(test_peer(*session).has_staged_nodes());
  // Nothing is visible in the memtable before the commit.
  EXPECT_TRUE(session->memtable_view()->empty());

  const std::optional<CommitReceipt> receipt = session->commit_batch();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, (CommitReceipt{1, 3, 3, base_version + 1}));
  // Segment 1 is written and published, so both counters now stand at 2, the number the next
  // segment will take.
  EXPECT_EQ(test_peer(*session).next_wal_seq(), 2u);
  EXPECT_EQ(test_peer(*session).committed_wal_seq(), 2u);
  EXPECT_TRUE(test_peer(*session).batch().pending.empty());
  EXPECT_TRUE(test_peer(*session).staged().empty());
  EXPECT_FALSE(test_peer(*session).has_staged_nodes());
  EXPECT_EQ(session->memtable_view()->entry_count(), 3u);

  // The manifest lists the segment with its last LSN and the digest of its bytes.
  const WalSegment segment = wal::read_segment(store_, 1);
  const auto& segments = session->manifest().manifest.wal_segments;
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].seq, 1u);
  EXPECT_EQ(segments[0].path, store_.paths.wal_path(1).text());
  EXPECT_EQ(segments[0].last_lsn, 3u);
  // The digest covers the segment's complete bytes as read back from the store, not just the
  // record payloads.
  EXPECT_EQ(segments[0].xxh3, core::xxh3_64(*segment.bytes));

  // The record payloads follow the WalEntry layout: key, value, lsn.
  const std::string node_json = R"({"properties":{"name":"Ada"},"schema_version":0,"labels":[0]})";
  // The first u32 is the kind of key, 0 for a node and 1 for an edge. The u32 after the key is the
  // kind of value, 0 for a record followed by its JSON and 1 for a tombstone with no body. The LSN
  // closes the entry.
  const std::string expected[] = {
      Bytes{}.u32(0).id(test_node_id(1, 0xa0)).u32(0).text(node_json).u64(1).b,
      Bytes{}.u32(0).id(test_node_id(2, 0xa0)).u32(1).u64(2).b,
      Bytes{}
          .u32(1)
          .text("KNOWS")
          .id(test_node_id(1, 0xa0))
          .id(test_node_id(2, 0xa0))
          .u32(1)
          .u64(3)
          .b,
  };
  ASSERT_EQ(segment.records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segment.records[i].lsn, i + 1);
    EXPECT_EQ(segment.records[i].payload, expected[i]) << i;
  }
  // The sizes follow from the fields. Node record: 4 + 24 + 4 + 8 + JSON + 8, which is 48 plus the
  // JSON. Node tombstone: 4 + 24 + 4 + 8 = 40. Edge tombstone: 4 + 13 + 24 + 24 + 4 + 8 = 77.
  EXPECT_EQ(expected[0].size(), 48 + node_json.size());
  EXPECT_EQ(expected[1].size(), 40u);
  EXPECT_EQ(expected[2].size(), 77u);

  // Memtable and epoch are copied before the session is destroyed, as the recovered state is
  // compared with them.
  const MemtableMap before = test_peer(*session).memtable();
  const uint64_t epoch = test_peer(*session).identity().epoch;
  session.reset();
  auto reopened = WriterSession::open(store_);
  EXPECT_EQ(test_peer(*reopened).memtable().entry_count(), 3u);
  // The entry counts are equal, so finding each old key in the new memtable proves that the two
  // key sets match, with nothing extra on either side.
  for (const auto& [key, entry] : before) {
    const MemtableEntry* got = test_peer(*reopened).memtable().get(key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->lsn, entry.lsn);
    EXPECT_EQ(got->is_tombstone(), entry.is_tombstone());
    if (!entry.is_tombstone()) {
      EXPECT_EQ(*got->payload, *entry.payload);
    }
  }
  EXPECT_EQ(test_peer(*reopened).memtable().approx_bytes(), before.approx_bytes());
  // The last committed LSN was 3 and the last segment 1, so numbering continues at 4 and 2.
  EXPECT_EQ(test_peer(*reopened).next_lsn(), 4u);
  EXPECT_EQ(test_peer(*reopened).next_wal_seq(), 2u);
  EXPECT_EQ(test_peer(*reopened).label_dict().names(), std::vector<std::string>{"Person"});
  // Opening claims the namespace under a new epoch, even when no other writer is active.
  EXPECT_EQ(test_peer(*reopened).identity().epoch, epoch + 1);
  // And it commits on top of what it recovered.
  reopened->upsert_edge("KNOWS", test_node_id(1, 0xa0), test_node_id(3, 0xa0),
                        EdgeWriteRecord{{}, 0});
  const auto next = reopened->commit_batch();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->wal_seq, 2u);
  EXPECT_EQ(next->last_lsn, 4u);
}

TEST_F(WriterSessionTest, OverlayKeepsTheLatestWriteWhileTheBatchKeepsEveryOne) {
  auto session = WriterSession::open(store_);
  session->upsert_node("A", test_node_id(1, 0xa0), Node({{"v", Value::str(std::string(30, 'x'))}}));
  const uint64_t first_bytes = test_peer(*session).staged().approx_bytes();
  session->upsert_node("A", test_node_id(1, 0xa0), Node({{"v", Value::str("y")}}));
  EXPECT_EQ(test_peer(*session).batch().pending.size(), 2u);
  // The batch keeps both writes under consecutive LSNs, as both go to the WAL, while the overlay
  // keeps one entry for the key.
  EXPECT_EQ(test_peer(*session).batch().staged_ops[1].lsn,
            test_peer(*session).batch().staged_ops[0].lsn + 1);
  EXPECT_EQ(test_peer(*session).staged().entry_count(), 1u);
  // The two payloads differ only in the text of v, 30 characters against 1, so replacing the entry
  // must take 29 bytes off the estimate instead of adding the new payload on top.
  EXPECT_EQ(first_bytes - test_peer(*session).staged().approx_bytes(),
            29u);  // the payloads' difference

  session->upsert_edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0),
                       EdgeWriteRecord{{{"w", Value::i64(1)}}, 0});
  session->tombstone_edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0));
  const MemtableEntry* edge = test_peer(*session).staged().get(
      MemKey::edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0)));
  ASSERT_NE(edge, nullptr);
  // The tombstone takes the upsert's place and stays as an entry. Were the key simply dropped, the
  // overlay would say nothing about the edge and an older committed version could show through.
  EXPECT_TRUE(edge->is_tombstone());
  // The running estimate equals one computed afresh from the overlay's entries.
  MemtableMap fresh;
  // Rebuilding entry by entry exposes any drift that the replacements above, a shorter payload and
  // a tombstone over a record, might have left in the running total.
  for (const auto& [k, e] : test_peer(*session).staged()) fresh.insert(k, e);
  EXPECT_EQ(test_peer(*session).staged().approx_bytes(), fresh.approx_bytes());

  // The staged payload is the buffer the op holds: shared, not copied.
  EXPECT_TRUE(test_peer(*session)
                  .staged()
                  .get(MemKey::node(test_node_id(1, 0xa0)))
                  ->payload.same_block(test_peer(*session).batch().staged_ops[1].payload));
}

TEST_F(WriterSessionTest, LabelsAreInternedOnceAndTheRecordsOwnLabelsIgnored) {
  auto session = WriterSession::open(store_);
  session->upsert_node("B", test_node_id(1, 0xa0), Node({}));
  session->upsert_node("A", test_node_id(2, 0xa0), Node({}));
  session->upsert_node("B", test_node_id(3, 0xa0), Node({}));
  // Without a label argument the record ends up with an empty label list. The ids passed in are
  // dropped unchecked, including 7, which the dictionary does not have.
  session->upsert_node(std::nullopt, test_node_id(4, 0xa0), Node({}, {0, 1, 7}));
  EXPECT_EQ(test_peer(*session).label_dict().names(), (std::vector<std::string>{"B", "A"}));
  // The third node reuses id 0, because "B" was interned by the first; the dictionary keeps the
  // order of first use, not alphabetical order.
  EXPECT_EQ(*test_peer(*session).staged().get(MemKey::node(test_node_id(3, 0xa0)))->payload,
            R"({"properties":{},"schema_version":0,"labels":[0]})");
  EXPECT_EQ(*test_peer(*session).staged().get(MemKey::node(test_node_id(4, 0xa0)))->payload,
            R"({"properties":{},"schema_version":0,"labels":[]})");
  // A label interned by a discarded batch stays and reaches the next manifest.
  session->upsert_node("C", test_node_id(5, 0xa0), Node({}));
  test_peer(*session).discard_staged();
  // An edge brings no label, so "C" can reach the manifest only through the dictionary that the
  // discard left alone. Some write is needed here, because commit_batch publishes nothing for an
  // empty batch.
  session->upsert_edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0), EdgeWriteRecord{});
  session->commit_batch();
  EXPECT_EQ(session->manifest().manifest.label_dict.names(),
            (std::vector<std::string>{"B", "A", "C"}));
}

// What the stored JSON cannot carry back is refused before staging; the LSN is consumed.
TEST_F(WriterSessionTest, RefusesUnstorableRecordsWithNothingStaged) {
  auto session = WriterSession::open(store_);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value deep = Value::null();
  for (int i = 0; i < 63; ++i) deep = Value::list({deep});
  struct Case {
    const char* name;
    std::function<void(WriterSession&)> stage;
  };
  // The cases cover both kinds of refusal, values inside a record and names outside it, for nodes
  // and edges and for an upsert as well as a tombstone.
  const Case cases[] = {
      {"NaN property",
       [&](WriterSession& s) {
         s.upsert_node("L", test_node_id(1, 0xa0), Node({{"x", Value::f64(nan)}}));
       }},
      {"infinite vector element",
       [&](WriterSession& s) {
         s.upsert_edge(
             "T", test_node_id(1, 0xa0), test_node_id(2, 0xa0),
             EdgeWriteRecord{{{"v", Value::vec({std::numeric_limits<float>::infinity()})}}, 0});
       }},
      {"too deep",
       [&](WriterSession& s) {
         s.upsert_node("L", test_node_id(1, 0xa0), Node({{"d", deep}}));
       }},
      {"edge type not UTF-8",
       [&](WriterSession& s) {
         s.tombstone_edge("\xff", test_node_id(1, 0xa0), test_node_id(2, 0xa0));
       }},
      {"label not UTF-8",
       [&](WriterSession& s) { s.upsert_node("\xc3", test_node_id(1, 0xa0), Node({})); }},
  };
  uint64_t expected_lsn = test_peer(*session).next_lsn();
  for (const Case& c : cases) {
    EXPECT_THROW(c.stage(*session), StorageError) << c.name;
    // The LSN is taken before the record is checked, so each refusal leaves a gap of one. Callers
    // must not expect LSNs to be contiguous.
    EXPECT_EQ(test_peer(*session).next_lsn(), ++expected_lsn) << c.name;
    EXPECT_TRUE(test_peer(*session).batch().pending.empty()) << c.name;
    EXPECT_TRUE(test_peer(*session).staged().empty()) << c.name;
  }
  EXPECT_EQ(session->commit_batch(), std::nullopt);
  const uint64_t next =
      session->upsert_node("L", test_node_id(1, 0xa0), Node({{"x", Value::f64(1.0)}}));
  // Five refusals used LSNs 1 to 5, so the first accepted write gets 6. It also shows that the
  // refusals left the session usable.
  EXPECT_EQ(next, expected_lsn);
}

TEST_F(WriterSessionTest, LsnsSaturateAtTheLargestValue) {
  // The session is built from recovered parts instead of through open, which lets the counter
  // start one below its limit.
  WriterSession::Recovered parts{store_, {}, {}, {}, UINT64_MAX - 1, 1, 0};
  WriterSession session(std::move(parts));
  EXPECT_EQ(test_peer(session).take_lsn(), UINT64_MAX - 1);
  EXPECT_EQ(test_peer(session).take_lsn(), UINT64_MAX);
  // At the limit the same LSN is handed out again. Wrapping to 0 would be worse: new writes would
  // then rank as older than everything already stored.
  EXPECT_EQ(test_peer(session).take_lsn(), UINT64_MAX);
  EXPECT_EQ(test_peer(session).next_lsn(), UINT64_MAX);
}

TEST_F(WriterSessionTest, StagedLookupsSeeOnlyTheOverlay) {
  auto session = WriterSession::open(store_);
  EXPECT_EQ(test_peer(*session).lookup_staged_node(test_node_id(1, 0xa0)), std::nullopt);
  EXPECT_EQ(
      test_peer(*session).lookup_staged_edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0)),
      std::nullopt);

  session->upsert_node("P", test_node_id(1, 0xa0), Node({{"n", Value::i64(5)}}));
  // A lookup has three outcomes: nullopt when the batch says nothing about the key, a record, or a
  // tombstone. A caller may fall back to committed data only on nullopt.
  auto node = test_peer(*session).lookup_staged_node(test_node_id(1, 0xa0));
  ASSERT_TRUE(node && std::holds_alternative<StagedNodeRecord>(*node));
  const auto& live = std::get<StagedNodeRecord>(*node);
  EXPECT_EQ(live.labels, (std::set<std::string>{"P"}));
  EXPECT_EQ(live.properties.at("n").debug(), "I64(5)");
  EXPECT_EQ(live.lsn, 1u);
  session->tombstone_node(test_node_id(1, 0xa0));
  node = test_peer(*session).lookup_staged_node(test_node_id(1, 0xa0));
  ASSERT_TRUE(node);
  EXPECT_TRUE(std::holds_alternative<StagedTombstone>(*node));

  session->upsert_edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0),
                       EdgeWriteRecord{{{"w", Value::f64(0.5)}}, 0});
  auto edge =
      test_peer(*session).lookup_staged_edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0));
  ASSERT_TRUE(edge && std::holds_alternative<StagedEdgeRecord>(*edge));
  // The node upsert and its tombstone took LSNs 1 and 2, so the edge carries 3.
  EXPECT_EQ(std::get<StagedEdgeRecord>(*edge).lsn, 3u);

  // A record naming a label id the dictionary does not have.
  test_peer(*session).encode_write_op(
      MemKey::node(test_node_id(9, 0xa0)),
      SharedBytes::copy_of(core::NodeWriteRecord::to_json(Node({}, {5}))),
      test_peer(*session).take_lsn());
  EXPECT_THROW_MESSAGE(test_peer(*session).lookup_staged_node(test_node_id(9, 0xa0)), StorageError,
                       "invariant violation: staged node " + test_node_id(9, 0xa0).to_string() +
                           " references unknown label id 5");

  // Committed data is not the overlay's.
  session->commit_batch();
  // Node 1 was last staged as a tombstone. That now lives in the memtable and the overlay is
  // empty, so the answer is nullopt and not a tombstone.
  EXPECT_EQ(test_peer(*session).lookup_staged_node(test_node_id(1, 0xa0)), std::nullopt);
}

TEST_F(WriterSessionTest, DiscardRestoresTheStateAfterTheLastCommit) {
  auto session = WriterSession::open(store_);
  session->upsert_node("P", test_node_id(1, 0xa0), Node({}));
  session->commit_batch();
  const uint64_t version = session->manifest().manifest.version;
  const uint64_t wal_seq = test_peer(*session).next_wal_seq();
  // The object count is compared after the discard, to show that neither staging nor discarding
  // wrote anything to the store.
  const size_t objects = memory_->list().size();

  session->upsert_node("P", test_node_id(2, 0xa0), Node({}));
  session->upsert_edge("T", test_node_id(1, 0xa0), test_node_id(2, 0xa0), EdgeWriteRecord{});
  const uint64_t last_discarded = session->tombstone_node(test_node_id(1, 0xa0));
  test_peer(*session).discard_staged();

  EXPECT_TRUE(test_peer(*session).batch().pending.empty());
  EXPECT_TRUE(test_peer(*session).batch().staged_ops.empty());
  EXPECT_TRUE(test_peer(*session).staged().empty());
  EXPECT_FALSE(test_peer(*session).has_staged_nodes());
  EXPECT_EQ(test_peer(*session).lookup_staged_node(test_node_id(2, 0xa0)), std::nullopt);
  // The discarded batch included a tombstone for the committed node; that node must still be in
  // the memtable.
  EXPECT_EQ(test_peer(*session).memtable().entry_count(), 1u);
  EXPECT_EQ(session->manifest().manifest.version, version);
  EXPECT_EQ(test_peer(*session).next_wal_seq(), wal_seq);
  EXPECT_EQ(session->commit_batch(), std::nullopt);  // nothing of the discarded writes
  EXPECT_EQ(memory_->list().size(), objects);
  // Discarded LSNs are not handed out again: the commit used 1 and the discarded writes 2 to 4, so
  // the next is 5.
  EXPECT_EQ(test_peer(*session).take_lsn(), last_discarded + 1);
}

TEST_F(WriterSessionTest, EdgeTypeNamesGatherEverySource) {
  auto session = WriterSession::open(store_);
  session->upsert_edge("B", test_node_id(1, 0xa0), test_node_id(2, 0xa0), EdgeWriteRecord{});
  session->commit_batch();
  session->upsert_edge("A", test_node_id(1, 0xa0), test_node_id(2, 0xa0), EdgeWriteRecord{});
  session->tombstone_edge("B", test_node_id(2, 0xa0), test_node_id(3, 0xa0));
  session->upsert_node("N", test_node_id(1, 0xa0), Node({}));
  // "B" comes from the committed memtable and again from a staged tombstone, "A" from the staged
  // batch alone. The result is sorted and free of duplicates, and the node contributes no name.
  EXPECT_EQ(test_peer(*session).edge_type_names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(WriterSessionTest, CatalogChangePublishesTheSchemaOrLeavesTheSessionAsItWas) {
  auto session = WriterSession::open(store_);
  catalog::Schema schema = session->manifest().manifest.schema;
  // An arbitrary marker that tells the published schema from the one the session opened with.
  schema.version = 7;
  const uint64_t version = session->manifest().manifest.version;
  test_peer(*session).publish_catalog_change(schema);
  // The change publishes a manifest at once, although no write is staged.
  EXPECT_EQ(session->manifest().manifest.version, version + 1);
  EXPECT_EQ(session->manifest().manifest.schema.version, 7u);

  // A rival claims the namespace: the next change is fenced and nothing moves.
  auto rival = WriterSession::open(store_);
  schema.version = 8;
  EXPECT_THROW(test_peer(*session).publish_catalog_change(schema), StorageError);
  // The session must take over the new manifest only after it has been published. Had it switched
  // earlier, it would now report schema 8, which the store never accepted.
  EXPECT_EQ(session->manifest().manifest.version, version + 1);
  EXPECT_EQ(session->manifest().manifest.schema.version, 7u);
}

}  // namespace
}  // namespace zelkra::storage
