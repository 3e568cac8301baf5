// Label scans over node tables and the memtable: the label-membership road, the projected
// table scan through node property pages and the whole-table merge all equal a brute-force model
// over random data; node counts from the cache, the statistics and the reconciling scan agree;
// the Arrow columns kept from node tables equal those built from the scanned records.
#include <arrow/array.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/labels/label_document_scan.h"
#include "zelkra/storage/read/labels/label_membership_scan.h"
#include "zelkra/storage/read/labels/label_scan_table_columns.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/tables/node_table_scan.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using catalog::DataType;
using catalog::StatScalar;
using core::Value;
using sst::predicates::PropertyPredicate;
using testing::NodeTableContent;

catalog::PropertyDef scan_property(std::string name, DataType::Kind kind) {
  catalog::PropertyDef def;
  def.name = std::move(name);
  def.data_type = DataType{kind, 0};
  return def;
}

const std::vector<std::string> kScanLabels{"A", "B", "C"};
const catalog::LabelDef kScanLabelA{
    "A", {scan_property("x", DataType::Kind::Int64), scan_property("s", DataType::Kind::Utf8)}};
const catalog::LabelDef kScanLabelB{"B", {scan_property("y", DataType::Kind::Float64)}};
const catalog::LabelDef kScanMultiLabel{"", {}};

struct ScanVersion {
  uint64_t lsn = 0;
  std::optional<core::NodeWriteRecord> record;  // none: a tombstone
};
using ScanSource = std::map<uint64_t, ScanVersion>;

// A random version. A table of one label holds only nodes of that label; other sources give any
// label set, the empty one included. Property kinds are fixed per name, so typed columns take
// them.
ScanVersion random_scan_version(std::mt19937_64& rng, std::optional<uint32_t> only_label,
                                uint64_t lsn) {
  ScanVersion v{lsn, std::nullopt};
  if (rng() % 6 == 0) return v;
  core::NodeWriteRecord record;
  record.schema_version = rng() % 3;
  if (only_label) {
    record.labels = {*only_label};
  } else {
    for (uint32_t id = 0; id < 3; ++id) {
      if (rng() % 2 == 0) record.labels.push_back(id);
    }
  }
  if (rng() % 3 != 0) record.properties["x"] = Value::i64(static_cast<int64_t>(rng() % 80));
  if (rng() % 2 == 0) record.properties["s"] = Value::str("s" + std::to_string(rng() % 50));
  if (rng() % 3 == 0) record.properties["y"] = Value::f64(double(rng() % 9) / 2);
  if (rng() % 5 == 0) record.properties["q"] = Value::list({Value::i64(1), Value::null()});
  // Null only outside typed columns: a typed column stores Null as no value, so the table reads
  // it as absent where the memtable and the property pages keep the Null. (Writers stage a Null
  // property as absent; only hand-made versions like these hold one.)
  if (rng() % 7 == 0) record.properties["w"] = Value::null();
  v.record = std::move(record);
  return v;
}

std::vector<sst::nodes::NodeSstRow> scan_rows_of(const ScanSource& source) {
  std::vector<sst::nodes::NodeSstRow> rows;
  for (const auto& [n, v] : source) {
    rows.push_back(sst::nodes::NodeSstRow{
        v.record ? SharedBytes::copy_of(core::NodeWriteRecord::to_json(*v.record)) : nullptr,
        test_node_id(n), v.lsn});
  }
  return rows;
}

struct ScanQuery {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> projection;
  std::vector<PropertyPredicate> predicates;
  std::string text() const {
    std::string out = "label=" + label.value_or("<all>") + " projection=";
    if (!projection) {
      out += "<all>";
    } else {
      for (const auto& name : *projection) out += name + ",";
    }
    return out + " predicates=" + std::to_string(predicates.size());
  }
};

std::vector<ScanQuery> scan_queries() {
  const std::vector<std::optional<std::string>> labels = {std::nullopt, "A", "B", "C", "Z"};
  const std::vector<std::optional<std::vector<std::string>>> projections = {
      std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"x"},
      std::vector<std::string>{"s", "y", "q", "w", "absent"}};
  const std::vector<std::vector<PropertyPredicate>> predicates = {
      {},
      {PropertyPredicate::compare(PropertyPredicate::Op::Ge, "x",
                                  StatScalar::of<StatScalar::Type::Int64>(int64_t{40}))},
      {PropertyPredicate::is_not_null("s"), PropertyPredicate::is_null("y")},
      {PropertyPredicate::is_null("w")},
  };
  std::vector<ScanQuery> queries;
  for (const auto& label : labels) {
    for (const auto& projection : projections) {
      for (const auto& p : predicates) queries.push_back(ScanQuery{label, projection, p});
    }
  }
  return queries;
}

std::string records_text(const std::vector<NodeRecord>& records) {
  std::string out;
  for (const NodeRecord& r : records) {
    out += std::to_string(test_node_number(r.id)) + " [";
    for (const std::string& label : r.labels) out += label + ",";
    out += "] " + Value::map(r.properties).debug() + " lsn=" + std::to_string(r.lsn) +
           " sv=" + std::to_string(r.schema_version) + "\n";
  }
  return out;
}

enum class SideCars { None, Present, Damaged };

// Node tables (and a memtable) over nodes 0..299. Disjoint: three tables of consecutive ranges,
// one of label A, and an empty memtable. Overlapping: three tables whose ranges overlap and a
// memtable, LSNs drawn from a few values so that ties between sources are common.
struct ScanNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  ScanSource memtable_model;
  std::vector<ScanSource> table_models;
  std::vector<catalog::SstDescriptor> ssts;
  MemtableView memtable;

  ScanNamespace(uint64_t seed, bool disjoint, SideCars side_cars) {
    std::mt19937_64 rng(seed);
    const std::vector<std::pair<uint64_t, uint64_t>> ranges =
        disjoint ? std::vector<std::pair<uint64_t, uint64_t>>{{0, 100}, {100, 200}, {200, 300}}
                 : std::vector<std::pair<uint64_t, uint64_t>>{{0, 200}, {60, 300}, {100, 250}};
    const catalog::LabelDef defs[] = {kScanMultiLabel, kScanLabelA, kScanMultiLabel};
    table_models.resize(3);
    for (size_t t = 0; t < 3; ++t) {
      const std::optional<uint32_t> only =
          defs[t].name.empty() ? std::nullopt : std::optional<uint32_t>(0);
      for (uint64_t n = ranges[t].first; n < ranges[t].second; ++n) {
        if (rng() % 4 == 0) continue;
        table_models[t][n] = random_scan_version(rng, only, disjoint ? n + 1 : 1 + rng() % 6);
      }
    }
    MemtableMap map;
    if (!disjoint) {
      for (uint64_t n = 0; n < 300; n += 1 + rng() % 5) {
        ScanVersion v = random_scan_version(rng, std::nullopt, 1 + rng() % 6);
        map.insert(
            MemKey::node(test_node_id(n)),
            MemtableEntry{v.record ? SharedBytes::copy_of(core::NodeWriteRecord::to_json(*v.record))
                                   : nullptr,
                          v.lsn});
        memtable_model[n] = std::move(v);
      }
    }
    memtable = std::make_shared<const MemtableMap>(std::move(map));
    for (size_t t = 0; t < 3; ++t) {
      NodeTableContent content{"t" + std::to_string(t), defs[t], scan_rows_of(table_models[t]), 0,
                               29};
      content.label_index = side_cars != SideCars::None;
      content.property_pages = side_cars != SideCars::None;
      ssts.push_back(testing::put_node_table(store, content));
    }
    if (side_cars == SideCars::Damaged) {
      for (const catalog::SstDescriptor& d : ssts) {
        if (d.label_index) testing::put_object(store, d.label_index->path, "damaged");
        if (d.node_locator && d.node_locator->property_pages) {
          const auto& pages = *d.node_locator->property_pages;
          testing::put_object(store, pages.path, std::string(pages.size_bytes, 'z'));
        }
      }
    }
  }

  std::unique_ptr<Snapshot> snapshot() const {
    return std::make_unique<Snapshot>(
        testing::manifest_of(ssts, {kScanLabelA, kScanLabelB}, kScanLabels), memtable, store,
        SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 1 << 20});
  }

  // The model: the greatest LSN wins, the first source met on a tie (memtable, then the tables
  // in manifest order); a tombstone hides; then the label, the predicates and the projection.
  std::vector<NodeRecord> expected(const ScanQuery& q) const {
    std::vector<NodeRecord> out;
    for (uint64_t n = 0; n < 300; ++n) {
      std::optional<ScanVersion> best;
      const auto offer = [&](const ScanSource& source) {
        auto it = source.find(n);
        if (it != source.end() && (!best || it->second.lsn > best->lsn)) best = it->second;
      };
      offer(memtable_model);
      for (const ScanSource& table : table_models) offer(table);
      if (!best || !best->record) continue;
      NodeRecord r{
          test_node_id(n), {}, best->record->properties, best->lsn, best->record->schema_version};
      for (const uint32_t id : best->record->labels) r.labels.insert(kScanLabels[id]);
      if (q.label && !r.labels.contains(*q.label)) continue;
      if (!sst::predicates::matches_properties(r.properties, q.predicates)) continue;
      if (q.projection) {
        std::erase_if(r.properties, [&](const auto& p) {
          return std::find(q.projection->begin(), q.projection->end(), p.first) ==
                 q.projection->end();
        });
      }
      out.push_back(std::move(r));
    }
    return out;
  }
};

TEST(LabelScan, EveryRoadEqualsTheModelOverRandomTables) {
  const std::vector<ScanQuery> queries = scan_queries();
  for (uint64_t seed = 1; seed <= 1; ++seed) {
    for (const bool disjoint : {true, false}) {
      for (const SideCars side_cars : {SideCars::None, SideCars::Present, SideCars::Damaged}) {
        const ScanNamespace ns(seed, disjoint, side_cars);
        const auto snapshot = ns.snapshot();
        for (const ScanQuery& q : queries) {
          const std::string context = "seed " + std::to_string(seed) +
                                      (disjoint ? " disjoint" : " overlapping") + " side-cars " +
                                      std::to_string(static_cast<int>(side_cars)) + " " + q.text();
          const std::string expected = records_text(ns.expected(q));
          ASSERT_EQ(records_text(snapshot->labels().scan(q.label, q.projection, q.predicates)),
                    expected)
              << context;
          ASSERT_EQ(
              records_text(snapshot->labels().scan_merged(q.label, q.projection, q.predicates)),
              expected)
              << context;
        }
      }
    }
  }
}

// The label document scan streams the disjoint run one table at a time (from property pages,
// or the table's rows when the pages are damaged) and visits the merged scan otherwise; either
// way it visits what the model holds for the label under the projection.
TEST(LabelScan, TheDocumentScanVisitsWhatTheModelHolds) {
  const std::vector<std::vector<std::string>> projections = {
      {}, {"x"}, {"absent", "q", "s", "w", "y"}};
  for (const bool disjoint : {true, false}) {
    for (const SideCars side_cars : {SideCars::None, SideCars::Present, SideCars::Damaged}) {
      const ScanNamespace ns(7, disjoint, side_cars);
      const auto snapshot = ns.snapshot();
      for (const std::string label : {"A", "B", "C", "Z"}) {
        for (const std::vector<std::string>& projection : projections) {
          const ScanQuery q{label, projection, {}};
          std::vector<NodeRecord> visited;
          visit_label_nodes_projected(snapshot->state(), label, projection,
                                      [&](const NodeRecord& r) { visited.push_back(r); });
          ASSERT_EQ(records_text(visited), records_text(ns.expected(q)))
              << (disjoint ? "disjoint " : "overlapping ") << static_cast<int>(side_cars) << " "
              << q.text();
        }
      }
    }
  }
}

TEST(LabelScan, TheMembershipRoadAnswersOnlyWhereItCanBeTrusted) {
  const ScanNamespace ns(3, /*disjoint=*/true, SideCars::Present);
  const auto snapshot = ns.snapshot();
  const std::optional<std::vector<size_t>> disjoint = snapshot->labels().disjoint_tables();
  ASSERT_TRUE(disjoint);
  for (const std::string label : {"A", "B", "C"}) {
    const ScanQuery q{label, std::nullopt, {}};
    const auto answer =
        label_membership_scan(snapshot->state(), label, *disjoint, {}, std::nullopt);
    ASSERT_TRUE(answer) << label;
    EXPECT_EQ(records_text(*answer), records_text(ns.expected(q))) << label;
    // A limit stops at that many records.
    const auto limited =
        label_membership_scan(snapshot->state(), label, *disjoint, {}, std::nullopt, 3);
    ASSERT_TRUE(limited);
    EXPECT_EQ(
        records_text(*limited),
        records_text({answer->begin(), answer->begin() + std::min<size_t>(3, answer->size())}));
  }
  // A projection over tables with node property pages leaves the answer to the merge, which
  // reads the properties from the pages.
  EXPECT_FALSE(
      label_membership_scan(snapshot->state(), "A", *disjoint, {}, std::vector<std::string>{}));
  for (const catalog::SstDescriptor& sst : ns.ssts) {
    const auto rows = projected_node_scan(snapshot->state(), sst, {"x"});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), sst.row_count);
  }
  const ScanNamespace damaged(3, true, SideCars::Damaged);
  EXPECT_FALSE(projected_node_scan(damaged.snapshot()->state(), damaged.ssts[0], {"x"}));

  // Without label indexes, or with one gone from the store, the road declines.
  const ScanNamespace plain(3, true, SideCars::None);
  const auto plain_snapshot = plain.snapshot();
  EXPECT_FALSE(label_membership_scan(plain_snapshot->state(), "B", *disjoint, {}, std::nullopt));
  ScanNamespace gone(3, true, SideCars::Present);
  gone.store.store->remove(
      ObjectPath::from_text(gone.store.paths.join().text() + "/" + gone.ssts[0].label_index->path));
  EXPECT_FALSE(label_membership_scan(gone.snapshot()->state(), "B", *disjoint, {}, std::nullopt));
  EXPECT_EQ(records_text(gone.snapshot()->labels().scan("B")),
            records_text(gone.expected(ScanQuery{"B", std::nullopt, {}})));
}

// The flags that the node lookups give: the node is live and carries every label.
std::vector<bool> looked_up_flags(const Snapshot& snapshot, const std::vector<std::string>& labels,
                                  const std::vector<core::NodeId>& ids) {
  std::vector<bool> flags;
  for (const std::optional<NodeRecord>& record : snapshot.nodes().batch_lookup("", ids)) {
    bool passes = record.has_value();
    for (const std::string& label : labels) passes = passes && record->labels.contains(label);
    flags.push_back(passes);
  }
  return flags;
}

TEST(LabelScan, EndpointScreensEqualTheNodeLookups) {
  const ScanNamespace ns(4, /*disjoint=*/true, SideCars::Present);
  const auto snapshot = ns.snapshot();
  const std::optional<std::vector<size_t>> disjoint = snapshot->labels().disjoint_tables();
  ASSERT_TRUE(disjoint);
  // Every identifier of the tables' ranges (present or not), in a scrambled order with repeats.
  std::vector<core::NodeId> in_range;
  for (uint64_t n = 0; n < 300; ++n) in_range.push_back(test_node_id((n * 7) % 300));
  in_range.push_back(test_node_id(5));
  const std::vector<std::vector<std::string>> label_sets = {{"A"}, {"B"}, {"A", "B"}, {"C", "A"}};
  for (const std::vector<std::string>& labels : label_sets) {
    const auto flags = batch_endpoint_membership(snapshot->state(), *disjoint, labels, in_range);
    ASSERT_TRUE(flags) << labels.size();
    EXPECT_EQ(*flags, looked_up_flags(*snapshot, labels, in_range)) << labels.front();
  }
  // Existence answers for identifiers within the tables' key ranges (absent ones included).
  std::vector<core::NodeId> within;
  for (const core::NodeId& id : in_range) {
    for (const catalog::SstDescriptor& sst : ns.ssts) {
      if (sst.min_key <= id.bytes && id.bytes <= sst.max_key) within.push_back(id);
    }
  }
  ASSERT_GT(within.size(), 200u);
  const auto exist = batch_endpoint_existence(snapshot->state(), *disjoint, within);
  ASSERT_TRUE(exist);
  EXPECT_EQ(*exist, looked_up_flags(*snapshot, {}, within));

  // The labels' members read whole screen ascending ids (repeats and absent ones among them) by
  // one walk, and scrambled ones by halving: both as the lookups.
  std::vector<core::NodeId> ascending = within;
  std::sort(ascending.begin(), ascending.end());
  for (const std::vector<core::NodeId>* ids : {&within, &ascending}) {
    for (const std::vector<std::string>& labels : label_sets) {
      const auto flags = batch_endpoint_membership(snapshot->state(), *disjoint, labels, *ids,
                                                   /*label_members=*/true);
      ASSERT_TRUE(flags) << labels.size();
      EXPECT_EQ(*flags, looked_up_flags(*snapshot, labels, *ids)) << labels.front();
    }
    const auto members_exist =
        batch_endpoint_existence(snapshot->state(), *disjoint, *ids, /*label_members=*/true);
    ASSERT_TRUE(members_exist);
    EXPECT_EQ(*members_exist, looked_up_flags(*snapshot, {}, *ids));
  }

  // Outside every range: false for membership, a fallback for existence.
  const std::vector<core::NodeId> outside{test_node_id(1), test_node_id(1000)};
  EXPECT_EQ(batch_endpoint_membership(snapshot->state(), *disjoint, label_sets[0], outside),
            looked_up_flags(*snapshot, label_sets[0], outside));
  EXPECT_FALSE(batch_endpoint_existence(snapshot->state(), *disjoint, outside));
  // A label the dictionary lacks: all false, nothing read, even from a store without side-cars.
  const std::vector<std::string> unknown{"Z"};
  const std::vector<std::string>& a = label_sets[0];
  const ScanNamespace plain(4, true, SideCars::None);
  const auto plain_snapshot = plain.snapshot();
  EXPECT_EQ(batch_endpoint_membership(plain_snapshot->state(), *disjoint, unknown, in_range),
            std::vector<bool>(in_range.size(), false));
  // Without label indexes, or with damaged ones, both fall back.
  EXPECT_FALSE(batch_endpoint_membership(plain_snapshot->state(), *disjoint, a, in_range));
  EXPECT_FALSE(batch_endpoint_existence(plain_snapshot->state(), *disjoint, in_range));
  ScanNamespace gone(4, true, SideCars::Present);
  gone.store.store->remove(
      ObjectPath::from_text(gone.store.paths.join().text() + "/" + gone.ssts[1].label_index->path));
  EXPECT_FALSE(batch_endpoint_membership(gone.snapshot()->state(), *disjoint, a, in_range));
  // No identifiers: an empty answer.
  EXPECT_EQ(batch_endpoint_membership(snapshot->state(), *disjoint, a, {}), std::vector<bool>{});
}

TEST(NodeCounts, CacheStatisticsAndReconcilingScanAgree) {
  for (const bool disjoint : {true, false}) {
    const ScanNamespace ns(5, disjoint, SideCars::Present);
    auto index = std::make_shared<MemtableIndex>(7);
    const auto counting = [&] {
      auto s = ns.snapshot();
      SnapshotSetup::state(*s).attach_memtable_index(MemtableIndex::capture(index));
      return s;
    };
    const auto bare = ns.snapshot();
    const std::vector<std::optional<std::string>> labels = {std::nullopt, "A", "B", "C", "Z"};
    for (const auto& label : labels) {
      const uint64_t expected =
          ns.expected(ScanQuery{label, std::vector<std::string>{}, {}}).size();
      const std::optional<std::string_view> asked =
          label ? std::optional<std::string_view>(*label) : std::nullopt;
      const std::string context =
          std::string(disjoint ? "disjoint " : "overlapping ") + label.value_or("<all>");
      // The statistics answer exactly when nothing in the memtable could change them.
      EXPECT_EQ(ns.snapshot()->labels().count_from_metadata(asked),
                disjoint ? std::optional<uint64_t>(expected) : std::nullopt)
          << context;
      EXPECT_EQ(bare->labels().count(asked), expected) << context;  // no cache to fill
      EXPECT_EQ(counting()->labels().count(asked), expected) << context;
      // The first count filled the generation's cache, which answers the next snapshot alone.
      const auto cached = counting();
      EXPECT_EQ(cached->state().generation_cache()->node_count(asked),
                (MemtableGenerationCache::Count{true, expected}))
          << context;
      EXPECT_EQ(cached->labels().count(asked), expected) << context;
    }
    EXPECT_FALSE(bare->state().generation_cache());
  }
}

// ---- Arrow columns kept from node tables ----

catalog::PropertyDef typed_property(std::string name, DataType::Kind kind, uint32_t dim = 0) {
  catalog::PropertyDef def = scan_property(std::move(name), kind);
  def.data_type.dim = dim;
  return def;
}

// Every typed column kind; "never" holds no value in any row.
const catalog::LabelDef kTypedLabelT{
    "T",
    {typed_property("b", DataType::Kind::Bool), typed_property("i32", DataType::Kind::Int32),
     typed_property("i64", DataType::Kind::Int64), typed_property("f32", DataType::Kind::Float32),
     typed_property("f64", DataType::Kind::Float64), typed_property("s", DataType::Kind::Utf8),
     typed_property("ls", DataType::Kind::LargeUtf8), typed_property("bin", DataType::Kind::Binary),
     typed_property("d", DataType::Kind::Date32),
     typed_property("ts", DataType::Kind::TimestampMicrosUtc),
     typed_property("v", DataType::Kind::FloatVector, 3), typed_property("j", DataType::Kind::Json),
     typed_property("never", DataType::Kind::Int64)}};
// Another scope whose table lacks most of T's columns and adds one of its own.
const catalog::LabelDef kTypedLabelU{
    "U", {typed_property("i64", DataType::Kind::Int64), typed_property("u", DataType::Kind::Utf8)}};
const std::vector<std::string> kTypedLabels{"T", "U"};

// What a table row may carry beyond the typed columns that the kept columns do not take.
struct TypedExtras {
  bool json = false;           // a value in the Json column
  bool overflow = false;       // properties without a typed column, of a kind with a direct type
  bool overflow_list = false;  // a property without a typed column holding a list
  // Only live rows of the table's scope: whole record batches are kept as they are.
  bool scope_only = false;
};

core::NodeWriteRecord random_typed_record(std::mt19937_64& rng, const catalog::LabelDef& def,
                                          TypedExtras extras) {
  core::NodeWriteRecord r;
  r.schema_version = rng() % 4;
  switch (rng() %
          (extras.scope_only
               ? 2
               : 4)) {  // the scope alone (listed, or by listing none), both labels, the other
    case 0:
      break;
    case 1:
      r.labels = {def.name == "T" ? 0u : 1u};
      break;
    case 2:
      r.labels = {0, 1};
      break;
    default:
      r.labels = {def.name == "T" ? 1u : 0u};
  }
  const auto some = [&] { return rng() % 3 != 0; };
  const auto number = [&] { return static_cast<int64_t>(rng() % 1000) - 500; };
  auto& p = r.properties;
  if (def.name == "U") {
    if (some()) p["i64"] = Value::i64(number());
    if (some()) p["u"] = Value::str("u" + std::to_string(rng() % 9));
  } else {
    if (some()) p["b"] = Value::boolean(rng() % 2 == 0);
    if (some()) p["i32"] = Value::i64(number());
    if (some()) p["i64"] = Value::i64(number() << 40);
    if (some()) p["f32"] = Value::f64(static_cast<double>(number()) / 4);
    if (some()) p["f64"] = Value::f64(static_cast<double>(number()) / 3);
    if (some()) p["s"] = Value::str(rng() % 5 == 0 ? "" : "s" + std::to_string(rng() % 99));
    if (some()) p["ls"] = Value::str("large-" + std::to_string(rng() % 99));
    if (some()) p["bin"] = Value::bytes({static_cast<uint8_t>(rng()), 0, 255});
    if (some()) p["d"] = Value::date(static_cast<int32_t>(number() * 40));
    if (some()) p["ts"] = Value::datetime(number() * 1'000'003);
    if (some()) {
      p["v"] = Value::vec({static_cast<float>(number()), 0.5f, static_cast<float>(rng() % 7)});
    }
  }
  if (extras.json && rng() % 4 == 0) p["j"] = Value::i64(number());
  if (extras.overflow && rng() % 4 == 0) p["extra"] = Value::str("x" + std::to_string(rng() % 3));
  if (extras.overflow && rng() % 3 == 0) p["extra_n"] = Value::f64(0.25);
  if (extras.overflow_list && rng() % 4 == 0) p["q"] = Value::list({Value::i64(1)});
  return r;
}

// Four disjoint tables over nodes 50..449, the last of scope U, none holding the last ten ids of
// its hundred (140..149, 240..249, ...); some rows are tombstones.
struct TypedNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  std::vector<catalog::SstDescriptor> ssts;

  TypedNamespace(uint64_t seed, TypedExtras extras, bool overlapping = false) {
    std::mt19937_64 rng(seed);
    for (uint64_t t = 0; t < 4; ++t) {
      const catalog::LabelDef& def = t == 3 ? kTypedLabelU : kTypedLabelT;
      const uint64_t first = t * 100 - (overlapping && t > 0 ? 20 : 0);
      std::vector<sst::nodes::NodeSstRow> rows;
      for (uint64_t n = first; n < (t + 1) * 100; ++n) {
        if (n % 100 >= 90 || rng() % 5 == 0) continue;
        const bool tombstone = !extras.scope_only && rng() % 7 == 0;
        rows.push_back(sst::nodes::NodeSstRow{
            tombstone ? nullptr
                      : SharedBytes::copy_of(
                            core::NodeWriteRecord::to_json(random_typed_record(rng, def, extras))),
            test_node_id(n + 50), n + 1});
      }
      ssts.push_back(testing::put_node_table(
          store, NodeTableContent{"typed" + std::to_string(t), def, std::move(rows), 0, 23}));
    }
  }

  std::unique_ptr<Snapshot> snapshot(MemtableMap memtable = {}) const {
    return std::make_unique<Snapshot>(
        testing::manifest_of(ssts, {kTypedLabelT, kTypedLabelU}, kTypedLabels),
        std::make_shared<const MemtableMap>(std::move(memtable)), store,
        SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 1 << 20});
  }
};

std::string columns_diff(const std::vector<LabelScanColumn>& kept,
                         const std::vector<LabelScanColumn>& built) {
  std::string names_kept, names_built;
  for (const auto& c : kept) names_kept += c.name + ",";
  for (const auto& c : built) names_built += c.name + ",";
  if (names_kept != names_built) return "columns " + names_kept + " vs " + names_built;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].array == nullptr || built[i].array == nullptr) {
      return kept[i].name + ": no array";
    }
    if (!kept[i].array->Equals(*built[i].array)) {
      return kept[i].name + ": " + kept[i].array->ToString() + " vs " + built[i].array->ToString();
    }
  }
  return "";
}

TEST(LabelScanTableColumns, KeptColumnsEqualTheColumnsOfTheScannedRecords) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    // Seed 2 adds overflow properties (read from the rows' JSON); seed 3 keeps whole batches.
    const TypedNamespace ns(seed, TypedExtras{false, seed == 2, false, seed == 3});
    const auto snapshot = ns.snapshot();
    const std::optional<std::vector<size_t>> disjoint = snapshot->labels().disjoint_tables();
    ASSERT_TRUE(disjoint);
    for (const std::string label : {"T", "U", "Z"}) {
      const std::string context = "seed " + std::to_string(seed) + " label " + label;
      const std::vector<FlatNodeRecord> records = snapshot->labels().scan_flat(label);
      const auto kept = table_label_scan_columns(snapshot->state(), label, *disjoint);
      if (records.empty()) {
        EXPECT_FALSE(kept) << context;  // an empty table is left to pyarrow's typing
        continue;
      }
      ASSERT_TRUE(kept) << context;
      EXPECT_EQ(columns_diff(*kept, label_scan_columns(records)), "") << context;
      // The snapshot's own entry takes this road.
      const auto through_snapshot = snapshot->labels().scan_columns(label);
      ASSERT_TRUE(through_snapshot) << context;
      EXPECT_EQ(columns_diff(*through_snapshot, *kept), "") << context;
    }
  }
}

// Memtable nodes (and tombstones) below, between and above the tables' key ranges are placed
// among the tables' rows by id.
TEST(LabelScanTableColumns, MemtableNodesOutsideTheTablesJoinTheKeptColumns) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    const TypedNamespace ns(seed, TypedExtras{false, seed == 2, false, false});
    std::mt19937_64 rng(seed + 100);
    MemtableMap memtable;
    std::vector<uint64_t> outside;
    for (uint64_t n = 0; n < 50; ++n) outside.push_back(n);
    for (uint64_t n = 140; n < 400; n += n % 10 == 9 ? 91 : 1) outside.push_back(n);
    for (uint64_t n = 1000; n < 1040; ++n) outside.push_back(n);
    for (const uint64_t n : outside) {
      if (rng() % 3 == 0) continue;
      SharedBytes payload;  // a tombstone when left empty
      if (rng() % 5 != 0) {
        core::NodeWriteRecord record = random_typed_record(rng, kTypedLabelT, TypedExtras{});
        if (rng() % 4 == 0) record.properties["memtable_only"] = Value::i64(int64_t(n));
        payload = SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
      }
      memtable.insert(MemKey::node(test_node_id(n)), MemtableEntry{payload, 5000 + n});
    }
    const auto snapshot = ns.snapshot(std::move(memtable));
    for (const std::string label : {"T", "U"}) {
      const std::string context = "seed " + std::to_string(seed) + " label " + label;
      const auto kept = snapshot->labels().scan_columns(label);
      ASSERT_TRUE(kept) << context;
      EXPECT_EQ(columns_diff(*kept, label_scan_columns(snapshot->labels().scan_flat(label))), "")
          << context;
    }
  }
}

TEST(LabelScanTableColumns, DeclinesWhereTheRecordsMustAnswer) {
  struct Case {
    const char* name;
    TypedExtras extras;
    bool overlapping;
    bool memtable_node;          // a memtable node inside a table's key range
    bool memtable_kind = false;  // a memtable value of another kind than the table's column
  };
  const Case cases[] = {
      {"a value in a Json column", {true, false, false}, false, false},
      {"a list without a typed column", {false, false, true}, false, false},
      {"overlapping tables", {}, true, false},
      {"a memtable node inside a table's range", {}, false, true},
      {"a memtable value of another kind", {}, false, false, true},
  };
  for (const Case& c : cases) {
    const TypedNamespace ns(11, c.extras, c.overlapping);
    MemtableMap memtable;
    if (c.memtable_node) {
      core::NodeWriteRecord record;
      record.labels = {0};
      memtable.insert(
          MemKey::node(test_node_id(200)),
          MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), 1});
    }
    if (c.memtable_kind) {
      core::NodeWriteRecord record;
      record.labels = {0};
      record.properties["i64"] = Value::str("not an integer");
      memtable.insert(
          MemKey::node(test_node_id(1000)),
          MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json(record)), 1});
    }
    const auto snapshot = ns.snapshot(std::move(memtable));
    EXPECT_FALSE(snapshot->labels().scan_columns("T")) << c.name;
    // The records still answer.
    EXPECT_FALSE(snapshot->labels().scan_flat("T").empty()) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage
