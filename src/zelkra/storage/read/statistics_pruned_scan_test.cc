// The column road's filtered label scans under a screen of statistics tests: a row group whose
// typed column statistics show that a test fails on every row is left unread, on the typed road
// and on the paged road alike, and every row that passes is still handed over. Nothing is left
// out with ZELKRA_GROUP_STATISTICS=0 or with a memtable version within the table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/labels/label_property_columns.h"
#include "zelkra/storage/read/labels/page_value_screen.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/node_table_fixture.h"
#include "zelkra/storage/testing/test_node_ids.h"

namespace zelkra::storage {
namespace {

using core::Value;
using Predicate = sst::predicates::PropertyPredicate;
using T = catalog::StatScalar::Type;

constexpr uint64_t kPrunedGroupRows = 16;
constexpr uint64_t kPrunedGroups = 9;
constexpr std::string_view kPrunedEvent = "NodeTableScan.statistics_pruned";

// Row group g holds `v` on every row (g % 3 == 0), on none (g % 3 == 1) or on every other row;
// `v` is the node's number, `w` (never declared) a text.
std::optional<int64_t> pruned_v_of(uint64_t n) {
  const uint64_t g = n / kPrunedGroupRows;
  if (g % 3 == 0 || (g % 3 == 2 && n % 2 == 0)) return static_cast<int64_t>(n);
  return std::nullopt;
}

SharedBytes pruned_payload(uint64_t n) {
  core::NodeWriteRecord record;
  record.labels = {0};
  if (const auto v = pruned_v_of(n)) record.properties["v"] = Value::i64(*v);
  record.properties["w"] = Value::str("w" + std::to_string(n));
  return SharedBytes::copy_of(core::NodeWriteRecord::to_json(record));
}

struct PrunedNamespace {
  StoreHandle store{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"root", "ns"}};
  catalog::LabelDef label{"P", {catalog::PropertyDef{"v", {catalog::DataType::Kind::Int64}}}};
  std::vector<catalog::SstDescriptor> ssts;

  PrunedNamespace() {
    std::vector<sst::nodes::NodeSstRow> rows;
    for (uint64_t n = 0; n < kPrunedGroups * kPrunedGroupRows; ++n) {
      rows.push_back({pruned_payload(n), test_node_id(n), 1});
    }
    testing::NodeTableContent content{"t0", label, rows, 0, kPrunedGroupRows};
    content.property_pages = true;
    ssts.push_back(testing::put_node_table(store, content));
  }

  std::unique_ptr<Snapshot> snapshot(MemtableView memtable = nullptr) const {
    if (!memtable) memtable = std::make_shared<const MemtableMap>();
    return std::make_unique<Snapshot>(testing::manifest_of(ssts, {label}, {"P"}), memtable, store,
                                      SnapshotCacheBudgets{1 << 20, 1 << 20, 0, 0});
  }
};

uint64_t pruned_groups_counted() {
  const auto totals = core::profile::lookup(kPrunedEvent);
  return totals ? totals->calls : 0;
}

// The numbers of the nodes the scan hands over under a filter that keeps every row, and the row
// groups it left out by their statistics.
std::pair<std::set<uint64_t>, uint64_t> pruned_scan(const Snapshot& snapshot,
                                                const std::vector<std::string>& properties,
                                                const std::vector<Predicate>& tests) {
  PageValueScreen screen;
  screen.statistics = tests;
  std::mutex mutex;
  std::set<uint64_t> seen;
  const uint64_t before = pruned_groups_counted();
  const bool answered = scan_label_property_columns(
      snapshot.state(), "P", properties, true,
      [&](size_t, const LabelColumnBatch& batch) {
        const std::lock_guard lock(mutex);
        for (const core::NodeId& id : batch.ids) seen.insert(test_node_number(id));
        return true;
      },
      [](const LabelColumnBatch&, std::vector<uint32_t>&) {}, {}, &screen);
  EXPECT_TRUE(answered);
  return {seen, pruned_groups_counted() - before};
}

struct PrunedCase {
  const char* name;
  Predicate test;
  uint64_t pruned;  // row groups left out
};

TEST(StatisticsPrunedScan, LeavesOutOnlyGroupsWhereNoRowPasses) {
  const auto i64 = [](int64_t v) { return catalog::StatScalar::of<T::Int64>(v); };
  const int64_t g4 = 4 * kPrunedGroupRows;
  const PrunedCase cases[] = {
      {"is null", Predicate::is_null("v"), 3},
      {"is not null", Predicate::is_not_null("v"), 3},
      {"below group 4", Predicate::compare(Predicate::Op::Lt, "v", i64(g4)), 6},
      {"within group 6", Predicate::compare(Predicate::Op::Eq, "v", i64(6 * kPrunedGroupRows + 3)), 8},
      {"within group 0", Predicate::in("v", {i64(5), i64(2)}), 8},
      {"undeclared", Predicate::is_null("w"), 0},
  };
  const PrunedNamespace ns;
  const auto snapshot = ns.snapshot();
  std::set<uint64_t> all;
  for (uint64_t n = 0; n < kPrunedGroups * kPrunedGroupRows; ++n) all.insert(n);
  // {"v"}: every property typed (the Parquet columns); {"v", "w"}: the paged road.
  for (const std::vector<std::string>& properties :
       {std::vector<std::string>{"v"}, std::vector<std::string>{"v", "w"}}) {
    for (const PrunedCase& c : cases) {
      const std::string context = std::string(c.name) + " over " + std::to_string(properties.size());
      const auto [seen, pruned] = pruned_scan(*snapshot, properties, {c.test});
      EXPECT_EQ(pruned, c.pruned) << context;
      EXPECT_EQ(seen.size(), all.size() - pruned * kPrunedGroupRows) << context;
      for (const uint64_t n : all) {
        const std::optional<int64_t> v = pruned_v_of(n);
        const Value value = v ? Value::i64(*v) : Value::str("w");
        const bool passes = c.test.property == "v" ? c.test.eval(v ? &value : nullptr)
                                                   : c.test.eval(&value);
        if (passes) {
          EXPECT_TRUE(seen.contains(n)) << context << " node " << n;
        }
      }
      setenv("ZELKRA_GROUP_STATISTICS", "0", 1);
      const auto [off_seen, off_pruned] = pruned_scan(*snapshot, properties, {c.test});
      unsetenv("ZELKRA_GROUP_STATISTICS");
      EXPECT_EQ(off_pruned, 0u) << context;
      EXPECT_EQ(off_seen, all) << context;
    }
  }
}

TEST(StatisticsPrunedScan, KeepsEveryGroupUnderAMemtableVersion) {
  MemtableMap held;
  held.insert(MemKey::node(test_node_id(20)), MemtableEntry{pruned_payload(21), 5});
  const PrunedNamespace ns;
  const auto snapshot = ns.snapshot(std::make_shared<const MemtableMap>(std::move(held)));
  const auto [seen, pruned] = pruned_scan(*snapshot, {"v"}, {Predicate::is_null("v")});
  EXPECT_EQ(pruned, 0u);
  EXPECT_EQ(seen.size(), kPrunedGroups * kPrunedGroupRows);
}

}  // namespace
}  // namespace zelkra::storage
