/*
 * Checks what a snapshot answers from its manifest and memtable alone: whether node tables form
 * one ordered run, which tables may hold a label, sort orders, level 0 counts, and label and edge
 * type names. The helpers build table descriptors by hand and wrap them in a snapshot with a null
 * store, so no test here may reach a table's contents. Results that list tables give positions in
 * the manifest's list, so the order of descriptors in a case matters.
 */
#include "zelkra/storage/read/state/snapshot_catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/storage/read/snapshot.h"

namespace zelkra::storage {
namespace {

// Only the last byte is set, so ids order by that one number.
core::NodeId catalog_node_id(uint8_t last) {
  core::NodeId id;
  id.bytes[15] = last;
  return id;
}

// Describes a table without writing one. The range is not checked, so min may exceed max to form
// an inverted range, and zero rows stand for an empty table.
catalog::SstDescriptor catalog_node_table(uint8_t min, uint8_t max, uint64_t rows,
                                          std::string scope = "") {
  catalog::SstDescriptor sst;
  sst.kind = catalog::SstKind::Nodes;
  sst.scope = std::move(scope);
  sst.path = "sst/level0/n" + std::to_string(min) + "_" + std::to_string(max) + ".parquet";
  sst.min_key[15] = min;
  sst.max_key[15] = max;
  sst.row_count = rows;
  return sst;
}

// Reuses the node table with range 1 to 2 and one row, then overrides kind, level and LSN. The
// path is left as it was, which is harmless as nothing opens it.
catalog::SstDescriptor catalog_table_of(catalog::SstKind kind, std::string scope, uint32_t level,
                                        uint64_t max_lsn = 0) {
  catalog::SstDescriptor sst = catalog_node_table(1, 2, 1, std::move(scope));
  sst.kind = kind;
  sst.level = level;
  sst.max_lsn = max_lsn;
  return sst;
}

catalog::Manifest catalog_manifest_of(std::vector<catalog::SstDescriptor> ssts) {
  catalog::Manifest manifest;
  manifest.version = 1;
  // The order of names fixes the ids: Person is 0 and City is 1, as the per-label counts in
  // HasLabel assume.
  manifest.label_dict = catalog::LabelDict::from_names({"Person", "City"});
  manifest.ssts = std::move(ssts);
  return manifest;
}

std::unique_ptr<Snapshot> catalog_snapshot_of(catalog::Manifest manifest,
                                              const MemtableMap& memtable = {},
                                              const MemtableMap* staged = nullptr) {
  auto snapshot = std::make_unique<Snapshot>(
      LoadedManifest::make(catalog::ManifestPointer{1, 1, "p"}, std::move(manifest), std::nullopt,
                           std::nullopt),
      std::make_shared<const MemtableMap>(memtable),
      StoreHandle{nullptr, NamespacePaths{"root", "ns"}});
  if (staged != nullptr) {
    // The overlay brings its own dictionary, so the manifest's is copied first to keep the same
    // names resolving.
    catalog::LabelDict labels = snapshot->state().label_dict();
    SnapshotSetup::state(*snapshot).attach_staged(*staged, std::move(labels), true);
  }
  return snapshot;
}

MemtableMap catalog_node_tombstone(uint8_t id) {
  MemtableMap map;
  // The null payload makes the entry a tombstone.
  map.insert(MemKey::node(catalog_node_id(id)), MemtableEntry{nullptr, 1});
  return map;
}

MemtableMap catalog_edge_tombstone(const std::string& type) {
  MemtableMap map;
  map.insert(MemKey::edge(type, catalog_node_id(1), catalog_node_id(2)), MemtableEntry{nullptr, 1});
  return map;
}

// An empty list and nullopt mean different things: the first is a valid run of no tables, the
// second says that no single run exists. Bounds are inclusive, so ranges 1 to 5 and 5 to 9 share
// key 5 and are declined. In the case with the empty table, position 1 is left out and the others
// are ordered by key, giving 2, then 0.
TEST(SnapshotCatalog, DisjointLabelSstsOrdersOneRunOrDeclines) {
  using Run = std::optional<std::vector<size_t>>;
  catalog::SstDescriptor inverted = catalog_node_table(9, 3, 1);
  struct Case {
    const char* name;
    std::vector<catalog::SstDescriptor> ssts;
    Run expected;
  };
  const Case cases[] = {
      {"no tables", {}, std::vector<size_t>{}},
      {"touching boundaries overlap",
       {catalog_node_table(1, 5, 1), catalog_node_table(5, 9, 1)},
       std::nullopt},
      {"disjoint, manifest order",
       {catalog_node_table(1, 4, 1), catalog_node_table(5, 9, 1)},
       std::vector<size_t>{0, 1}},
      {"disjoint, reverse manifest order",
       {catalog_node_table(5, 9, 1), catalog_node_table(1, 4, 1)},
       std::vector<size_t>{1, 0}},
      {"an empty overlapping table takes no part",
       {catalog_node_table(5, 9, 1), catalog_node_table(3, 7, 0), catalog_node_table(1, 4, 1)},
       std::vector<size_t>{2, 0}},
      {"inverted range", {catalog_node_table(1, 2, 1), inverted}, std::nullopt},
      {"inverted range of an empty table takes no part",
       {catalog_node_table(9, 3, 0)},
       std::vector<size_t>{}},
      {"edge tables are not node tables",
       {catalog_node_table(1, 4, 1), catalog_table_of(catalog::SstKind::EdgesFwd, "T", 0)},
       std::vector<size_t>{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalog_snapshot_of(catalog_manifest_of(c.ssts))->labels().disjoint_tables(),
              c.expected);
  }
}

// A single node entry is enough to decline, even a tombstone and even when the manifest has no
// tables, because such an entry lies outside any run of tables.
TEST(SnapshotCatalog, DisjointLabelSstsDeclinesOnAnyMemtableOrStagedNode) {
  const std::vector<catalog::SstDescriptor> none;
  const MemtableMap node = catalog_node_tombstone(7);
  const MemtableMap edge = catalog_edge_tombstone("T");
  EXPECT_EQ(catalog_snapshot_of(catalog_manifest_of(none))->labels().disjoint_tables(),
            std::vector<size_t>{});
  EXPECT_EQ(catalog_snapshot_of(catalog_manifest_of(none), node)->labels().disjoint_tables(),
            std::nullopt);
  EXPECT_EQ(catalog_snapshot_of(catalog_manifest_of(none), {}, &node)->labels().disjoint_tables(),
            std::nullopt);
  // An edge in the memtable does not spoil a node run; the all-ones identifier is a node too.
  EXPECT_EQ(catalog_snapshot_of(catalog_manifest_of({catalog_node_table(1, 2, 1)}), edge)
                ->labels()
                .disjoint_tables(),
            std::vector<size_t>{0});
  EXPECT_EQ(catalog_snapshot_of(catalog_manifest_of(none), catalog_node_tombstone(0xFF))
                ->labels()
                .disjoint_tables(),
            std::nullopt);
}

// The answer is false only when the descriptor can rule the label out. Table 0 does so by its
// scope, compared with case. Table 1 has neither scope nor counts, so it must answer true even for
// an unknown name. Table 2 has counts and rejects both a zero count and a name without one.
TEST(SnapshotCatalog, HasLabel) {
  catalog::SstDescriptor counted = catalog_node_table(1, 9, 8);
  catalog::LabelIndexDescriptor index;
  index.per_label_counts = {{0, 5}, {1, 0}};  // Person 5, City 0
  counted.label_index = index;
  catalog::SstDescriptor empty_counts = catalog_node_table(1, 9, 8);
  // A label index without any counts proves nothing, so this table answers true like one without
  // an index.
  empty_counts.label_index = catalog::LabelIndexDescriptor{};
  const catalog::Manifest m = catalog_manifest_of(
      {catalog_node_table(1, 9, 8, "Person"), catalog_node_table(1, 9, 8), counted, empty_counts});
  struct Case {
    size_t position;
    const char* label;
    bool expected;
  };
  const Case cases[] = {
      {0, "Person", true}, {0, "person", false}, {0, "City", false},
      {1, "Person", true}, {1, "Unseen", true},  {2, "Person", true},
      {2, "City", false},  {2, "Unseen", false}, {3, "Unseen", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " " + c.label);
    EXPECT_EQ(sst_has_label(m, c.position, c.label), c.expected);
  }
}

// The first order is by highest LSN, newest first, with the higher position winning a tie: 7 and 9
// both have 30, so 9 comes before 7 and 4 with LSN 10 is last.
TEST(SnapshotCatalog, SortOrders) {
  std::vector<catalog::SstDescriptor> ssts(10, catalog_node_table(1, 2, 1));
  ssts[4].max_lsn = 10;
  ssts[7].max_lsn = 30;
  ssts[9].max_lsn = 30;
  std::vector<size_t> newest = {4, 7, 9};
  sort_sst_indices(catalog_manifest_of(ssts), newest);
  EXPECT_EQ(newest, (std::vector<size_t>{9, 7, 4}));

  // By minimum key only, stable among equal minimums.
  ssts[2] = catalog_node_table(5, 6, 1);
  ssts[3] = catalog_node_table(1, 9, 1);
  ssts[5] = catalog_node_table(1, 1, 1);
  ssts[6] = catalog_node_table(0xFF, 0xFF, 1);
  // Tables 5 and 3 share minimum 1 and keep the order they have here, 5 before 3, although their
  // positions would suggest the reverse. Then follow 2 with minimum 5 and 6 with 0xFF.
  std::vector<size_t> by_range = {6, 2, 5, 3};
  sort_sst_indices_by_id_range(catalog_manifest_of(ssts), by_range);
  EXPECT_EQ(by_range, (std::vector<size_t>{5, 3, 2, 6}));
}

TEST(SnapshotCatalog, L0CountsByScope) {
  using catalog::SstKind;
  const std::vector<catalog::SstDescriptor> mixed = {
      catalog_table_of(SstKind::Nodes, "A", 0),    catalog_table_of(SstKind::Nodes, "A", 0),
      catalog_table_of(SstKind::Nodes, "A", 0),    catalog_table_of(SstKind::Nodes, "B", 0),
      catalog_table_of(SstKind::EdgesFwd, "T", 0), catalog_table_of(SstKind::EdgesFwd, "T", 0),
      catalog_table_of(SstKind::Nodes, "B", 1),    catalog_table_of(SstKind::Nodes, "B", 1),
      catalog_table_of(SstKind::Nodes, "B", 1),    catalog_table_of(SstKind::Nodes, "B", 1),
  };
  // The result is the largest level 0 count of any group, not a sum: A has 3, T has 2 and B has 1.
  // The four level 1 tables of B would win if levels were ignored.
  EXPECT_EQ(l0_counts_by_scope(catalog_manifest_of(mixed)), 3u);
  // The same scope under two kinds is two groups.
  EXPECT_EQ(l0_counts_by_scope(catalog_manifest_of({catalog_table_of(SstKind::EdgesFwd, "T", 0),
                                                    catalog_table_of(SstKind::EdgesInv, "T", 0)})),
            1u);
  // Tables above level 0 do not count, so the result is 0, the same as for an empty manifest.
  EXPECT_EQ(l0_counts_by_scope(catalog_manifest_of({catalog_table_of(SstKind::Nodes, "A", 1),
                                                    catalog_table_of(SstKind::Nodes, "A", 2)})),
            0u);
  EXPECT_EQ(l0_counts_by_scope(catalog_manifest_of({})), 0u);
}

// Label names are gathered from the dictionary, the schema and table scopes, then sorted, with
// Person listed once though two sources have it. Edge types come from the schema, either table
// direction and the committed memtable.
TEST(SnapshotCatalog, NamesAndLabelDefinitions) {
  catalog::Manifest m =
      catalog_manifest_of({catalog_node_table(1, 2, 1, "Scoped"), catalog_node_table(3, 4, 1),
                           catalog_table_of(catalog::SstKind::EdgesFwd, "FWD", 0),
                           catalog_table_of(catalog::SstKind::EdgesInv, "INV", 0)});
  catalog::LabelDef person{"Person", {}};
  person.properties.push_back(catalog::PropertyDef{});
  person.properties.back().name = "name";
  m.schema.labels["Person"] = person;
  m.schema.labels["Schema"] = catalog::LabelDef{"Schema", {}};
  m.schema.edge_types["KNOWS"] = catalog::EdgeTypeDef{"KNOWS", "", "", {}};

  // A tombstone is enough for GONE to be listed as a type, while the type found only in the
  // overlay is not listed.
  const MemtableMap committed = catalog_edge_tombstone("GONE");
  const MemtableMap staged = catalog_edge_tombstone("STAGED_ONLY");
  auto snapshot = catalog_snapshot_of(m, committed, &staged);
  EXPECT_EQ(snapshot->labels().names(),
            (std::vector<std::string>{"City", "Person", "Schema", "Scoped"}));
  EXPECT_EQ(snapshot->edges().type_names(),
            (std::vector<std::string>{"FWD", "GONE", "INV", "KNOWS"}));

  EXPECT_EQ(label_def_cloned(snapshot->state().manifest(), "Person"), person);
  // A name without a schema entry yields a definition with that name and no properties, so callers
  // get a usable value instead of a failure.
  EXPECT_EQ(label_def_cloned(snapshot->state().manifest(), "OnlyInMemtable"),
            (catalog::LabelDef{"OnlyInMemtable", {}}));
  EXPECT_EQ(label_def_cloned(snapshot->state().manifest(), ""), catalog::LabelDef{});
}

}  // namespace
}  // namespace zelkra::storage
