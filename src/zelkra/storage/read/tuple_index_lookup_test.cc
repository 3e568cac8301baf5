// indexed_node_ids_by_property_tuple against a scan oracle: node tables with composite side-cars
// under a memtable of newer versions, and the cases in which the lookup declines.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/record/composite_key.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/property_sidecar_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;

// The Json type lets one column hold the mixed kinds of kFirst or kSecond.
catalog::PropertyDef json_column(std::string name) {
  catalog::PropertyDef def;
  def.name = std::move(name);
  def.data_type = catalog::DataType{catalog::DataType::Kind::Json, 0};
  return def;
}

// 5 and 5.0 are both listed because they count as equal in the index: a lookup of either has to
// find the nodes of both.
const std::vector<Value> kFirst{Value::i64(5), Value::f64(5.0), Value::str("x"),
                                Value::boolean(false)};
const std::vector<Value> kSecond{Value::str("y"), Value::date(1), Value::bytes({1})};
// The order is part of the index: postings, side-cars and looked-up tuples all put `a` before `b`.
const std::vector<std::string> kPair{"a", "b"};

// Tables are written for label P and hold its rows only; memtable versions may carry Q instead.
SharedBytes random_payload(std::mt19937_64& rng, bool table_row) {
  // About one payload in six is a tombstone. All choices come from the one seeded generator, so
  // the data repeat for a seed, and an added or removed draw changes everything generated after
  // it.
  if (rng() % 6 == 0) return nullptr;
  core::NodeWriteRecord record;
  record.labels =
      !table_row && rng() % 4 == 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{0};
  // A property is left out about one time in six, so some nodes have only half of the tuple and
  // must never be found.
  if (rng() % 6 != 0) record.properties["a"] = kFirst[rng() % kFirst.size()];
  if (rng() % 6 != 0) record.properties["b"] = kSecond[rng() % kSecond.size()];
  return SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
}

// The composite postings of a table's live rows.
LegacyEqualityMap composite_postings(const std::vector<sst::nodes::NodeSstRow>& rows) {
  LegacyEqualityMap postings;
  for (const auto& row : rows) {
    // A tombstone has no version to read and adds no posting.
    if (!row.version) continue;
    const core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*row.version);
    const auto a = record.properties.find("a");
    const auto b = record.properties.find("b");
    // A row enters the composite index only with both properties present.
    if (a == record.properties.end() || b == record.properties.end()) continue;
    const Value* values[] = {&a->second, &b->second};
    // The values stand in the order of kPair, and a tuple without a key is skipped. Rows come in
    // ascending id order, so each posting list ascends too.
    if (auto key = composite_key(values)) postings[*key].push_back(row.node_id);
  }
  return postings;
}

// Two node tables that overlap, with a memtable of newer versions over them. A snapshot is built
// from the members as they stand when it is asked for, so a test can copy the namespace, edit its
// descriptors or indexes and get a differing snapshot. Copies share one object store.
struct TupleNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  MemtableView memtable;
  std::vector<catalog::SstDescriptor> ssts;
  std::vector<catalog::IndexDef> indexes{{"ab", "P", kPair}};

  explicit TupleNamespace(uint64_t seed, uint64_t nodes = 120) {
    std::mt19937_64 rng(seed);
    const catalog::LabelDef written{"P", {json_column("a"), json_column("b")}};
    for (int t = 0; t < 2; ++t) {
      std::vector<sst::nodes::NodeSstRow> rows;
      for (uint64_t n = 0; n < nodes; ++n) {
        // Each table takes about half of the nodes, so many are in both. The LSN is 1 or 2 in the
        // first table and 2 or 3 in the second.
        if (rng() % 2 == 0)
          rows.push_back({random_payload(rng, true), test_node_id(n), 1 + t + rng() % 2});
      }
      const std::string name = "t" + std::to_string(t);
      catalog::SstDescriptor d =
          testing::put_node_table(store, testing::NodeTableContent{name, written, rows, 0, 16});
      // The postings come from the very rows just written, so table and side-car agree until a
      // test edits the descriptor.
      d.composite_equality_indices = {testing::put_composite_sidecar(
          store, kPair, "sst/level0/" + name + ".ab", composite_postings(rows))};
      ssts.push_back(std::move(d));
    }
    MemtableMap map;
    for (uint64_t n = 0; n < nodes; ++n) {
      if (rng() % 3 == 0) {
        // LSN 10 lies above the tables' highest, 3, so this version replaces them. It may be
        // deleted, carry Q or hold other values, and then the side-car's hit for the node is stale
        // and must be dropped.
        map.insert(MemKey::node(test_node_id(n)), MemtableEntry{random_payload(rng, false), 10});
      }
    }
    memtable = std::make_shared<const MemtableMap>(std::move(map));
  }

  std::unique_ptr<Snapshot> snapshot() const {
    const catalog::LabelDef declared{"P", {json_column("a"), json_column("b")}};
    auto manifest = testing::manifest_of(ssts, {declared}, {"P", "Q"});
    // The loaded manifest is shared as const, so the index definitions go into a copy.
    auto edited = std::make_shared<LoadedManifest>(*manifest);
    edited->manifest.schema.indexes = indexes;
    return std::make_unique<Snapshot>(std::shared_ptr<const LoadedManifest>(edited), memtable,
                                      store, SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
  }
};

// Finds the tuple without any index: scans the label, or all nodes for the empty one, and keeps
// records whose two properties equal the values by index equality. Ids stay in scan order, and the
// test compares them unsorted, so the lookup must answer in the same order.
std::vector<NodeId> tuple_oracle(const Snapshot& snapshot, const std::string& label,
                                 const std::vector<Value>& values) {
  std::vector<NodeId> out;
  const auto records =
      label.empty() ? snapshot.labels().scan(std::nullopt) : snapshot.labels().scan(label);
  for (const NodeRecord& r : records) {
    bool all = true;
    for (size_t i = 0; i < kPair.size(); ++i) {
      const auto it = r.properties.find(kPair[i]);
      // The test against end() comes before the iterator is read, so a missing property makes the
      // record fail and is not dereferenced.
      all = all && it != r.properties.end() && it->second.index_equals(values[i]);
    }
    if (all) out.push_back(r.id);
  }
  return out;
}

// Runs 4 × 3 value pairs under 3 labels for each of 3 seeds, 108 lookups in all.
TEST(TupleIndexLookup, EqualsTheScanOracle) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    const TupleNamespace ns(seed);
    const auto snapshot = ns.snapshot();
    for (const std::string label : {"P", "Q", ""}) {
      for (const Value& a : kFirst) {
        for (const Value& b : kSecond) {
          const std::vector<Value> values{a, b};
          const auto got =
              snapshot->properties().indexed_node_ids_by_property_tuple(label, kPair, values);
          // The only index is defined on P, yet Q and the empty label must be answered as well,
          // and a pair that no node holds must give an empty answer rather than none.
          ASSERT_TRUE(got) << label << " " << a.debug() << " " << b.debug();
          EXPECT_EQ(*got, tuple_oracle(*snapshot, label, values))
              << "seed " << seed << " label '" << label << "' " << a.debug() << " " << b.debug();
        }
      }
    }
  }
}

TEST(TupleIndexLookup, DeclinesWhenNoIndexCanAnswer) {
  const TupleNamespace ns(5);
  const auto snapshot = ns.snapshot();
  const std::vector<Value> good{Value::str("x"), Value::str("y")};
  const auto decline = [&](const Snapshot& s, std::vector<std::string> names,
                           std::vector<Value> values) {
    // Declining means no answer at all; an empty answer does not count.
    return !s.properties().indexed_node_ids_by_property_tuple("P", names, values);
  };
  EXPECT_TRUE(decline(*snapshot, {"a"}, {Value::str("x")}));
  // Two names with one value: the counts must agree.
  EXPECT_TRUE(decline(*snapshot, kPair, {Value::str("x")}));
  EXPECT_TRUE(decline(*snapshot, {"b", "a"}, good));  // no index over (b, a)
  // NaN has no index key, nor does the list below, so no posting could be looked up for the tuple.
  EXPECT_TRUE(decline(*snapshot, kPair, {Value::f64(NAN), Value::str("y")}));
  EXPECT_TRUE(decline(*snapshot, kPair, {Value::list({}), Value::str("y")}));
  // Null equals nothing, so the result is known to be empty and the lookup can answer instead of
  // declining.
  const std::vector<Value> with_null{Value::null(), Value::str("y")};
  const auto null_answer =
      snapshot->properties().indexed_node_ids_by_property_tuple("P", kPair, with_null);
  ASSERT_TRUE(null_answer);
  EXPECT_TRUE(null_answer->empty());

  // A table without a usable side-car, one whose header disagrees with the manifest, and a
  // deleted one: each declines, and the scan still answers.
  const auto with = [&](auto edit) {
    // The edit reaches only the copy's descriptors and index definitions; the stored objects are
    // the ones `ns` uses.
    TupleNamespace edited = ns;
    edit(edited);
    return edited.snapshot();
  };
  // Only the second table is changed: one table that cannot answer is enough to decline the whole
  // lookup, as its rows would otherwise be missing from the result.
  EXPECT_TRUE(decline(*with([](TupleNamespace& e) {
    e.ssts[1].composite_equality_indices[0].mixed_type_complete = false;
  }),
                      kPair, good));
  EXPECT_TRUE(decline(*with([](TupleNamespace& e) {
    e.ssts[1].composite_equality_indices[0].distinct_values += 1;
  }),
                      kPair, good));
  // An index defined on another label over the same list lets the lookup proceed.
  const auto other_label = with([](TupleNamespace& e) { e.indexes = {{"ab", "Q", kPair}}; });
  EXPECT_TRUE(other_label->properties().indexed_node_ids_by_property_tuple("P", kPair, good));
  // Deletes from the store that all copies share, so this has to follow the checks that still need
  // the first table's side-car.
  ns.store.store->remove(ObjectPath::from_text(ns.store.paths.join().text() + "/" +
                                               ns.ssts[0].composite_equality_indices[0].path));
  EXPECT_TRUE(decline(*ns.snapshot(), kPair, good));
  // The scan reads no side-car, so it still works after the removal. Both snapshots have the same
  // rows and differ only in the index definition, hence the equal counts.
  EXPECT_EQ(tuple_oracle(*ns.snapshot(), "P", good).size(),
            tuple_oracle(*other_label, "P", good).size());
}

// Without node tables the memtable alone answers; a staged snapshot answers texts through the
// transactional state and declines numbers.
TEST(TupleIndexLookup, MemtableAloneAndTheTransactionalState) {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  const auto entry = [](Value a, Value b, uint64_t lsn) {
    core::NodeWriteRecord record;
    record.labels = {0};
    record.properties = {{"a", std::move(a)}, {"b", std::move(b)}};
    return MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), lsn};
  };
  MemtableMap map;
  map.insert(MemKey::node(test_node_id(1)), entry(Value::i64(5), Value::str("y"), 1));
  map.insert(MemKey::node(test_node_id(2)), entry(Value::f64(5.0), Value::str("y"), 2));
  map.insert(MemKey::node(test_node_id(3)), entry(Value::str("x"), Value::str("y"), 3));
  auto manifest = std::make_shared<LoadedManifest>(*testing::manifest_of({}, {}, {"P"}));
  manifest->manifest.schema.indexes = {{"ab", "P", kPair}};
  // Each call copies the map into a new snapshot, so staging writes on one leaves the others as
  // they were.
  const auto make = [&] {
    return std::make_unique<Snapshot>(std::shared_ptr<const LoadedManifest>(manifest),
                                      std::make_shared<const MemtableMap>(map), store,
                                      SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
  };
  const std::vector<Value> five{Value::i64(5), Value::str("y")};
  // The integer 5 also finds node 2, which holds 5.0.
  EXPECT_EQ(make()->properties().indexed_node_ids_by_property_tuple("P", kPair, five),
            (std::vector<NodeId>{test_node_id(1), test_node_id(2)}));

  auto staged_snapshot = make();
  MemtableMap staged;
  // Moves node 1 from (5, "y") to ("x", "y") with LSN 9, above its committed LSN 1.
  staged.insert(MemKey::node(test_node_id(1)), entry(Value::str("x"), Value::str("y"), 9));
  SnapshotSetup::state(*staged_snapshot)
      .attach_staged(std::move(staged), catalog::LabelDict::from_names({"P"}), true);
  SnapshotSetup::state(*staged_snapshot).attach_unique_index(std::make_shared<UniqueIndex>());
  // Node 2 still matches here, but a number in the tuple makes the staged lookup decline rather
  // than give a partial answer.
  EXPECT_FALSE(staged_snapshot->properties().indexed_node_ids_by_property_tuple("P", kPair, five));
  const std::vector<Value> texts{Value::str("x"), Value::str("y")};
  // Node 1 is found through its staged version and node 3 through its committed one.
  EXPECT_EQ(staged_snapshot->properties().indexed_node_ids_by_property_tuple("P", kPair, texts),
            (std::vector<NodeId>{test_node_id(1), test_node_id(3)}));
}

}  // namespace
}  // namespace zelkra::storage
