// indexed_node_ids_by_property_value against a scan oracle: random namespaces of three node
// tables with equality side-cars (every flag combination and storage form) under a memtable of
// newer versions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/properties/property_lookups.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/property_sidecar_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using catalog::DataType;
using catalog::EqualityKeyEncoding;
using catalog::SidecarFormat;
using core::NodeId;
using core::Value;
using LookupKind = IndexedIds::Kind;

// Json lets one property hold every kind of value in stored_pool. The indexed flag sets the labels
// apart: a lookup declines for a label that does not declare v indexed.
catalog::PropertyDef json_property(std::string name, bool indexed) {
  catalog::PropertyDef def;
  def.name = std::move(name);
  def.data_type = DataType{DataType::Kind::Json, 0};
  def.indexed = indexed;
  return def;
}

// A label's place here is its id in the records: 0 is P, 1 is Q.
const std::vector<std::string> kLookupLabels{"P", "Q"};
constexpr int64_t kBeyond53 = (int64_t{1} << 53) + 1;

// The values nodes hold: 5 and 5.0 meet, "5" must not meet them; 2^53 + 1 meets the float 2^53
// (it rounds to it) but not the integer 2^53, with which it shares its index key.
std::vector<Value> stored_pool() {
  // The date and the bytes are kinds that no side-car admits, so a lookup of either must decline
  // although nodes hold them.
  return {Value::i64(5),     Value::f64(5.0),       Value::i64(3),
          Value::f64(2.5),   Value::str("5"),       Value::str("a"),
          Value::str("b"),   Value::boolean(true),  Value::date(7),
          Value::bytes({5}), Value::i64(kBeyond53), Value::f64(9007199254740992.0)};
}

std::vector<Value> query_pool() {
  // Outside Q, null must be answered with no ids even where the side-cars admit nothing, while NaN
  // and the list must be declined in every setup.
  std::vector<Value> values = stored_pool();
  values.push_back(Value::i64(4));  // held by nobody
  values.push_back(Value::null());
  values.push_back(Value::f64(NAN));
  values.push_back(Value::list({Value::i64(5)}));
  return values;
}

struct ValueVersion {
  uint64_t lsn = 0;
  std::optional<core::NodeWriteRecord> record;  // none: a tombstone
};
using ValueVersions = std::map<uint64_t, ValueVersion>;

// On average one version in six is a tombstone, one record in four is in Q (half of these in P
// too) and one in five has no v. All draws come from one generator, so an added or reordered draw
// changes all later data of that seed.
ValueVersion random_value_version(std::mt19937_64& rng, uint64_t lsn) {
  ValueVersion v{lsn, std::nullopt};
  if (rng() % 6 == 0) return v;
  core::NodeWriteRecord record;
  record.labels = {0};
  if (rng() % 4 == 0)
    record.labels = rng() % 2 ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{1};
  if (rng() % 5 != 0) {
    const std::vector<Value> pool = stored_pool();
    record.properties["v"] = pool[rng() % pool.size()];
  }
  v.record = std::move(record);
  return v;
}

SharedBytes payload_of(const ValueVersion& v) {
  return v.record ? SharedBytes::copy_of(core::NodeWriteRecord::to_json(*v.record)) : nullptr;
}

// How every table's side-car of "v" is written.
struct SidecarSetup {
  EqualityKeyEncoding encoding = EqualityKeyEncoding::ScalarV1;
  // Without mixed the side-car covers no value in either encoding; without numeric it covers no
  // I64 or F64.
  bool mixed = true;
  bool numeric = true;
  SidecarFormat format = SidecarFormat::PagedV1;
  // Adds a paged object beside the main one, the only read that a budget can cut short.
  bool separate_paged = false;

  std::string text() const {
    return std::string(encoding == EqualityKeyEncoding::ScalarV1 ? "scalar" : "string") +
           (mixed ? " mixed" : "") + (numeric ? " numeric" : "") +
           (format == SidecarFormat::PagedV1 ? " paged" : " legacy") +
           (separate_paged ? "+paged" : "");
  }
  // Whether every table's side-car admits `value` (the selection rule, stated independently).
  bool covers(const Value& value) const {
    using VK = Value::Kind;
    // The order of the tests matters: mixed rules over both encodings, and NaN is an F64 that must
    // be refused before the numeric flag could admit it. Dates, bytes, lists and null end as
    // false.
    if (!mixed) return false;
    const VK k = value.kind();
    if (encoding == EqualityKeyEncoding::StringV0) return k == VK::Str;
    if (k == VK::F64 && std::isnan(*value.get_if<double>())) return false;
    if (k == VK::I64 || k == VK::F64) return numeric;
    return k == VK::Bool || k == VK::Str;
  }
};

// The postings a flush would write for one table: every live row's key in the encoding.
LegacyEqualityMap postings_of(const ValueVersions& table, EqualityKeyEncoding encoding) {
  // Labels and other tables are not looked at, so a posting is just a candidate: its node may be
  // in Q alone, or have a newer version in a later table or the memtable. The lookup has to check
  // both. The map's order keeps each posting list ascending by node number.
  LegacyEqualityMap postings;
  for (const auto& [n, v] : table) {
    if (!v.record) continue;
    const auto it = v.record->properties.find("v");
    if (it == v.record->properties.end()) continue;
    std::optional<std::string> key;
    if (encoding == EqualityKeyEncoding::StringV0) {
      // Only a string gives a key here: a row with the integer 5 gets no posting, one with the
      // text "5" is posted under 5.
      if (const auto* text = it->second.get_if<std::string>()) key = *text;
    } else {
      key = it->second.index_key();
    }
    if (key) postings[*key].push_back(test_node_id(n));
  }
  return postings;
}

struct LookupNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  std::vector<ValueVersions> tables;
  ValueVersions memtable;
  MemtableView memtable_view;
  std::vector<catalog::SstDescriptor> ssts;

  LookupNamespace(uint64_t seed, const SidecarSetup& setup, uint64_t nodes = 90) {
    std::mt19937_64 rng(seed);
    tables.resize(3);
    for (size_t t = 0; t < tables.size(); ++t) {
      for (uint64_t n = 0; n < nodes; ++n) {
        // Table t draws its LSNs from 1 + 2t and 2 + 2t: 1 or 2, 3 or 4, 5 or 6. A later table is
        // thus newer and no node has a tie; the memtable's 10 or 11 beats them all. A node is in
        // each table with a chance of one half, so many have several versions.
        if (rng() % 2 == 0) tables[t][n] = random_value_version(rng, 1 + t * 2 + rng() % 2);
      }
    }
    MemtableMap map;
    for (uint64_t n = 0; n < nodes; ++n) {
      if (rng() % 3 != 0) continue;
      memtable[n] = random_value_version(rng, 10 + rng() % 2);
      map.insert(MemKey::node(test_node_id(n)),
                 MemtableEntry{payload_of(memtable[n]), memtable[n].lsn});
    }
    memtable_view = std::make_shared<const MemtableMap>(std::move(map));
    // The tables are written with v not indexed while snapshot() declares it indexed for P, so the
    // lookups have to go by the snapshot's catalog and not by the definition at write time.
    const catalog::LabelDef written{"P", {json_property("v", false)}};
    for (size_t t = 0; t < tables.size(); ++t) {
      std::vector<sst::nodes::NodeSstRow> rows;
      for (const auto& [n, v] : tables[t]) rows.push_back({payload_of(v), test_node_id(n), v.lsn});
      const std::string name = "t" + std::to_string(t);
      catalog::SstDescriptor d =
          testing::put_node_table(store, testing::NodeTableContent{name, written, rows, 0, 16});
      testing::EqualitySidecarLayout layout{"v",
                                            "sst/level0/" + name + ".eq",
                                            setup.format,
                                            setup.separate_paged,
                                            setup.encoding,
                                            setup.mixed,
                                            setup.numeric};
      // The side-car is known through the descriptor, so it must be set before the descriptor is
      // moved into ssts, from which snapshot() makes its manifest.
      d.equality_property_indices = {
          testing::put_equality_sidecar(store, layout, postings_of(tables[t], setup.encoding))};
      ssts.push_back(std::move(d));
    }
  }

  // Each call gives a fresh snapshot over the same objects. The caches and the memtable index must
  // not change an answer; both are attached before the first read.
  std::unique_ptr<Snapshot> snapshot(bool capture_index,
                                     std::shared_ptr<StorageCaches> caches = nullptr) const {
    const catalog::LabelDef declared{"P", {json_property("v", true)}};
    const catalog::LabelDef other{"Q", {json_property("v", false)}};
    auto s = std::make_unique<Snapshot>(
        testing::manifest_of(ssts, {declared, other}, kLookupLabels), memtable_view, store,
        SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    SnapshotSetup::state(*s).attach_storage_caches(std::move(caches));
    if (capture_index) {
      SnapshotSetup::state(*s).attach_memtable_index(
          MemtableIndex::capture(std::make_shared<MemtableIndex>(1)));
    }
    return s;
  }
};

// The ids of every node the scan returns whose "v" stands for `value`.
std::vector<NodeId> scan_oracle(const Snapshot& snapshot, const std::string& label,
                                const Value& value) {
  std::vector<NodeId> ids;
  // An empty label scans the nodes of all labels.
  const auto records =
      label.empty() ? snapshot.labels().scan(std::nullopt) : snapshot.labels().scan(label);
  for (const NodeRecord& r : records) {
    const auto it = r.properties.find("v");
    // index_equals decides, not plain equality: a query for 5 also takes nodes with 5.0, and one
    // for the float 2^53 those with 2^53 + 1.
    if (it != r.properties.end() && it->second.index_equals(value)) ids.push_back(r.id);
  }
  return ids;
}

// Order and duplicates are kept, so a lookup that gives a node twice, once per table, does not
// pass.
std::string ids_text(const std::vector<NodeId>& ids) {
  std::string out;
  for (const NodeId& id : ids) out += std::to_string(test_node_number(id)) + " ";
  return out;
}

std::shared_ptr<StorageCaches> sidecar_caches() {
  StorageCacheBudgets budgets;
  budgets.object_bytes = budgets.property_sidecars = budgets.registry = 64 << 20;
  return StorageCaches::create(budgets);
}

std::vector<SidecarSetup> every_setup() {
  std::vector<SidecarSetup> setups;
  for (auto encoding : {EqualityKeyEncoding::ScalarV1, EqualityKeyEncoding::StringV0}) {
    for (bool mixed : {true, false}) {
      for (bool numeric : {true, false}) {
        for (auto format : {SidecarFormat::PagedV1, SidecarFormat::BincodeV0}) {
          for (bool separate : {false, true}) {
            setups.push_back({encoding, mixed, numeric, format, separate});
          }
        }
      }
    }
  }
  return setups;
}

TEST(IndexedPropertyLookup, EqualsTheScanOracleAcrossSidecarFlagCombinations) {
  uint64_t seed = 1;
  for (const SidecarSetup& setup : every_setup()) {
    const LookupNamespace ns(seed++, setup);
    const bool capture = seed % 2 == 0;
    // The seed has already moved on: the first setup is built from seed 1 and sees 2 here. Every
    // third setup gets caches, and one snapshot serves all its queries, so later ones may meet
    // what earlier ones cached.
    const auto snapshot = ns.snapshot(capture, seed % 3 == 0 ? sidecar_caches() : nullptr);
    for (const std::string label : {"P", "Q", ""}) {
      for (const Value& value : query_pool()) {
        const std::string context = setup.text() + ", label '" + label + "', " + value.debug();
        const IndexedIds got =
            snapshot->properties().indexed_node_ids_by_property_value({}, label, "v", value);
        // No node holds null, so its answer is empty whatever the side-cars admit, even without
        // mixed. It has to be checked before covers, which is false for null.
        if (value.kind() == Value::Kind::Null && label != "Q") {
          EXPECT_EQ(got.kind, LookupKind::Answer) << context;
          EXPECT_TRUE(got.ids.empty()) << context;
          continue;
        }
        // "Q" does not declare "v" indexed; the others answer exactly when every table is covered.
        if (label == "Q" || !setup.covers(value)) {
          EXPECT_EQ(got.kind, LookupKind::NoAnswer) << context;
          continue;
        }
        // For label P and value 5 this is each node whose newest version is in P with 5 or 5.0; a
        // posting from a table whose row the memtable has replaced must not show.
        const std::vector<NodeId> expected = scan_oracle(*snapshot, label, value);
        ASSERT_EQ(got.kind, LookupKind::Answer) << context;
        EXPECT_EQ(ids_text(got.ids), ids_text(expected)) << context;
      }
    }
  }
}

// With a limit the answer is the smallest matching ids, or "incomplete" when a budgeted paged
// read may have cut a smaller one off; a retry with a larger budget then answers.
TEST(IndexedPropertyLookup, LimitsAndBudgetsGiveTheOraclePrefixOrIncomplete) {
  // The first two have a separate paged object, which a budget can cut; the third has only its
  // legacy object and so must answer even with a budget of 1.
  const SidecarSetup setups[] = {
      {EqualityKeyEncoding::ScalarV1, true, true, SidecarFormat::PagedV1, true},
      {EqualityKeyEncoding::ScalarV1, true, true, SidecarFormat::BincodeV0, true},
      {EqualityKeyEncoding::ScalarV1, true, true, SidecarFormat::BincodeV0, false}};
  uint64_t incomplete = 0;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    for (const SidecarSetup& setup : setups) {
      const LookupNamespace ns(100 + seed, setup, 160);
      const auto snapshot = ns.snapshot(seed % 2 == 0);
      for (const Value& value : {Value::i64(5), Value::str("a"), Value::boolean(true)}) {
        const std::vector<NodeId> expected = scan_oracle(*snapshot, "P", value);
        for (uint64_t limit : {1, 2, 5}) {
          for (std::optional<uint64_t> budget :
               {std::optional<uint64_t>{}, std::optional<uint64_t>{1}}) {
            const std::string context = setup.text() + " seed " + std::to_string(seed) + " " +
                                        value.debug() + " limit " + std::to_string(limit);
            // The options are the limit, the cap on candidates (none here) and the budget, in
            // postings, of a paged read.
            IndexedIdsOptions options{limit, std::nullopt, budget};
            IndexedIds got =
                snapshot->properties().indexed_node_ids_by_property_value(options, "P", "v", value);
            if (got.kind == LookupKind::Incomplete) {
              ++incomplete;
              // Only the budgeted read of a separate paged object can cut postings.
              EXPECT_TRUE(setup.separate_paged) << context;
              // 2^40 postings are more than any of these lists holds, so the retry reads each to
              // its end and must not be incomplete again.
              options.prefix_budget = uint64_t{1} << 40;
              got = snapshot->properties().indexed_node_ids_by_property_value(options, "P", "v",
                                                                              value);
            }
            ASSERT_EQ(got.kind, LookupKind::Answer) << context;
            const size_t n = std::min<size_t>(limit, expected.size());
            EXPECT_EQ(ids_text(got.ids),
                      ids_text(std::vector<NodeId>(expected.begin(), expected.begin() + n)))
                << context;
          }
        }
      }
    }
  }
  EXPECT_GT(incomplete, 0u);  // the budget of one posting must have cut some reads
}

// Limit 2 over tables whose postings of "k" all match, each side-car with a separate paged
// object (the one read under the budget): an answer of exactly the limit stands only
// when no budgeted (truncated) read stopped below its last id; fewer ids than the limit with a
// truncated read are incomplete.
TEST(IndexedPropertyLookup, CutoffOfALimitedAnswerAgainstTruncatedSidecars) {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  const catalog::LabelDef written{"P", {json_property("v", false)}};
  const auto version = [](const char* text) {
    core::NodeWriteRecord r;
    r.labels = {0};
    r.properties["v"] = Value::str(text);
    return SharedBytes::copy_of(core::NodeWriteRecord::to_json(r));
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> tables;  // matching nodes per table
    std::optional<uint64_t> budget;
    LookupKind kind;
    std::vector<uint64_t> ids;
  };
  // The limit is 2 in all. In the third case a budget of 1 reads node 2 from the first table and
  // node 1 from the second, both cut short. The second read stopped at 1, so what it left unread
  // might come before 2, and the answer 1, 2 cannot stand. In the last case the reads give 1
  // (whole) and 4 (cut at 4); nothing unread lies below 4, so 1, 4 stands. In the second case node
  // 2 is in both tables and counts once.
  const Case cases[] = {
      {"frontier above the cutoff", {{1, 2, 4}}, 2, LookupKind::Answer, {1, 2}},
      {"two tables, frontiers at or above", {{1, 2, 4}, {2, 3}}, 2, LookupKind::Answer, {1, 2}},
      {"a truncated read ending below the cutoff",
       {{2, 3, 4}, {1, 5, 6}},
       1,
       LookupKind::Incomplete,
       {}},
      {"no budget", {{2, 3, 4}, {1, 5, 6}}, std::nullopt, LookupKind::Answer, {1, 2}},
      {"fewer than the limit, truncated", {{1, 2}}, 1, LookupKind::Incomplete, {}},
      {"a whole read within the budget", {{1}, {4, 5}}, 1, LookupKind::Answer, {1, 4}},
  };
  for (const Case& c : cases) {
    std::vector<catalog::SstDescriptor> ssts;
    for (size_t t = 0; t < c.tables.size(); ++t) {
      std::vector<sst::nodes::NodeSstRow> rows;
      LegacyEqualityMap postings;
      for (uint64_t n : c.tables[t]) {
        rows.push_back({version("k"), test_node_id(n), 1});
        postings["k"].push_back(test_node_id(n));
      }
      // Table names start again at c0 for each case in the one store, so a snapshot is made and
      // read within the case that wrote its tables.
      const std::string name = std::string("c") + std::to_string(t);
      catalog::SstDescriptor d =
          testing::put_node_table(store, testing::NodeTableContent{name, written, rows});
      d.equality_property_indices = {testing::put_equality_sidecar(
          store, {"v", "sst/level0/" + name + ".eq", SidecarFormat::BincodeV0, true}, postings)};
      ssts.push_back(std::move(d));
    }
    const catalog::LabelDef declared{"P", {json_property("v", true)}};
    Snapshot snapshot(testing::manifest_of(ssts, {declared}, {"P"}),
                      std::make_shared<const MemtableMap>(), store,
                      SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
    const IndexedIds got = snapshot.properties().indexed_node_ids_by_property_value(
        {2, std::nullopt, c.budget}, "P", "v", Value::str("k"));
    EXPECT_EQ(got.kind, c.kind) << c.name;
    std::vector<NodeId> want;
    // For the incomplete cases c.ids is empty, so those must hand out no partial ids.
    for (uint64_t n : c.ids) want.push_back(test_node_id(n));
    EXPECT_EQ(ids_text(got.ids), ids_text(want)) << c.name;
  }
}

TEST(IndexedPropertyLookup, CandidateCapAndZeroLimit) {
  const SidecarSetup setup;
  const LookupNamespace ns(7, setup);
  const auto snapshot = ns.snapshot(false);
  const std::vector<NodeId> expected = scan_oracle(*snapshot, "P", Value::str("a"));
  // Without a match the cap of 0 might have no candidate to refuse, and the next check would prove
  // nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(snapshot->properties()
                .indexed_node_ids_by_property_value({std::nullopt, 0, std::nullopt}, "P", "v",
                                                    Value::str("a"))
                .kind,
            LookupKind::NoAnswer);
  // The cap is far above the postings of 90 nodes in three tables, so it must change nothing.
  const IndexedIds roomy = indexed_node_ids_by_property_value(
      snapshot->state(), {std::nullopt, 1u << 20, std::nullopt}, "P", "v", Value::str("a"));
  EXPECT_EQ(ids_text(roomy.ids), ids_text(expected));
  // A list is never covered, so without the limit of 0 this lookup would decline; with it the
  // answer is empty whatever the value.
  const IndexedIds none = indexed_node_ids_by_property_value(
      snapshot->state(), {0, std::nullopt, std::nullopt}, "P", "v", Value::list({}));
  EXPECT_EQ(none.kind, LookupKind::Answer);
  EXPECT_TRUE(none.ids.empty());
}

// A side-car object that is gone: its separate paged object is passed over silently; the main
// object missing makes the lookup decline, and the caller's scan still answers.
TEST(IndexedPropertyLookup, DeletedSidecarDeclinesThenTheScanAnswers) {
  const SidecarSetup setup{EqualityKeyEncoding::ScalarV1, true, true, SidecarFormat::BincodeV0,
                           true};
  const LookupNamespace ns(11, setup);
  const Value value = Value::f64(5.0);
  // Taken before anything is removed, as the measure for the reads below.
  const std::vector<NodeId> expected = scan_oracle(*ns.snapshot(false), "P", value);
  const auto remove = [&](const std::string& relative) {
    ns.store.store->remove(ObjectPath::from_text(ns.store.paths.join().text() + "/" + relative));
  };
  remove(ns.ssts[1].equality_property_indices[0].paged->path);
  // A new snapshot for each lookup, so that nothing an earlier one read can hide the removal. It
  // lives to the end of the statement, which is long enough because the result holds its own ids.
  IndexedIds got =
      indexed_node_ids_by_property_value(ns.snapshot(false)->state(), {}, "P", "v", value);
  ASSERT_EQ(got.kind, LookupKind::Answer);
  EXPECT_EQ(ids_text(got.ids), ids_text(expected));
  // One table of three without its side-car is enough to decline, since an answer from the other
  // two could lack nodes.
  remove(ns.ssts[1].equality_property_indices[0].path);
  got = indexed_node_ids_by_property_value(ns.snapshot(false)->state(), {}, "P", "v", value);
  EXPECT_EQ(got.kind, LookupKind::NoAnswer);
  EXPECT_EQ(ids_text(scan_oracle(*ns.snapshot(false), "P", value)), ids_text(expected));
}

}  // namespace
}  // namespace zelkra::storage
