/*
 * Checks node counts answered from table statistics alone, with a null store behind the snapshot.
 * One helper builds node table descriptors and another wraps them, with a fixed label dictionary
 * and an optional memtable, in a snapshot. The cases then ask for the total and for single labels.
 * An empty optional means the statistics cannot settle the count, which is a different answer from
 * zero.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage {
namespace {

// A node table over keys [min, max] (last byte) with rows, tombstones and, optionally, the
// per-label counts of its label index.
catalog::SstDescriptor table(
    uint8_t min, uint8_t max, uint64_t rows, uint64_t tombstones, std::string scope = "",
    std::optional<std::vector<std::pair<uint32_t, uint64_t>>> counts = {}) {
  catalog::SstDescriptor sst;
  sst.kind = catalog::SstKind::Nodes;
  sst.scope = std::move(scope);
  sst.path = "sst/level0/t" + std::to_string(min) + ".parquet";
  // Only the last key byte is set, so ranges compare by these small numbers, and min above max
  // gives an inverted range.
  sst.min_key[15] = min;
  sst.max_key[15] = max;
  sst.row_count = rows;
  sst.kind_specific.variant = catalog::NodeTableStats{tombstones};
  if (counts) {
    catalog::LabelIndexDescriptor index;
    // Label and posting totals are derived from the given pairs, so an index built here agrees
    // with itself until a case alters it. Without counts there is no index at all, and a label
    // count then depends on the scope.
    index.per_label_counts = *counts;
    index.label_count = counts->size();
    for (const auto& [id, count] : *counts) index.posting_count += count;
    sst.label_index = index;
  }
  return sst;
}

std::unique_ptr<Snapshot> snapshot_of(std::vector<catalog::SstDescriptor> ssts,
                                      const MemtableMap& memtable = {}) {
  catalog::Manifest manifest;
  manifest.version = 1;
  // Ids follow position, B before A, so neither ids nor stored order match the sorted names.
  manifest.label_dict = catalog::LabelDict::from_names({"B", "A", "A"});
  manifest.ssts = std::move(ssts);
  return std::make_unique<Snapshot>(
      LoadedManifest::make(catalog::ManifestPointer{1, 1, "p"}, std::move(manifest), std::nullopt,
                           std::nullopt),
      std::make_shared<const MemtableMap>(memtable),
      StoreHandle{nullptr, NamespacePaths{"root", "ns"}});
}

TEST(SnapshotNodeCounts, CountsFromStatisticsOrDeclines) {
  using Counts = std::vector<std::optional<uint64_t>>;  // all, "A", "B", "Z"
  const auto none = std::nullopt;
  // Label ids: B = 0, A = 1.
  const catalog::SstDescriptor indexed = table(1, 5, 10, 2, "", {{{0, 3}, {1, 5}}});
  // This table has no label index, so its scope decides: all 4 live rows count for "B" and none
  // for another label.
  const catalog::SstDescriptor scoped_b = table(6, 9, 4, 0, "B");
  struct Case {
    const char* name;
    std::vector<catalog::SstDescriptor> ssts;
    Counts expected;
  };
  // The disjoint case lists its tables in reverse key order. Its total is (10 - 2) + 4 = 12; "A"
  // is 5 + 0, "B" is 3 + 4 = 7, and "Z", unknown to the dictionary, is 0. Ranges 1 to 5 and 5 to 7
  // share key 5, which already counts as an overlap, while the empty table inside 1 to 5 is
  // dropped before that check.
  const Case cases[] = {
      {"no tables", {}, {0, 0, 0, 0}},
      {"disjoint tables", {scoped_b, indexed}, {12, 5, 7, 0}},
      {"an empty table takes no part", {indexed, table(3, 4, 0, 0)}, {8, 5, 3, 0}},
      {"overlapping tables", {indexed, table(5, 7, 1, 0, "A")}, {none, none, none, none}},
      {"inverted key range", {table(5, 1, 1, 0, "A")}, {none, none, none, none}},
      {"more tombstones than rows", {table(1, 2, 1, 2, "A")}, {none, none, none, none}},
      {"counts that miss the postings",
       {[&] {
         catalog::SstDescriptor bad = indexed;
         // The pairs add up to 3 + 5 = 8 but the index now claims 9 postings, so even the
         // unlabelled count is declined.
         bad.label_index->posting_count += 1;
         return bad;
       }()},
       {none, none, none, none}},
      {"label id beyond the dictionary",
       {table(1, 5, 10, 0, "", {{{3, 1}}})},
       {none, none, none, none}},
      {"unscoped table without label index", {table(1, 5, 3, 0)}, {3, none, none, none}},
  };
  for (const Case& c : cases) {
    auto snapshot = snapshot_of(c.ssts);
    const Counts got = {snapshot->labels().count_from_metadata(std::nullopt),
                        snapshot->labels().count_from_metadata("A"),
                        snapshot->labels().count_from_metadata("B"),
                        snapshot->labels().count_from_metadata("Z")};
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(SnapshotNodeCounts, AMemtableNodeMakesTheStatisticsIncomplete) {
  MemtableMap memtable;
  core::NodeId id;
  // Id 42 lies outside the table's range of 1 to 5, yet the count is still declined: the presence
  // of a memtable node is enough, whatever its key.
  id.bytes[15] = 42;
  memtable.insert(
      MemKey::node(id),
      MemtableEntry{SharedBytes::copy_of(core::NodeWriteRecord::to_json({{}, 0, {}})), 1});
  EXPECT_EQ(snapshot_of({table(1, 5, 3, 0, "A")}, memtable)->labels().count_from_metadata("A"),
            std::nullopt);
}

TEST(SnapshotNodeCounts, LabelNamesAreSortedWithoutRepeats) {
  EXPECT_EQ(snapshot_of({})->labels().names(), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace zelkra::storage
