// The transactional property state (the writer's unique index as a snapshot with staged node
// writes sees it) and the memtable's property maps.
#include <gtest/gtest.h>

#include <cmath>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;

// Labels are numbers into the dictionary {"P", "Q"} the snapshots use: 0 is P and 1 is Q. The
// record is stored as its JSON bytes, the form in which the lookups read memtable versions.
MemtableEntry node_entry(std::vector<uint32_t> labels, core::PropertyMap properties, uint64_t lsn) {
  core::NodeWriteRecord record;
  record.labels = std::move(labels);
  record.properties = std::move(properties);
  return MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), lsn};
}

// Callers list the numbers in ascending order, since the results are compared position by
// position.
std::vector<NodeId> ids(std::initializer_list<uint64_t> numbers) {
  std::vector<NodeId> out;
  for (uint64_t n : numbers) out.push_back(test_node_id(n));
  return out;
}

// A missing answer fails the test but returns an empty list, so the optional is never read while
// empty. Sorting makes the comparison independent of the order in which the lookup answers.
std::vector<NodeId> sorted(std::optional<std::vector<NodeId>> found) {
  EXPECT_TRUE(found);
  if (!found) return {};
  std::sort(found->begin(), found->end());
  return *found;
}

// The Json type lets one column hold both the texts and the integer 5 of the fixture.
catalog::PropertyDef indexed(std::string name) {
  catalog::PropertyDef def;
  def.name = std::move(name);
  def.data_type = catalog::DataType{catalog::DataType::Kind::Json, 0};
  def.indexed = true;
  return def;
}

// Committed: 1 {P, v "a"}, 2 {P, v "b"}, 3 {Q, v "a"}, 4 {P, v 5}. Staged: 2 becomes "a", 5 {P,
// v "a"} and 6 {P, v "c"} are new, 4 is deleted.
struct StagedNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  MemtableView committed;
  MemtableMap staged;
  std::shared_ptr<UniqueIndex> unique = std::make_shared<UniqueIndex>();

  StagedNamespace() {
    MemtableMap map;
    // Committed versions carry LSNs 1 to 4 and staged ones 10 to 13, so a staged version is the
    // newer one wherever a node has both.
    map.insert(MemKey::node(test_node_id(1)), node_entry({0}, {{"v", Value::str("a")}}, 1));
    map.insert(MemKey::node(test_node_id(2)), node_entry({0}, {{"v", Value::str("b")}}, 2));
    map.insert(MemKey::node(test_node_id(3)), node_entry({1}, {{"v", Value::str("a")}}, 3));
    map.insert(MemKey::node(test_node_id(4)), node_entry({0}, {{"v", Value::i64(5)}}, 4));
    committed = std::make_shared<const MemtableMap>(std::move(map));
    staged.insert(MemKey::node(test_node_id(2)), node_entry({0}, {{"v", Value::str("a")}}, 10));
    staged.insert(MemKey::node(test_node_id(5)), node_entry({0}, {{"v", Value::str("a")}}, 11));
    staged.insert(MemKey::node(test_node_id(6)), node_entry({0}, {{"v", Value::str("c")}}, 12));
    // A null payload is a tombstone: it hides the committed node 4, whose value was 5.
    staged.insert(MemKey::node(test_node_id(4)), MemtableEntry{nullptr, 13});
  }

  // There are no node tables, so every answer comes from the memtable and the staged writes. Only
  // P declares `v`; Q is known by name alone.
  std::shared_ptr<const LoadedManifest> manifest() const {
    return testing::manifest_of({}, {catalog::LabelDef{"P", {indexed("v")}}}, {"P", "Q"});
  }
  // Every snapshot made here gets the same `unique`, so a state warmed by a lookup through one of
  // them can be inspected with has_state and rolled back from the test.
  std::unique_ptr<Snapshot> with_staged() const {
    auto s = std::make_unique<Snapshot>(manifest(), committed, store,
                                        SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    SnapshotSetup::state(*s).attach_staged(staged, catalog::LabelDict::from_names({"P", "Q"}),
                                           true);
    SnapshotSetup::state(*s).attach_unique_index(unique);
    return s;
  }
  // With `capture` the snapshot carries a memtable index in which a built property map can be
  // found again; without it there is none. Neither form has staged writes or a unique index.
  std::unique_ptr<Snapshot> committed_only(bool capture) const {
    auto s = std::make_unique<Snapshot>(manifest(), committed, store,
                                        SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    if (capture)
      SnapshotSetup::state(*s).attach_memtable_index(
          MemtableIndex::capture(std::make_shared<MemtableIndex>(1)));
    return s;
  }
  // Reports whether the unique index holds a complete state for (label, v); a state that is
  // present but incomplete counts as absent. `rebuilt`, when given, is set to true only if the
  // pending claims hold an entry for the same key that is marked as rebuilt.
  bool has_state(const std::string& label, bool* rebuilt = nullptr) {
    return unique->with_state([&](UniqueIndexState& state) {
      const ConstraintKey key{label, {"v"}};
      const auto it = state.constraints.find(key);
      if (rebuilt) {
        const auto pending = state.pending_claims.find(key);
        *rebuilt = pending != state.pending_claims.end() && pending->second.rebuilt;
      }
      return it != state.constraints.end() && it->second.complete;
    });
  }
};

TEST(TransactionalPropertyLookup, WarmsFromAScanThatSeesStagedWrites) {
  StagedNamespace ns;
  const auto snapshot = ns.with_staged();
  // Node 2 changed to "a" and node 5 was staged with it: the unique index answers both, with 1.
  EXPECT_EQ(sorted(snapshot->properties().transactional_property_lookup("P", "v", Value::str("a"))),
            ids({1, 2, 5}));
  bool rebuilt = false;
  EXPECT_TRUE(ns.has_state("P", &rebuilt));
  EXPECT_TRUE(rebuilt);  // warmed over staged writes: a rollback drops it
  // A text that no node holds gives an answer that is present and empty, which sorted() tells
  // apart from no answer.
  EXPECT_EQ(
      sorted(snapshot->properties().transactional_property_lookup("P", "v", Value::str("zzz"))),
      ids({}));
  // Only node 4 held 5, and its staged tombstone removes it.
  EXPECT_EQ(sorted(snapshot->properties().transactional_property_lookup("P", "v", Value::i64(5))),
            ids({}));
  // The empty label: every node, Q's included.
  EXPECT_EQ(sorted(snapshot->properties().transactional_property_lookup("", "v", Value::str("a"))),
            ids({1, 2, 3, 5}));
  // The empty label has a state of its own, under its own constraint key, beside the one for P.
  EXPECT_TRUE(ns.has_state(""));
  // A rollback of the staged writes discards the state; the next lookup warms again.
  ns.unique->rollback_pending();
  EXPECT_FALSE(ns.has_state("P"));
  // The rollback touched only the index. The snapshot still carries its staged writes, so the new
  // scan finds the staged node 6.
  EXPECT_EQ(sorted(snapshot->properties().transactional_property_lookup("P", "v", Value::str("c"))),
            ids({6}));
}

TEST(TransactionalPropertyLookup, NoAnswerWithoutTheIndexOrAKey) {
  StagedNamespace ns;
  // This snapshot has no unique index attached, so the lookup has nothing to answer from.
  EXPECT_FALSE(
      transactional_property_lookup(ns.committed_only(false)->state(), "P", "v", Value::str("a")));
  const auto snapshot = ns.with_staged();
  // None of these values can serve as a key, and the lookup must say so by giving no answer, not
  // an empty one, so that a caller does not take it for "no such node".
  for (const Value& v : {Value::null(), Value::list({}), Value::f64(NAN), Value::vec({1.0f})}) {
    EXPECT_FALSE(snapshot->properties().transactional_property_lookup("P", "v", v)) << v.debug();
  }
  EXPECT_FALSE(ns.has_state("P"));  // nothing was scanned or installed
}

// The indexed lookup over a staged snapshot: texts through the transactional state, confirmed;
// numbers decline (the unique index keys 5 and 5.0 apart).
TEST(TransactionalPropertyLookup, IndexedLookupUsesTheStateForTextsOnly) {
  StagedNamespace ns;
  const auto snapshot = ns.with_staged();
  const IndexedIds text =
      snapshot->properties().indexed_node_ids_by_property_value({}, "P", "v", Value::str("a"));
  ASSERT_EQ(text.kind, IndexedIds::Kind::Answer);
  // Compared without sorting: the ids must come in ascending order.
  EXPECT_EQ(text.ids, ids({1, 2, 5}));
  EXPECT_EQ(
      snapshot->properties().indexed_node_ids_by_property_value({}, "P", "v", Value::i64(5)).kind,
      IndexedIds::Kind::NoAnswer);
  // The leading 2 limits the answer: of nodes 1, 2 and 5 the two smallest ids remain.
  const IndexedIds limited = indexed_node_ids_by_property_value(
      snapshot->state(), {2, std::nullopt, std::nullopt}, "P", "v", Value::str("a"));
  EXPECT_EQ(limited.ids, ids({1, 2}));
}

TEST(MemtablePropertyMap, KeysTheNewestVersionOfEveryNodeOfTheLabel) {
  StagedNamespace ns;
  const auto staged = ns.with_staged();
  const auto claims = staged->properties().memtable_property_map("P", "v");
  // Reads the candidates as they lie in the set, so the set's own order has to be ascending. The
  // index key is dereferenced unchecked, so only values that have a key may be passed; a key
  // without candidates gives an empty list.
  const auto keyed = [&](const std::shared_ptr<const ValueClaims>& c, const Value& v) {
    std::vector<NodeId> out;
    if (const NodeIdSet* set = c->candidates(*v.index_key())) out.assign(set->begin(), set->end());
    return out;
  };
  EXPECT_EQ(keyed(claims, Value::str("a")), ids({1, 2, 5}));
  EXPECT_EQ(keyed(claims, Value::str("b")), ids({}));  // 2's committed version is replaced
  EXPECT_EQ(keyed(claims, Value::f64(5.0)), ids({}));  // 4 is deleted by the staged tombstone
  EXPECT_EQ(
      keyed(memtable_property_map(ns.committed_only(false)->state(), "P", "v"), Value::f64(5.0)),
      ids({4}));  // 5 and 5.0 share a key
  // The empty label takes in node 3, which carries Q only.
  EXPECT_EQ(keyed(staged->properties().memtable_property_map("", "v"), Value::str("a")),
            ids({1, 2, 3, 5}));

  // Captured: built once into the claimant map, found there by the next snapshot of it.
  const auto captured = ns.committed_only(true);
  const auto first = captured->properties().memtable_property_map("", "v");
  EXPECT_EQ(keyed(first, Value::str("a")), ids({1, 3}));
  // Compares the pointers: the second call must return the very same map, not an equal one built
  // anew.
  EXPECT_EQ(captured->properties().memtable_property_map("", "v"), first);
  // Without a captured index the lookup builds a map of its own, so the pointers differ although
  // the versions are the same.
  EXPECT_NE(memtable_property_map(ns.committed_only(false)->state(), "", "v"), first);
}

TEST(PropertyLookupHelpers, WinnerRuleAndGroupsOfScannedRecords) {
  // Takes the node number, the LSN and the value, in that order.
  const auto record = [](uint64_t n, uint64_t lsn, Value v) {
    return NodeRecord{test_node_id(n), {"P"}, {{"v", std::move(v)}}, lsn, 0};
  };
  const std::vector<NodeRecord> records{
      record(3, 5, Value::str("a")), record(2, 5, Value::str("a")), record(1, 4, Value::str("a")),
      record(4, 1, Value::i64(5)), record(5, 2, Value::str("b"))};
  StagedNamespace ns;
  // "a" appears twice on purpose, and "5" is a text while record 4 holds the integer 5.
  const std::vector<std::string> wanted{"a", "5", "b", "a"};
  const auto slots =
      resolve_string_values_from_scan(ns.committed_only(true)->state(), "P", "v", wanted, records);
  ASSERT_EQ(slots.size(), 4u);
  // Records 3 and 2 tie at LSN 5 and beat record 1 at LSN 4; of the tied pair the smaller id, 2,
  // is chosen.
  EXPECT_EQ(slots[0]->id, test_node_id(2));  // greatest LSN, then the smaller id
  EXPECT_FALSE(slots[1]);                    // the integer 5 is not the text "5"
  EXPECT_EQ(slots[2]->id, test_node_id(5));
  EXPECT_EQ(slots[3]->id, test_node_id(2));
  const auto groups = group_records_by_string_values("v", wanted, records);
  ASSERT_EQ(groups.size(), 4u);
  // Grouping keeps all holders of a text and applies no winner rule. They are ordered by id, so 1
  // comes first although the scan gave 3, 2, 1.
  ASSERT_EQ(groups[0].size(), 3u);
  EXPECT_EQ(groups[0][0].id, test_node_id(1));
  EXPECT_EQ(groups[0][2].id, test_node_id(3));
  EXPECT_TRUE(groups[1].empty());
  EXPECT_EQ(groups[2].size(), 1u);
  ASSERT_EQ(groups[3].size(), 3u);  // a repeated text is answered at every position
  EXPECT_EQ(groups[3][0].id, test_node_id(1));
}

TEST(PropertyLookupHelpers, LookupValueMatches) {
  struct Case {
    Value stored;
    Value wanted;
    bool match;
  };
  // Integers and floats match by their value as a double: 2^53 + 1 has no double of its own and
  // rounds to 9007199254740992.0, so it matches just as 2^53 does. Null and NaN match nothing, not
  // even themselves, and no other pair of different types matches, so date 1 is not datetime 1.
  const Case cases[] = {
      {Value::i64(5), Value::f64(5.0), true},
      {Value::f64(5.0), Value::i64(5), true},
      {Value::f64(-0.0), Value::f64(0.0), true},
      {Value::f64(NAN), Value::f64(NAN), false},
      {Value::str("5"), Value::i64(5), false},
      {Value::null(), Value::null(), false},
      {Value::date(1), Value::date(1), true},
      {Value::date(1), Value::datetime(1), false},
      {Value::bytes({1}), Value::bytes({1}), true},
      {Value::boolean(true), Value::i64(1), false},
      {Value::i64((int64_t{1} << 53) + 1), Value::f64(9007199254740992.0), true},
      {Value::i64(int64_t{1} << 53), Value::f64(9007199254740992.0), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup_value_matches(c.stored, c.wanted), c.match)
        << c.stored.debug() << " vs " << c.wanted.debug();
  }
}

}  // namespace
}  // namespace zelkra::storage
