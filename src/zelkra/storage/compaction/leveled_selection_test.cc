/*
 * Checks input selection on small manifests built in memory, without a store or real table files.
 * The size rule is driven by level and byte count alone, then a single up-to-date table is altered
 * one condition at a time to see whether its group gets rewritten. The last test covers how
 * declarations of several labels are merged. Plans point into the manifest, so each case keeps its
 * manifest alive until its checks are done.
 */
#include "zelkra/storage/compaction/leveled_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelkra::storage::compaction {
namespace {

using catalog::SstKind;
constexpr uint64_t kMiB = 1 << 20;

// Level and size are all that the size rule reads from a table.
struct TableSpec {
  uint32_t level;
  uint64_t bytes;
};

// A manifest of one Nodes group "" whose tables carry a current access bundle.
catalog::Manifest manifest_of(const std::vector<TableSpec>& specs, SstKind kind = SstKind::Nodes) {
  catalog::Manifest m;
  for (const TableSpec& s : specs) {
    catalog::SstDescriptor d;
    d.id = core::Uuid::new_v7();
    d.kind = kind;
    d.level = s.level;
    d.size_bytes = s.bytes;
    d.row_count = 3;
    catalog::NodePropertyPagesDescriptor pages;
    // Both ids must equal the table's own and node_count its row_count, or the table would count
    // as stale before a case alters anything.
    pages.id = d.id;
    pages.parent_sst_id = d.id;
    pages.format_version = 1;
    pages.node_count = 3;
    // The smallest accepted size; the case with 271 falls just below it.
    pages.size_bytes = 272;
    d.node_locator = catalog::NodeLocatorDescriptor{"sst/level0/x-nodes.nloc2", 10, 3, pages};
    m.ssts.push_back(d);
  }
  return m;
}

// Keeps the order of the plan's inputs, so the comparison covers their order as well as the choice
// of tables.
std::vector<uint32_t> input_levels(const CompactionPlan& plan) {
  std::vector<uint32_t> levels;
  for (const auto* d : plan.inputs) levels.push_back(d->level);
  return levels;
}

TEST(LeveledSelection, PlansByLevelTargets) {
  struct Case {
    const char* name;
    std::vector<TableSpec> tables;
    uint64_t base;
    uint64_t ratio;
    bool planned;
    std::vector<uint32_t> inputs;
    uint32_t output_level;
    bool reaches_deepest;
  };
  // Two level-0 tables go to level 1 even at 100 MiB, since no deeper level exists. In the
  // manifest-order case 3 bytes fit level 1, so the level-2 table stays out and the deepest level
  // is not reached. In the saturating case the total stops at UINT64_MAX, above level 1's 2^63;
  // level 2's target saturates to the same value, so the output is level 2 while level 3 stays.
  const Case cases[] = {
      {"one level-0 table", {{0, 1}}, 8 * kMiB, 10, false, {}, 0, false},
      {"two level-0 tables of any size",
       {{0, 100 * kMiB}, {0, 1}},
       8 * kMiB,
       10,
       true,
       {0, 0},
       1,
       true},
      {"9 MiB over level 1's 8 MiB",
       {{0, 5 * kMiB}, {1, 4 * kMiB}},
       8 * kMiB,
       10,
       true,
       {0, 1},
       2,
       true},
      {"level 0 fits level 1, level 3 stays",
       {{3, 500 * kMiB}, {0, kMiB / 2}, {0, kMiB / 2}},
       8 * kMiB,
       10,
       true,
       {0, 0},
       1,
       false},
      {"two full level-1 tables",
       {{1, 6 * kMiB}, {1, 6 * kMiB}},
       8 * kMiB,
       10,
       true,
       {1, 1},
       2,
       true},
      {"one over-full level-1 table", {{1, 60 * kMiB}}, 8 * kMiB, 10, false, {}, 0, false},
      {"levels in manifest order within each level",
       {{2, 1}, {0, 1}, {1, 1}, {0, 1}},
       8 * kMiB,
       10,
       true,
       {0, 0, 1},
       1,
       false},
      {"saturating sizes and targets",
       {{0, 1ull << 63}, {0, 1ull << 63}, {3, 1}},
       1ull << 63,
       10,
       true,
       {0, 0},
       2,
       false},
  };
  for (const Case& c : cases) {
    const catalog::Manifest m = manifest_of(c.tables);
    const auto groups = compaction_groups(m);
    ASSERT_EQ(groups.size(), 1u) << c.name;
    const auto plan = select_leveled_inputs(groups[0], c.base, c.ratio);
    // An assertion, because the checks below dereference the plan; cases that expect none stop at
    // the continue.
    ASSERT_EQ(plan.has_value(), c.planned) << c.name;
    if (!plan) continue;
    EXPECT_EQ(input_levels(*plan), c.inputs) << c.name;
    EXPECT_EQ(plan->output_level, c.output_level) << c.name;
    EXPECT_EQ(plan->reaches_deepest_level, c.reaches_deepest) << c.name;
  }
}

TEST(LeveledSelection, NodesGroupRewritesStaleSidecars) {
  const auto plain = [](catalog::SstDescriptor&) {};
  // The three flags are nullable, unique and indexed, so both properties are indexed only.
  catalog::PropertyDef text{"name", {catalog::DataType::Kind::Utf8}, false, false, true};
  catalog::PropertyDef number{"age", {catalog::DataType::Kind::Int64}, false, false, true};
  // Complete and paged for a text property; numeric_complete keeps its default, which the case for
  // "age" relies on.
  catalog::EqualityIndexDescriptor eq;
  eq.property = "name";
  eq.mixed_type_complete = true;
  eq.format = catalog::SidecarFormat::PagedV1;
  struct Case {
    const char* name;
    std::function<void(catalog::SstDescriptor&)> edit;
    std::vector<catalog::PropertyDef> properties;
    std::vector<catalog::IndexDef> indexes;
    bool force;
    bool rewritten;
  };
  // Apart from the forced one, each case starts from a table that passes and changes its
  // side-cars, its kind or the declaration, so the result can be traced to that change.
  const Case cases[] = {
      {"current", plain, {}, {}, false, false},
      {"forced", plain, {}, {}, true, true},
      {"not a node table", [](auto& d) { d.kind = SstKind::EdgesFwd; }, {}, {}, false, true},
      {"no locator", [](auto& d) { d.node_locator.reset(); }, {}, {}, false, true},
      {"old locator name", [](auto& d) { d.node_locator->path = "x.nloc"; }, {}, {}, false, true},
      {"short locator name", [](auto& d) { d.node_locator->path = "nloc2"; }, {}, {}, false, true},
      {"no pages", [](auto& d) { d.node_locator->property_pages.reset(); }, {}, {}, false, true},
      {"pages format 2",
       [](auto& d) { d.node_locator->property_pages->format_version = 2; },
       {},
       {},
       false,
       true},
      {"pages of another table",
       [](auto& d) { d.node_locator->property_pages->parent_sst_id = core::Uuid::new_v7(); },
       {},
       {},
       false,
       true},
      {"pages count",
       [](auto& d) { d.node_locator->property_pages->node_count = 2; },
       {},
       {},
       false,
       true},
      {"pages too small",
       [](auto& d) { d.node_locator->property_pages->size_bytes = 271; },
       {},
       {},
       false,
       true},
      {"indexed text without equality side-car", plain, {text}, {}, false, true},
      {"indexed text with its side-car",
       [&](auto& d) { d.equality_property_indices = {eq}; },
       {text},
       {},
       false,
       false},
      {"indexed number needs numeric_complete",
       [&](auto& d) {
         // A renamed copy of the text entry: property, format and mixed_type_complete all match,
         // leaving numeric_complete as the one unmet condition.
         auto e = eq;
         e.property = "age";
         d.equality_property_indices = {e};
       },
       {number},
       {},
       false,
       true},
      {"legacy unique side-car",
       [](auto& d) { d.unique_property_indices.push_back({"name"}); },
       {},
       {},
       false,
       true},
      {"legacy unique side-car that cannot be paged",
       [](auto& d) {
         // The same entry as in the case before plus the flag, which alone turns the result from
         // rewritten to left as is.
         catalog::UniquePropertyIndexDescriptor u{"name"};
         u.paged_build_unsupported = true;
         d.unique_property_indices.push_back(u);
       },
       {},
       {},
       false,
       false},
      {"composite index without side-car", plain, {}, {{"ix", "P", {"a", "b"}}}, false, true},
  };
  for (const Case& c : cases) {
    // A single table never gets a plan from the size rule, so any plan seen here comes from force
    // or from a stale side-car.
    catalog::Manifest m = manifest_of({{0, 1}});
    c.edit(m.ssts[0]);
    // Built by hand so that the group stays a Nodes group even in the case that turns its table
    // into an EdgesFwd one.
    CompactionGroup group{SstKind::Nodes, "", {&m.ssts[0]}};
    const auto plan = plan_nodes_group(group, 8 * kMiB, 10, c.properties, c.indexes, c.force);
    ASSERT_EQ(plan.has_value(), c.rewritten) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->inputs.size(), 1u) << c.name;
    // The table sits on level 0, and a whole-group rewrite raises the output to level 1.
    EXPECT_EQ(plan->output_level, 1u) << c.name;
    EXPECT_TRUE(plan->reaches_deepest_level) << c.name;
  }
}

TEST(LeveledSelection, MergedIndexPropertiesOfTheUnlabelledGroup) {
  catalog::Manifest m;
  // Nullability is the opposite of indexed, so the two declarations of "a" differ in it and the
  // result shows which label supplied it.
  const auto def = [](std::string name, catalog::DataType::Kind kind, bool indexed, bool unique) {
    return catalog::PropertyDef{std::move(name), {kind}, !indexed, unique, indexed};
  };
  // B is inserted before A, so the outcome must follow the order of label names and not that of
  // insertion. Its "a" is unique but not indexed, which is enough to be taken over.
  m.schema.labels["B"] =
      catalog::LabelDef{"B",
                        {def("z", catalog::DataType::Kind::Utf8, true, false),
                         def("a", catalog::DataType::Kind::Int64, false, true),
                         def("plain", catalog::DataType::Kind::Bool, false, false)}};
  m.schema.labels["A"] =
      catalog::LabelDef{"A", {def("a", catalog::DataType::Kind::Utf8, true, false)}};
  const catalog::LabelDef merged = merged_index_property_definitions(m);
  EXPECT_EQ(merged.name, "");
  // "plain" is neither indexed nor unique and drops out, and the two declarations of "a" collapse
  // into one.
  ASSERT_EQ(merged.properties.size(), 2u);
  // "a" comes from B, the label sorting last: its type and nullability, indexed, not unique.
  EXPECT_EQ(merged.properties[0],
            (catalog::PropertyDef{"a", {catalog::DataType::Kind::Int64}, true, false, true}));
  // "z" was declared before "a" in B but comes second, as the result is sorted by name.
  EXPECT_EQ(merged.properties[1].name, "z");
}

}  // namespace
}  // namespace zelkra::storage::compaction
