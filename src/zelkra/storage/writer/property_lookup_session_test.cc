// The property lookups over a writer session's snapshots: the claimant map of the empty label
// kept current by commits, the transactional state that staged node writes see and that a
// discard drops, and the side-cars that flushes write, read back against a scan.
#include <gtest/gtest.h>

#include <random>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;
using index_test::node;

// A record with the single property "v"; the label is given to upsert_node separately.
core::NodeWriteRecord with_v(Value v) { return {{{"v", std::move(v)}}, 0, {}}; }

// The ids that claim `value`, or an empty vector when the claims have no set for it. `value` must
// have an index key, as the result of index_key() is dereferenced unchecked.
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
  // This read has to come before the second commit: it adds the entry for the empty label and "v"
  // that the commit is then expected to maintain.
  EXPECT_EQ(
      keyed(*session->snapshot()->properties().memtable_property_map("", "v"), Value::str("a")),
      std::vector<NodeId>{node(1)});
  // The commit maintains the entry the read added: a node of another label joins it, a deleted
  // one leaves it.
  session->upsert_node("Q", node(2), with_v(Value::str("a")));
  session->tombstone_node(node(1));
  session->commit_batch();
  const auto snapshot = session->snapshot();
  // Looked up in the state before the next property read, which could add a missing entry itself
  // and so hide that the commit had not carried it over.
  ASSERT_TRUE(snapshot->state().claimant_map());
  ASSERT_TRUE(snapshot->state().claimant_map()->find({"", "v"}));
  EXPECT_EQ(keyed(*snapshot->properties().memtable_property_map("", "v"), Value::str("a")),
            std::vector<NodeId>{node(2)});
}

TEST(PropertyLookupSession, StagedWritesAreSeenAndADiscardDropsTheWarmedState) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(memory));
  session->upsert_node("P", node(1), with_v(Value::str("a")));
  session->commit_batch();
  // Left uncommitted, so the lookup has to join node 1 from the commit with node 3 from the staged
  // batch.
  session->upsert_node("P", node(3), with_v(Value::str("a")));
  auto found = session->snapshot_with_staged()->properties().transactional_property_lookup(
      "P", "v", Value::str("a"));
  ASSERT_TRUE(found);
  // Sorted because the test relies on no order in the lookup's result.
  std::sort(found->begin(), found->end());
  EXPECT_EQ(*found, (std::vector<NodeId>{node(1), node(3)}));
  // A later staged write is kept in the warm state by the session itself.
  session->upsert_node("P", node(4), with_v(Value::str("a")));
  found = session->snapshot_with_staged()->properties().transactional_property_lookup(
      "P", "v", Value::str("a"));
  ASSERT_TRUE(found);
  // Node 1 is committed, nodes 3 and 4 are staged.
  EXPECT_EQ(found->size(), 3u);

  test_peer(*session).discard_staged();
  // Looks directly at the state the lookups warmed for label "P" and property "v". Were it to
  // survive the discard, it could still name nodes 3 and 4, which were never committed.
  const bool kept = test_peer(*session).unique_index()->with_state([](UniqueIndexState& state) {
    return state.constraints.contains({"P", {"v"}});
  });
  EXPECT_FALSE(kept);
  // Nothing staged: the plain snapshot has no transactional state.
  EXPECT_FALSE(session->snapshot_with_staged()->properties().transactional_property_lookup(
      "P", "v", Value::str("a")));
}

// Side-cars as the flush writes them (equality side-cars of the typed indexed properties, the
// composite side-car of an index): two flushed tables and a memtable of newer versions, every
// lookup equal to the scan.
TEST(PropertyLookupSession, FlushedSidecarsAnswerAsTheScan) {
  using DataKind = catalog::DataType::Kind;
  auto memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(memory));
  // A copy of the current schema, extended below and published before the first write, so that
  // both flushes run with the indexed properties declared.
  catalog::Schema schema = session->manifest().manifest.schema;
  const auto indexed = [](std::string name, DataKind kind) {
    catalog::PropertyDef p;
    p.name = std::move(name);
    p.data_type.kind = kind;
    p.nullable = true;
    p.indexed = true;
    return p;
  };
  // "w" is Json so that one property can hold the integers, floats, texts and booleans of `mixed`.
  schema.labels["P"] = catalog::LabelDef{
      "P",
      {indexed("s", DataKind::Utf8), indexed("n", DataKind::Int64), indexed("w", DataKind::Json)}};
  schema.indexes.push_back(catalog::IndexDef{"sw", "P", {"s", "w"}});
  test_peer(*session).publish_catalog_change(schema);

  const std::vector<Value> texts{Value::str("5"), Value::str("a"), Value::str("b")};
  const std::vector<Value> numbers{Value::i64(3), Value::i64(5)};
  // The number 5 as integer and as float, and the text "5", are near neighbours that an index key
  // could confuse. Which of them match is left to index_equals in the oracle below.
  const std::vector<Value> mixed{Value::i64(5), Value::f64(5.0), Value::str("5"),
                                 Value::boolean(true)};
  // The fixed seed gives the same writes on each run. The draws inside the braced record below are
  // evaluated left to right, so their order is fixed too.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 3; ++round) {
    for (uint64_t n = 0; n < 60; ++n) {
      // About half the ids are skipped in a round, so the newest version of a node may lie in
      // either table or in the memtable.
      if (rng() % 2 != 0) continue;
      if (rng() % 7 == 0) {
        // A tombstone may fall on an id with an older version in a flushed table, which the
        // lookups must then no longer return, or on one never written.
        session->tombstone_node(test_node_id(n));
        continue;
      }
      session->upsert_node("P", test_node_id(n),
                           core::NodeWriteRecord{{{"s", texts[rng() % texts.size()]},
                                                  {"n", numbers[rng() % numbers.size()]},
                                                  {"w", mixed[rng() % mixed.size()]}},
                                                 0,
                                                 {}});
    }
    ASSERT_TRUE(session->commit_batch());
    // Rounds 0 and 1 end up in tables; round 2 stays in the memtable, over them.
    if (round < 2) session->flush(session->manifest().manifest.schema);
  }
  const auto snapshot = session->snapshot();
  // With fewer than two tables the lookups would not have to merge versions across side-cars.
  ASSERT_GE(snapshot->labels().node_tables().size(), 2u);
  const std::vector<NodeRecord> scanned = snapshot->labels().scan(std::string("P"));
  // The expected ids: the scanned nodes that match every wanted pair, in scan order. The results
  // are compared unsorted, so a lookup must return the same order as well.
  const auto oracle = [&](const std::vector<std::pair<std::string, Value>>& wanted) {
    std::vector<NodeId> ids;
    for (const NodeRecord& r : scanned) {
      bool all = true;
      for (const auto& [name, value] : wanted) {
        const auto it = r.properties.find(name);
        // A node without the property does not match, and the end check comes first so that the
        // iterator is not dereferenced past the last property.
        all = all && it != r.properties.end() && it->second.index_equals(value);
      }
      if (all) ids.push_back(r.id);
    }
    return ids;
  };
  // The float 5.0 is asked of an Int64 property, and 3.5 is a value no round writes.
  const std::pair<const char*, Value> singles[] = {{"s", Value::str("a")},
                                                   {"s", Value::str("5")},
                                                   {"n", Value::i64(5)},
                                                   {"n", Value::f64(5.0)},
                                                   {"n", Value::f64(3.5)}};
  for (const auto& [property, value] : singles) {
    const IndexedIds one =
        snapshot->properties().indexed_node_ids_by_property_value({}, "P", property, value);
    // The kind is asserted first, since the ids are compared only when the lookup gave an answer
    // of its own.
    ASSERT_EQ(one.kind, IndexedIds::Kind::Answer) << property << " " << value.debug();
    EXPECT_EQ(one.ids, oracle({{property, value}})) << property << " " << value.debug();
  }
  // All 12 pairs of the three texts and four mixed values, with the names in the order the index
  // "sw" declares them. Pairs that no node holds must give an empty list, not a missing result.
  for (const Value& a : texts) {
    for (const Value& b : mixed) {
      const std::vector<std::string> names{"s", "w"};
      const std::vector<Value> values{a, b};
      const auto tuple =
          snapshot->properties().indexed_node_ids_by_property_tuple("P", names, values);
      ASSERT_TRUE(tuple) << a.debug() << " " << b.debug();
      EXPECT_EQ(*tuple, oracle({{"s", a}, {"w", b}})) << a.debug() << " " << b.debug();
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
