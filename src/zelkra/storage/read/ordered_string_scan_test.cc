// The ordered text scan against sort + limit of the label scan: random namespaces of node
// tables whose side-cars come in every form (paged equality in both key encodings, legacy,
// legacy with a paged companion, unique legacy and paged, missing), under a memtable of newer
// versions, tombstones and label changes; texts repeat, nodes lack the property or hold Null,
// and some namespaces hold numbers or Booleans there.
#include "zelkra/storage/read/properties/ordered_string_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/property_sidecar_fixture.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using catalog::EqualityKeyEncoding;
using catalog::SidecarFormat;
using core::NodeId;
using core::Value;

// Names the index form that put_sidecar writes for one table. Scalar and String are paged equality
// side-cars that differ in key encoding, and None leaves the table's descriptor without an index.
enum class OrderedSidecar { Scalar, String, Legacy, LegacyPaged, UniqueLegacy, UniquePaged, None };

// The order matters: records name labels by position here, so a stored label 0 reads as "P" and 1
// as "Q".
const std::vector<std::string> kOrderedLabels{"P", "Q"};

catalog::LabelDef ordered_label_def(const std::string& name, catalog::DataType::Kind kind,
                                    bool indexed, bool unique) {
  catalog::PropertyDef v;
  v.name = "v";
  v.data_type.kind = kind;
  v.indexed = indexed;
  v.unique = unique;
  return catalog::LabelDef{name, {v}};
}

// Texts that order by bytes ("B" before "a", a prefix before its extensions), with repeats.
Value random_ordered_value(std::mt19937_64& rng, bool other_kinds) {
  // Byte order differs from alphabetical order here: the two-byte text sorts after "zz", because
  // string comparison treats chars as unsigned.
  static const char* const texts[] = {"", "B", "a", "ab", "abc", "b", "bb", "\xc3\xa9", "zz"};
  // Eleven outcomes for nine texts: 0 to 8 pick a text, 9 picks another kind when allowed, and 10
  // picks Null. Without other kinds, 9 falls through to Null too.
  const uint64_t pick = rng() % (std::size(texts) + 2);
  if (pick < std::size(texts)) return Value::str(texts[pick]);
  if (pick == std::size(texts) && other_kinds)
    return rng() % 2 ? Value::i64(5) : Value::boolean(true);
  return Value::null();
}

// One version of a node, used alike for table rows and memtable entries, so payloads, side-cars
// and expectations come from the same data.
struct OrderedVersion {
  uint64_t lsn = 0;
  std::optional<core::NodeWriteRecord> record;  // none: a tombstone
};

// Table versions are live and carry just "P". A memtable version is a tombstone one time in six;
// otherwise a draw of 1 moves the node to "Q" alone, 2 gives it both labels, and the other four
// keep "P".
OrderedVersion random_ordered_version(std::mt19937_64& rng, uint64_t lsn, bool in_table,
                                      bool other_kinds) {
  OrderedVersion v{lsn, std::nullopt};
  if (!in_table && rng() % 6 == 0) return v;
  core::NodeWriteRecord record;
  const uint64_t labels = in_table ? 0 : rng() % 6;
  record.labels = labels == 1   ? std::vector<uint32_t>{1}
                  : labels == 2 ? std::vector<uint32_t>{0, 1}
                                : std::vector<uint32_t>{0};
  // One record in eight lacks the property altogether, a different case from holding a stored
  // Null, which random_ordered_value can also give.
  if (rng() % 8 != 0) record.properties["v"] = random_ordered_value(rng, other_kinds);
  v.record = std::move(record);
  return v;
}

// A null payload is how a tombstone is stored, in the rows as in the memtable entries.
SharedBytes ordered_payload(const OrderedVersion& v) {
  return v.record ? SharedBytes::copy_of(core::NodeWriteRecord::to_json(*v.record)) : nullptr;
}

// Points into `v`, so the result lasts only while that record is kept unchanged. Null means a
// tombstone or a missing property; a stored Null comes back as a pointer to a Null value.
const Value* ordered_value(const OrderedVersion& v) {
  if (!v.record) return nullptr;
  const auto it = v.record->properties.find("v");
  return it == v.record->properties.end() ? nullptr : &it->second;
}

struct OrderedNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  MemtableView memtable_view;
  std::vector<catalog::SstDescriptor> ssts;
  // Read when snapshot() builds the manifest, so a test can swap the declaration after the tables
  // are written and change nothing else.
  catalog::LabelDef declared = ordered_label_def("P", catalog::DataType::Kind::Utf8, true, false);

  // Makes one table per entry of `modes`. The generator is seeded once and drawn from in a fixed
  // order, so a seed named in a failure message rebuilds the same namespace; adding or moving a
  // draw changes the data of every seed.
  OrderedNamespace(uint64_t seed, const std::vector<OrderedSidecar>& modes, bool other_kinds,
                   bool memtable = true, uint64_t nodes = 90) {
    std::mt19937_64 rng(seed);
    for (size_t t = 0; t < modes.size(); ++t) {
      std::map<uint64_t, OrderedVersion> table;
      std::set<std::string> texts;  // a unique side-car's table holds each text once
      for (uint64_t n = 0; n < nodes; ++n) {
        // Each table takes about half of the nodes, so one node often sits in several tables.
        // Table t writes at LSN 1 + t, which makes the later table's version the newer one.
        if (rng() % 2 != 0) continue;
        // A text-only side-car complete for mixed types describes a table of texts alone.
        OrderedVersion v = random_ordered_version(
            rng, 1 + t, true, other_kinds && modes[t] != OrderedSidecar::String);
        const bool unique =
            modes[t] == OrderedSidecar::UniqueLegacy || modes[t] == OrderedSidecar::UniquePaged;
        const Value* value = ordered_value(v);
        // The insert comes last in the chain, so keys are gathered for unique tables alone. If
        // nodes 3 and 7 both draw "a", node 3 keeps it and node 7 is stored without the property.
        if (unique && value != nullptr && value->index_key() &&
            !texts.insert(*value->index_key()).second) {
          // Has to happen before the version goes into `table`, since both the rows and the
          // side-car are built from there and must agree. `value` dangles from here on.
          v.record->properties.erase("v");
        }
        table[n] = std::move(v);
      }
      std::vector<sst::nodes::NodeSstRow> rows;
      // The map yields nodes by ascending number, so the rows are handed over in that order.
      for (const auto& [n, v] : table) rows.push_back({ordered_payload(v), test_node_id(n), v.lsn});
      const std::string name = "t" + std::to_string(t);
      catalog::SstDescriptor d = testing::put_node_table(
          store, testing::NodeTableContent{name, catalog::LabelDef{"P", {}}, rows, 0, 16});
      // Adds the index to the descriptor that put_node_table returned, so it must run before the
      // descriptor is moved into `ssts`.
      put_sidecar(d, modes[t], table, "sst/level0/" + name + ".idx");
      ssts.push_back(std::move(d));
    }
    MemtableMap map;
    for (uint64_t n = 0; memtable && n < nodes; ++n) {
      // About a quarter of the nodes get a memtable version, including nodes that no table holds.
      if (rng() % 4 != 0) continue;
      // LSN 10 beats the tables' 1 + t for up to nine tables; a longer mix would need a higher
      // number here for the memtable to stay newest.
      const OrderedVersion v = random_ordered_version(rng, 10, false, other_kinds);
      map.insert(MemKey::node(test_node_id(n)), MemtableEntry{ordered_payload(v), v.lsn});
    }
    // Set even when `memtable` is false: the view is then an empty map, not a null pointer.
    memtable_view = std::make_shared<const MemtableMap>(std::move(map));
  }

  // Indexes exactly the versions in `table`, which must be those the rows were written from. It
  // writes the object to the store and records it in `d`.
  void put_sidecar(catalog::SstDescriptor& d, OrderedSidecar mode,
                   const std::map<uint64_t, OrderedVersion>& table,
                   const std::string& relative) const {
    using M = OrderedSidecar;
    if (mode == M::None) return;
    if (mode == M::UniqueLegacy || mode == M::UniquePaged) {
      // Holds one node per key, and emplace keeps the first. A repeated value would lose its later
      // nodes from the index while their rows still hold it, so callers must pass distinct values
      // for the unique forms.
      LegacyUniqueMap ids;
      for (const auto& [n, v] : table) {
        const Value* value = ordered_value(v);
        if (value != nullptr && value->index_key())
          ids.emplace(*value->index_key(), test_node_id(n));
      }
      d.unique_property_indices = {testing::put_unique_sidecar(
          store, "v", relative,
          mode == M::UniquePaged ? SidecarFormat::PagedV1 : SidecarFormat::BincodeV0, false, ids)};
      // A unique table gets no equality index, so exactly one of the two descriptor lists is
      // filled.
      return;
    }
    const EqualityKeyEncoding encoding =
        mode == M::String ? EqualityKeyEncoding::StringV0 : EqualityKeyEncoding::ScalarV1;
    LegacyEqualityMap postings;
    // Walking the nodes in ascending order fills each posting in ascending node order.
    for (const auto& [n, v] : table) {
      const Value* value = ordered_value(v);
      if (value == nullptr) continue;
      std::optional<std::string> key = value->index_key();
      // This encoding keys a text by its bare bytes and has no key for other kinds, so a number in
      // such a table would go unindexed. The other encoding uses index_key, which covers numbers
      // and Booleans as well.
      if (encoding == EqualityKeyEncoding::StringV0) {
        const std::string* text = value->get_if<std::string>();
        key = text ? std::optional<std::string>(*text) : std::nullopt;
      }
      if (key) postings[*key].push_back(test_node_id(n));
    }
    // Legacy and LegacyPaged share the same main format; what sets them apart is the companion
    // flag passed below.
    const SidecarFormat format = mode == M::Legacy || mode == M::LegacyPaged
                                     ? SidecarFormat::BincodeV0
                                     : SidecarFormat::PagedV1;
    d.equality_property_indices = {testing::put_equality_sidecar(
        store, {"v", relative, format, mode == M::LegacyPaged, encoding, true, true}, postings)};
  }

  // Builds a new snapshot on each call from the current members, so changes to `ssts`, `declared`
  // or `memtable_view` show up in the next one. The caller keeps `index` and can read its counters
  // after a scan.
  std::unique_ptr<Snapshot> snapshot(const std::shared_ptr<MemtableIndex>& index = nullptr) const {
    auto s = std::make_unique<Snapshot>(
        testing::manifest_of(ssts, {declared, catalog::LabelDef{"Q", {}}}, kOrderedLabels),
        memtable_view, store, SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    if (index) SnapshotSetup::state(*s).attach_memtable_index(MemtableIndex::capture(index));
    return s;
  }
};

// Sort + limit of the scan: the label's nodes holding a text, by (text bytes, id).
struct OrderedOracle {
  std::vector<std::pair<std::string, NodeId>> texts;
  // True once a "P" node's visible version holds something that is neither text nor Null; the
  // ordered scan must then give no answer at any limit.
  bool other_kinds = false;

  // Reads through the label scan, so overridden versions, tombstones and nodes that left "P" are
  // already settled here.
  explicit OrderedOracle(const Snapshot& snapshot) {
    for (const NodeRecord& r : snapshot.labels().scan(std::string("P"))) {
      const auto it = r.properties.find("v");
      // Nodes without the property or with Null are not counted as texts, and they do not count as
      // another kind either.
      if (it == r.properties.end() || it->second.kind() == Value::Kind::Null) continue;
      if (const std::string* text = it->second.get_if<std::string>()) {
        texts.emplace_back(*text, r.id);
      } else {
        other_kinds = true;
      }
    }
    // Compares bytes, then ids: ("a", 5), ("a", 2), ("B", 9) come out as nodes 9, 2, 5.
    std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) {
      const int c = std::string_view(a.first).compare(b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
  }
  // Returns fewer than `n` when the texts run out, so a caller has to check the length separately.
  std::vector<NodeId> first(uint64_t n) const {
    std::vector<NodeId> out;
    for (size_t i = 0; i < texts.size() && i < n; ++i) out.push_back(texts[i].second);
    return out;
  }
};

// Writes node numbers so that failures are readable. Each number is followed by a space, the last
// included, which is why expected strings end in one.
std::string ordered_ids_text(const std::vector<NodeId>& ids) {
  std::string out;
  for (const NodeId& id : ids) out += std::to_string(test_node_number(id)) + " ";
  return out;
}

// Each side-car form appears in at least one mix. Position matters, as later tables hold newer
// versions, and the empty mix leaves the memtable as the only source.
std::vector<std::vector<OrderedSidecar>> ordered_mixes() {
  using M = OrderedSidecar;
  return {{M::Scalar, M::Scalar, M::Scalar},
          {M::String, M::Legacy, M::Scalar, M::LegacyPaged},
          {M::UniqueLegacy, M::UniquePaged, M::Scalar},
          {M::Scalar},
          {M::Scalar, M::None},
          {}};
}

// Runs 6 mixes, 8 rounds and 8 limits, 384 scans in all. Each must either match the oracle exactly
// or decline for a reason the oracle can confirm.
TEST(OrderedStringScan, EqualsSortAndLimitOfTheScanOrDeclines) {
  uint64_t seed = 1;
  uint64_t answered = 0;
  for (const auto& mix : ordered_mixes()) {
    const bool sidecar_missing = std::count(mix.begin(), mix.end(), OrderedSidecar::None) != 0;
    for (int round = 0; round < 8; ++round) {
      // Rounds 3 and 7 bring other kinds, rounds 2 and 5 have an empty memtable, and odd rounds
      // attach a memtable index.
      const bool other_kinds = round % 4 == 3;
      const OrderedNamespace ns(seed++, mix, other_kinds, round % 3 != 2);
      const auto index = round % 2 ? std::make_shared<MemtableIndex>(1) : nullptr;
      const auto snapshot = ns.snapshot(index);
      const OrderedOracle oracle(*snapshot);
      for (const uint64_t limit : {1ull, 2ull, 3ull, 5ull, 8ull, 13ull, 40ull, 200ull}) {
        // The seed was already advanced when the namespace was made, hence the minus one.
        const std::string context =
            "seed " + std::to_string(seed - 1) + " limit " + std::to_string(limit);
        const auto ids =
            snapshot->properties().ordered_node_ids_by_string_property("P", "v", limit);
        if (ids) {
          ++answered;
          EXPECT_FALSE(oracle.other_kinds) << context;
          // A list shorter than the limit is wrong even if its order is right: with too few texts
          // the scan has to decline.
          EXPECT_EQ(ids->size(), limit) << context;
          EXPECT_EQ(ordered_ids_text(*ids), ordered_ids_text(oracle.first(limit))) << context;
          continue;
        }
        // Declining needs a reason: a table without a side-car, too few texts, another kind.
        EXPECT_TRUE(sidecar_missing || oracle.texts.size() < limit || oracle.other_kinds)
            << context;
      }
    }
  }
  // Guards against a run in which nearly every scan had a reason to decline and the comparison
  // above hardly took place.
  EXPECT_GT(answered, 50u);
}

// The stored data and side-car stay the same in every case, so the declaration alone decides
// whether the scan answers.
TEST(OrderedStringScan, DeclinesWithoutAnIndexedTextDeclaration) {
  const OrderedNamespace base(3, {OrderedSidecar::Scalar}, false);
  using K = catalog::DataType::Kind;
  struct Case {
    const char* name;
    catalog::LabelDef declared;
  };
  const Case cases[] = {
      {"undeclared property", catalog::LabelDef{"P", {}}},
      {"Int64", ordered_label_def("P", K::Int64, true, false)},
      {"neither indexed nor unique", ordered_label_def("P", K::Utf8, false, false)},
      {"another label", ordered_label_def("Q", K::Utf8, true, false)},
  };
  for (const Case& c : cases) {
    OrderedNamespace ns = base;
    ns.declared = c.declared;
    EXPECT_FALSE(ordered_node_ids_by_string_property(ns.snapshot()->state(), "P", "v", 2))
        << c.name;
    // A limit of 0 is answered before anything is looked at.
    EXPECT_EQ(ordered_node_ids_by_string_property(ns.snapshot()->state(), "P", "v", 0),
              std::vector<NodeId>{})
        << c.name;
  }
  // The accepting counterpart: the large text type counts as text, and unique without indexed is
  // enough.
  OrderedNamespace large = base;
  large.declared = ordered_label_def("P", K::LargeUtf8, false, true);
  EXPECT_TRUE(ordered_node_ids_by_string_property(large.snapshot()->state(), "P", "v", 2));
}

// One table; node n holds the text texts[n] (none when empty), nothing in the memtable.
OrderedNamespace ordered_fixed(const std::vector<Value>& values, OrderedSidecar mode) {
  // With no modes and no memtable the constructor leaves the namespace empty, and the one table is
  // then added by hand.
  OrderedNamespace ns(0, {}, false, false);
  std::map<uint64_t, OrderedVersion> table;
  std::vector<sst::nodes::NodeSstRow> rows;
  for (uint64_t n = 0; n < values.size(); ++n) {
    core::NodeWriteRecord record;
    record.labels = {0};
    // A Null in `values` stands for a missing property; no Null is stored.
    if (values[n].kind() != Value::Kind::Null) record.properties["v"] = values[n];
    // LSN 1 lets a test override a row with any higher LSN in the memtable.
    table[n] = OrderedVersion{1, record};
    rows.push_back({ordered_payload(table[n]), test_node_id(n), 1});
  }
  catalog::SstDescriptor d = testing::put_node_table(
      ns.store, testing::NodeTableContent{"f", catalog::LabelDef{"P", {}}, rows, 0, 16});
  ns.put_sidecar(d, mode, table, "sst/level0/f.idx");
  ns.ssts.push_back(std::move(d));
  return ns;
}

// Equal texts are ordered by id, so the first three nodes of the long posting are already the
// final answer.
TEST(OrderedStringScan, ACutPostingStillConfirmsItsCutoffWithoutGrowing) {
  // Fifty nodes share "a"; the paged read of limit 3 cuts that posting.
  std::vector<Value> values(50, Value::str("a"));
  // Node 50 gives the index a key after "a", so the cut posting is not the last one.
  values.push_back(Value::str("b"));
  const OrderedNamespace ns = ordered_fixed(values, OrderedSidecar::Scalar);
  const auto index = std::make_shared<MemtableIndex>(1);
  const auto snapshot = ns.snapshot(index);
  const auto ids = snapshot->properties().ordered_node_ids_by_string_property("P", "v", 3);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ordered_ids_text(*ids), "0 1 2 ");
  EXPECT_EQ(index->stats().get(MemtableIndexStats::kOrderedScans), 1u);
  EXPECT_EQ(index->stats().get(MemtableIndexStats::kOrderedEscalations), 0u);
  // Three checks for a limit of 3, although the posting lists fifty nodes.
  EXPECT_EQ(index->stats().get(MemtableIndexStats::kOrderedPairsVerified), 3u);
  EXPECT_GT(index->stats().get(MemtableIndexStats::kOrderedPagedBytes), 0u);
}

// Index entries that the memtable has overridden must not fill the limit. Reading just the first
// few entries of "a" would find stale ones, so the scan has to read further to reach node 19.
TEST(OrderedStringScan, StaleEntriesAreSkippedAndTheBudgetGrows) {
  // The table says nodes 0..19 hold "a"; the memtable moved all but node 19 to "z".
  const OrderedNamespace table =
      ordered_fixed(std::vector<Value>(20, Value::str("a")), OrderedSidecar::Scalar);
  // Works on a copy, because the table without a memtable is scanned again at the end.
  OrderedNamespace ns = table;
  MemtableMap map;
  for (uint64_t n = 0; n < 19; ++n) {
    core::NodeWriteRecord record;
    record.labels = {0};
    record.properties["v"] = Value::str("z");
    map.insert(MemKey::node(test_node_id(n)),
               MemtableEntry{ordered_payload(OrderedVersion{5, record}), 5});
  }
  ns.memtable_view = std::make_shared<const MemtableMap>(std::move(map));
  const auto index = std::make_shared<MemtableIndex>(1);
  const auto ids = ordered_node_ids_by_string_property(ns.snapshot(index)->state(), "P", "v", 2);
  ASSERT_TRUE(ids);
  // Node 19 still holds "a" and comes first; the rest hold "z", where the lowest id, node 0, wins.
  EXPECT_EQ(ordered_ids_text(*ids), "19 0 ");
  EXPECT_GT(index->stats().get(MemtableIndexStats::kOrderedEscalations), 0u);
  // Twenty texts in all and a limit of 40: no answer rather than a short list.
  EXPECT_FALSE(ordered_node_ids_by_string_property(table.snapshot()->state(), "P", "v", 40));
}

TEST(OrderedStringScan, AnotherKindMetOrAnUnusableIndexDeclines) {
  // A Boolean in a table ("b:1" sorts between "b" and "c").
  const std::vector<Value> mixed_values{Value::str("b"), Value::boolean(true), Value::str("c"),
                                        Value::str("d"), Value::str("e")};
  const OrderedNamespace mixed = ordered_fixed(mixed_values, OrderedSidecar::Legacy);
  // Three texts would be "b", "c" and "d", so the scan has to pass the Boolean to fill the limit.
  EXPECT_FALSE(ordered_node_ids_by_string_property(mixed.snapshot()->state(), "P", "v", 3));
  // A number sorts after every text here ("n:..." after "d"), yet it declines: ORDER BY cannot
  // place it among texts. In a table as in the memtable.
  OrderedNamespace later = ordered_fixed(
      {Value::str("b"), Value::str("a"), Value::str("c"), Value::str("d")}, OrderedSidecar::Scalar);
  core::NodeWriteRecord number;
  number.labels = {0};
  number.properties["v"] = Value::f64(2.5);
  MemtableMap map;
  // Node 9 is in no table, so the number is seen through the memtable alone. Even a limit of 1,
  // which "a" would fill, must decline.
  map.insert(MemKey::node(test_node_id(9)), MemtableEntry{ordered_payload({5, number}), 5});
  later.memtable_view = std::make_shared<const MemtableMap>(std::move(map));
  EXPECT_FALSE(ordered_node_ids_by_string_property(later.snapshot()->state(), "P", "v", 1));
  // With the number gone the same table answers, which shows that the number was the reason for
  // declining.
  later.memtable_view = std::make_shared<const MemtableMap>();
  EXPECT_TRUE(ordered_node_ids_by_string_property(later.snapshot()->state(), "P", "v", 1));
  using M = OrderedSidecar;
  // String and None are left out: the first cannot key a number, and the second has no side-car to
  // read.
  for (const M mode : {M::Scalar, M::Legacy, M::LegacyPaged, M::UniqueLegacy, M::UniquePaged}) {
    const OrderedNamespace table =
        ordered_fixed({Value::str("b"), Value::str("a"), Value::f64(2.5), Value::str("c")}, mode);
    EXPECT_FALSE(ordered_node_ids_by_string_property(table.snapshot()->state(), "P", "v", 1))
        << static_cast<int>(mode);
  }

  const std::vector<Value> texts{Value::str("b"), Value::str("a"), Value::str("c")};
  // A paged companion whose count disagrees is passed over for the legacy object.
  OrderedNamespace companion = ordered_fixed(texts, OrderedSidecar::LegacyPaged);
  // The side-car really holds three distinct values.
  companion.ssts[0].equality_property_indices[0].distinct_values = 7;
  const auto ids = ordered_node_ids_by_string_property(companion.snapshot()->state(), "P", "v", 2);
  ASSERT_TRUE(ids);
  // Node 1 holds "a" and node 0 holds "b".
  EXPECT_EQ(ordered_ids_text(*ids), "1 0 ");
  // A paged main object whose count disagrees has no fallback.
  OrderedNamespace paged = ordered_fixed(texts, OrderedSidecar::Scalar);
  paged.ssts[0].equality_property_indices[0].distinct_values = 7;
  EXPECT_FALSE(ordered_node_ids_by_string_property(paged.snapshot()->state(), "P", "v", 2));
  // A side-car object gone from the store: no answer, no error.
  for (const OrderedSidecar mode : {OrderedSidecar::Scalar, OrderedSidecar::UniqueLegacy}) {
    const OrderedNamespace gone = ordered_fixed(texts, mode);
    const catalog::SstDescriptor& d = gone.ssts[0];
    // Whichever index list is filled names the object to remove.
    const std::string relative = d.unique_property_indices.empty()
                                     ? d.equality_property_indices[0].path
                                     : d.unique_property_indices[0].path;
    // Removed before the snapshot is made, so the scan meets a descriptor whose object no longer
    // exists.
    gone.store.store->remove(
        ObjectPath::from_text(gone.store.paths.join().text() + "/" + relative));
    EXPECT_FALSE(ordered_node_ids_by_string_property(gone.snapshot()->state(), "P", "v", 2));
  }
}

TEST(OrderedStringScan, CancellationAndDeadlineStopTheScan) {
  const OrderedNamespace ns =
      ordered_fixed({Value::str("b"), Value::str("a"), Value::str("c")}, OrderedSidecar::Scalar);
  QueryLimits cancelled;
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  QueryLimits late;
  // The clock does not run backwards, so this deadline has been reached by the time the scan
  // starts.
  late.deadline = std::chrono::steady_clock::now();
  for (const QueryLimits& limits : {cancelled, late}) {
    // The scan takes no limits as an argument; this scope is how they reach it, so it must be
    // alive during the call.
    const QueryLimitsScope scope(limits);
    // Only the first set carries a cancel flag, so its presence tells which error to expect. Both
    // share one exception type, and the message tells them apart.
    const core::StorageError expected =
        limits.cancel ? core::StorageError::cancelled() : core::StorageError::timeout();
    EXPECT_THROW_MESSAGE(ordered_node_ids_by_string_property(ns.snapshot()->state(), "P", "v", 2),
                         core::StorageError, expected.what());
  }
}

}  // namespace
}  // namespace zelkra::storage
