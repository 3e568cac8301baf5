/*
 * Checks the statistics built from hand-made manifests, and the cache that shares them by manifest
 * version. Small helpers produce SST descriptors, columns and sketches with just the fields a test
 * needs, and each test puts them into a manifest, builds once and compares counts, estimates,
 * bounds and degrees with figures worked out by hand. The cache test runs in order, since its
 * build count grows from step to step.
 */
#include "zelkra/query/optimize/stats/planner_stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "zelkra/query/optimize/stats/planner_stats_cache.h"
#include "zelkra/storage/read/distinct_value_sketch.h"

namespace zelkra::query::optimize {
namespace {

using catalog::KindSpecificStats;
using catalog::Manifest;
using catalog::PerLabelPropertyStat;
using catalog::PropertyColumnStats;
using catalog::SstDescriptor;
using catalog::SstKind;
using catalog::StatScalar;
using T = StatScalar::Type;

// A precision-4 sketch whose 16 registers hold `registers` (the rest 0).
std::vector<uint8_t> sketch(std::vector<uint8_t> registers, uint8_t precision = 4) {
  // The header comes from a real empty sketch, so it fits the precision. The copy overwrites
  // existing bytes and does not grow the vector, so `registers` must not be longer than the
  // sketch's register count.
  std::vector<uint8_t> bytes = storage::DistinctValueSketch(precision).to_bytes();
  std::copy(registers.begin(), registers.end(), bytes.begin() + 8);
  return bytes;
}

SstDescriptor nodes(std::string scope, uint64_t rows, uint64_t tombstones = 0) {
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.row_count = rows;
  d.kind_specific.variant = KindSpecificStats::Nodes{tombstones};
  return d;
}

// The averages expected below are `sum_degree` over `keys`, so these two set the mean while
// `max_degree` is carried separately.
SstDescriptor edges(SstKind kind, std::string type, uint64_t rows, uint64_t keys,
                    uint64_t max_degree, uint64_t sum_degree, uint64_t tombstones = 0) {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(type);
  d.row_count = rows;
  KindSpecificStats::Edges e;
  e.key_count = keys;
  e.tombstone_count = tombstones;
  e.degree_histogram.max_degree = max_degree;
  e.degree_histogram.sum_degree = sum_degree;
  d.kind_specific.variant = e;
  return d;
}

// Leaving out `ndv` gives a column without a sketch, which makes the merged distinct estimate
// absent.
PropertyColumnStats column(std::string name, uint64_t nulls,
                           std::optional<std::vector<uint8_t>> ndv = std::nullopt) {
  PropertyColumnStats s;
  s.name = std::move(name);
  s.null_count = nulls;
  s.ndv_estimate = std::move(ndv);
  return s;
}

// Person has dictionary id 0 and City id 1. City has no schema definition, so it reaches the
// statistics through the dictionary or the SSTs. The index on name is declared apart from the
// property, whose own indexed flag is left unset.
Manifest schema_manifest() {
  Manifest m;
  catalog::LabelDef person{"Person", {}};
  catalog::PropertyDef id;
  id.name = "id";
  id.unique = true;
  id.indexed = true;
  catalog::PropertyDef name;
  name.name = "name";
  person.properties = {id, name};
  m.schema.labels.emplace("Person", person);
  m.schema.edge_types.emplace("KNOWS", catalog::EdgeTypeDef{"KNOWS", "Person", "Person", {}});
  m.schema.indexes.push_back(catalog::IndexDef{"by_name", "Person", {"name"}});
  m.label_dict = catalog::LabelDict::from_names({"Person", "City"});
  return m;
}

TEST(PlannerStats, EmptyManifestGivesEmptyStatistics) {
  EXPECT_EQ(build_planner_stats(Manifest{}), PlannerStats{});
}

TEST(PlannerStats, SchemaOnlyPropertiesAndLiveRows) {
  Manifest m = schema_manifest();
  m.ssts.push_back(nodes("Person", 10, 3));
  m.ssts.push_back(nodes("Person", 10, 12));  // tombstones above rows: 0 live rows
  // The first table gives 10 - 3 = 7 live rows and the second adds 0, where an unsigned 10 - 12
  // would wrap to a huge count.
  const PlannerStats s = build_planner_stats(m);
  EXPECT_EQ(s.node_count, 7u);
  const LabelStats& person = s.labels.at("Person");
  EXPECT_EQ(person.name, "Person");
  EXPECT_EQ(person.node_count, 7u);
  const PropertyStats& id = person.properties.at("id");
  EXPECT_TRUE(id.unique);
  EXPECT_TRUE(id.indexed);
  EXPECT_FALSE(id.ndv.has_value());
  EXPECT_FALSE(id.min.has_value());
  EXPECT_EQ(id.null_count, 0u);
  // No column statistics exist for id, so all 7 live rows count as non-null.
  EXPECT_EQ(id.non_null_count, 7u);
  EXPECT_FALSE(person.properties.at("name").unique);
  EXPECT_EQ(s.indexes, m.schema.indexes);
  EXPECT_EQ(s.edge_types.at("KNOWS").src_label, "Person");
}

TEST(PlannerStats, LabelCountsComeFromTheLabelIndexOrTheScope) {
  Manifest m = schema_manifest();
  SstDescriptor beyond = nodes("Person", 5);
  beyond.label_index.emplace();
  beyond.label_index->per_label_counts = {{7, 5}};  // no label 7 in the dictionary
  SstDescriptor counted = nodes("Person", 6);
  counted.label_index.emplace();
  counted.label_index->per_label_counts = {{0, 4}, {1, 2}};
  SstDescriptor empty_index = nodes("City", 3);
  empty_index.label_index.emplace();
  m.ssts = {beyond, counted, empty_index};
  const PlannerStats s = build_planner_stats(m);
  // The total adds the rows of all three tables, 5 + 6 + 3, whatever their label counts say.
  EXPECT_EQ(s.node_count, 14u);
  // Only the 4 from `counted` arrive: `beyond` has label counts, so its Person scope is not used,
  // and its label 7 has no name to be filed under.
  EXPECT_EQ(s.labels.at("Person").node_count, 4u);
  // 2 from the label counts of `counted`, plus the 3 rows of `empty_index`, whose index lists no
  // counts and so falls back to the scope.
  EXPECT_EQ(s.labels.at("City").node_count, 5u);
}

TEST(PlannerStats, DistinctEstimatesOfSketches) {
  struct Case {
    const char* name;
    std::vector<uint8_t> registers;
    uint64_t ndv;
  };
  // With zero registers left the estimate is 16 ln(16 / zeros): 16 zeros give 0 and 15 give 1.03,
  // so 1. With none left it is the raw HyperLogLog estimate, with 0.673 as the constant for 16
  // registers: 0.673 * 16 * 2 = 21.5 gives 22, and 0.673 * 16 * 32 = 344.6 gives 345.
  const std::vector<Case> cases{
      {"all zero", std::vector<uint8_t>(16, 0), 0},
      {"one register at 1", {1}, 1},
      {"all at 1", std::vector<uint8_t>(16, 1), 22},
      {"all at 5", std::vector<uint8_t>(16, 5), 345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    SstDescriptor sst = nodes("Person", 4);
    sst.property_stats = {column("prop_age", 1, sketch(c.registers))};
    m.ssts = {sst};
    const PlannerStats s = build_planner_stats(m);
    const PropertyStats& age = s.labels.at("Person").properties.at("age");
    EXPECT_EQ(age.ndv, c.ndv);
    // 4 rows less 1 null.
    EXPECT_EQ(age.non_null_count, 3u);
  }
}

TEST(PlannerStats, SketchesMergeAcrossTablesOrLeaveTheEstimateAbsent) {
  Manifest m;
  SstDescriptor a = nodes("P", 1);
  a.property_stats = {column("prop_x", 0, sketch({1, 1})), column("prop_y", 0, sketch({1})),
                      column("prop_z", 0, sketch({1}))};
  SstDescriptor b = nodes("P", 1);
  b.property_stats = {column("prop_x", 0, sketch({0, 0, 1, 1})),
                      column("prop_y", 0, sketch({1}, 5)), column("prop_z", 0)};
  // Both tables have the same scope, so their columns meet under the same (label, property) keys.
  m.ssts = {a, b};
  const PlannerStats s = build_planner_stats(m);
  const auto& props = s.labels.at("P").properties;
  // Union of registers 0..3 at 1: 16 ln(16/12) = 4.6.
  EXPECT_EQ(props.at("x").ndv, 5u);
  EXPECT_FALSE(props.at("y").ndv.has_value());  // precisions 4 and 5
  EXPECT_FALSE(props.at("z").ndv.has_value());  // one table without a sketch
}

TEST(PlannerStats, ColumnNamesBoundsAndPerLabelStatistics) {
  Manifest m = schema_manifest();
  SstDescriptor a = nodes("Person", 10);
  PropertyColumnStats age = column("prop_age", 2);
  age.min = age.max = StatScalar::of<T::Int64>(5);
  // The stored column prefix is `prop_`. The bare prefix yields a property with an empty name,
  // while `propx` and `prop` lack the full prefix and keep their names.
  a.property_stats = {age, column("prop_", 1), column("propx", 0), column("prop", 0)};
  SstDescriptor b = nodes("Person", 10);
  PropertyColumnStats text_age = column("prop_age", std::numeric_limits<uint64_t>::max());
  text_age.min = text_age.max = StatScalar::of<T::Utf8>(std::string("old"));
  b.property_stats = {text_age};
  PerLabelPropertyStat city;
  city.label_id = 1;
  city.property = "pop";
  city.null_count = 4;
  // Label 9 is not in the dictionary, so this entry must leave no trace; the label count at the
  // end of the test confirms it.
  PerLabelPropertyStat beyond = city;
  beyond.label_id = 9;
  b.per_label_property_stats = {city, beyond};
  m.ssts = {a, b};
  const PlannerStats s = build_planner_stats(m);
  const auto& person = s.labels.at("Person").properties;
  // Mixed kinds: the minimum takes the incoming text, the maximum keeps the running 5.
  EXPECT_EQ(person.at("age").min, StatScalar::of<T::Utf8>(std::string("old")));
  EXPECT_EQ(person.at("age").max, StatScalar::of<T::Int64>(5));
  // 2 plus the maximum would wrap to 1; the sum stays at the maximum instead.
  EXPECT_EQ(person.at("age").null_count, std::numeric_limits<uint64_t>::max());
  // 20 live rows less that null count is held at 0 and does not wrap.
  EXPECT_EQ(person.at("age").non_null_count, 0u);
  EXPECT_TRUE(person.contains(""));
  EXPECT_TRUE(person.contains("propx"));
  EXPECT_TRUE(person.contains("prop"));
  const LabelStats& city_stats = s.labels.at("City");
  // City has a per-label statistic but no rows, so it is listed with a count of 0.
  EXPECT_EQ(city_stats.node_count, 0u);
  EXPECT_EQ(city_stats.properties.at("pop").null_count, 4u);
  EXPECT_EQ(s.labels.size(), 2u);
}

TEST(PlannerStats, EdgeTypesCountForwardRowsAndAverageDegrees) {
  Manifest m = schema_manifest();
  m.ssts = {
      edges(SstKind::EdgesFwd, "KNOWS", 10, 4, 5, 10, 2),
      edges(SstKind::EdgesFwd, "KNOWS", 6, 1, 6, 6),
      edges(SstKind::EdgesInv, "KNOWS", 16, 8, 3, 16),
      edges(SstKind::EdgesInv, "LIKES", 7, 7, 2, 7),
      edges(SstKind::EdgesFwd, "ZERO", 3, 0, 0, 9),
  };
  const PlannerStats s = build_planner_stats(m);
  // Forward rows less tombstones: 10 - 2 + 6 = 14 for KNOWS and 3 for ZERO. The inverse tables
  // hold the same edges from the other end, so adding them would count edges twice.
  EXPECT_EQ(s.edge_count, 14u + 3u);
  const EdgeTypeStats& knows = s.edge_types.at("KNOWS");
  EXPECT_EQ(knows.edge_count, 14u);
  // Sums are divided after adding up the tables, (10 + 6) / (4 + 1) = 3.2; averaging the two
  // per-table means, 2.5 and 6, would give 4.25.
  EXPECT_DOUBLE_EQ(knows.avg_out_degree, 16.0 / 5.0);
  EXPECT_EQ(knows.max_out_degree, 6u);
  EXPECT_DOUBLE_EQ(knows.avg_in_degree, 2.0);
  EXPECT_EQ(knows.max_in_degree, 3u);
  const EdgeTypeStats& likes = s.edge_types.at("LIKES");
  // LIKES has only an inverse table, so it has in-degrees but no counted edges, and with no schema
  // entry it has no source label.
  EXPECT_EQ(likes.edge_count, 0u);
  EXPECT_FALSE(likes.src_label.has_value());
  EXPECT_DOUBLE_EQ(likes.avg_out_degree, 0.0);
  EXPECT_DOUBLE_EQ(likes.avg_in_degree, 1.0);
  EXPECT_EQ(likes.max_in_degree, 2u);
  // A key count of 0 with a degree sum of 9 gives 0 and not a division by zero.
  EXPECT_DOUBLE_EQ(s.edge_types.at("ZERO").avg_out_degree, 0.0);
}

TEST(PlannerStatsCache, SharesOneBuildPerManifestVersion) {
  PlannerStatsCache cache;
  Manifest m = schema_manifest();
  m.version = 3;
  m.ssts = {nodes("Person", 4)};
  const auto first = cache.get(m);
  // Compares pointers: the second call must return the same object, not an equal copy.
  EXPECT_EQ(cache.get(m), first);
  EXPECT_EQ(*first, build_planner_stats(m));
  EXPECT_EQ(cache.builds(), 1u);

  Manifest next = m;
  next.version = 4;
  next.ssts.push_back(nodes("Person", 6));
  const auto second = cache.get(next);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->node_count, 10u);
  // An older version planned late gets its own statistics and leaves the newer ones cached.
  EXPECT_EQ(cache.get(m)->node_count, 4u);
  EXPECT_EQ(cache.get(next), second);
  // One build for version 3, one for version 4, and one more for the late version 3, which was no
  // longer cached.
  EXPECT_EQ(cache.builds(), 3u);

  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const PlannerStats>> seen(4);
  for (size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop changes it. Each thread writes its own element and
    // the vector keeps its size, so the writes need no lock.
    threads.emplace_back([&, i] { seen[i] = cache.get(next); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, second);
  // Version 4 was cached before the threads started, so none of them builds.
  EXPECT_EQ(cache.builds(), 3u);
}

}  // namespace
}  // namespace zelkra::query::optimize
