/*
 * Checks the exact route text for lookups over hand-built table descriptors. table makes a
 * descriptor with chosen index coverage, tables_of wraps a list of them as the snapshot, and
 * lines_of runs route_lines over a small plan. The first test varies the coverage of scoped tables
 * and compares the wordings for value and tuple lookups; the second leaves scopes empty, so that
 * label counts decide, and checks the order of nested lookups.
 */
#include "zelkra/query/plan/explain_route_lines.h"

#include <gtest/gtest.h>

#include <vector>

#include "zelkra/query/testing/test_plan_builders.h"

namespace zelkra::query::plan::explain {
namespace {

using catalog::SstDescriptor;
using parser::testing::int_lit;
using parser::testing::str_lit;
using testing::argument;
using testing::ex;

// Text and numeric coverage share one email entry: a non-empty path marks text coverage for the
// callback in tables_of, and the two flags mark numeric coverage. With both arguments false no
// entry is added at all.
SstDescriptor table(std::string scope, bool covered_text, bool covered_numeric,
                    bool covered_tuple) {
  SstDescriptor d;
  d.scope = std::move(scope);
  if (covered_text || covered_numeric) {
    catalog::EqualityIndexDescriptor e;
    e.property = "email";
    e.path = covered_text ? "eq" : "";
    e.mixed_type_complete = covered_numeric;
    e.numeric_complete = covered_numeric;
    d.equality_property_indices.push_back(e);
  }
  if (covered_tuple) {
    catalog::CompositeEqualityIndexDescriptor c;
    c.properties = {"a", "b"};
    c.path = "tuple";
    c.mixed_type_complete = true;
    d.composite_equality_indices.push_back(c);
  }
  return d;
}

PlanBox value_lookup(std::string label, Expr value, bool non_unique = false) {
  return box(LogicalPlan::NodeByPropertyValue{argument({}), std::move(label), "n", "email",
                                              std::move(value), non_unique});
}

PlanBox tuple_lookup(std::vector<std::string> properties) {
  LogicalPlan::NodeByPropertyTuple t;
  t.input = argument({});
  t.label = "Person";
  t.variable = "n";
  t.properties = std::move(properties);
  return box(std::move(t));
}

std::vector<std::string> lines_of(const PlanBox& plan, const RouteTables& tables) {
  std::vector<std::string> lines;
  route_lines(*plan, tables, lines);
  return lines;
}

// The result's span points into the caller's vector, which must outlive it and not be resized
// meanwhile.
RouteTables tables_of(const std::vector<SstDescriptor>& ssts) {
  RouteTables t;
  t.ssts = ssts;
  for (size_t i = 0; i < ssts.size(); ++i) t.node_tables.push_back(i);
  // These ids are the keys that per_label_counts uses in the second test.
  t.label_ids = {{"Person", 0}, {"City", 1}};
  t.has_equality_sidecar = [](const SstDescriptor& sst, const std::string&,
                              const std::string& property) {
    for (const auto& e : sst.equality_property_indices) {
      if (e.property == property && !e.path.empty()) return true;
    }
    return false;
  };
  return t;
}

// A string literal is not numeric, so lookups with it go through the side-car callback.
const Expr kText = ex(str_lit("x"));

TEST(RouteLines, MemtableIndexAndFallback) {
  const std::vector<SstDescriptor> none;
  EXPECT_EQ(lines_of(value_lookup("Person", kText), tables_of(none)),
            std::vector<std::string>{
                "# route: Person.email \u2192 memtable (unique lookup; no SSTs in scope)"});

  // The first Person table lacks numeric coverage, which alone brings the integer lookup below
  // down to 2/3.
  std::vector<SstDescriptor> ssts{
      table("Person", true, false, true), table("Person", true, true, true),
      table("Person", true, true, true), table("City", true, true, true)};
  // The City table is covered too but out of scope, so the count is 3/3 and not 4/4.
  EXPECT_EQ(lines_of(value_lookup("Person", kText, true), tables_of(ssts)),
            std::vector<std::string>{"# route: Person.email \u2192 index (posting lookup; posting "
                                     "sidecars 3/3 SSTs)"});
  // A numeric literal counts only tables complete for numbers and mixed types.
  EXPECT_EQ(
      lines_of(value_lookup("Person", ex(int_lit(5))), tables_of(ssts)),
      std::vector<std::string>{"# route: Person.email \u2192 SCAN FALLBACK (numeric "
                               "postings 2/3 SSTs; a compaction pass materializes the rest)"});
  // Leaves the first and third Person tables covered for text. The tuple indices are untouched, so
  // the tuple lookup below still finds 3/3.
  ssts[1].equality_property_indices.clear();
  EXPECT_EQ(
      lines_of(value_lookup("Person", kText), tables_of(ssts)),
      std::vector<std::string>{"# route: Person.email \u2192 SCAN FALLBACK (posting "
                               "sidecars 2/3 SSTs; a compaction pass materializes the rest)"});

  EXPECT_EQ(lines_of(tuple_lookup({"a", "b"}), tables_of(ssts)),
            std::vector<std::string>{
                "# route: Person.(a, b) \u2192 index (tuple lookup; posting sidecars 3/3 SSTs)"});
  EXPECT_EQ(lines_of(tuple_lookup({"b", "a"}), tables_of(ssts)),
            std::vector<std::string>{"# route: Person.(b, a) \u2192 SCAN FALLBACK (tuple sidecars "
                                     "0/3 SSTs; a compaction pass materializes the rest)"});
}

TEST(RouteLines, UnscopedTablesAndWalkOrder) {
  std::vector<SstDescriptor> ssts{table("", true, false, false), table("", false, false, false),
                                  table("", true, false, false)};
  // Table 0 gets no label index, so nothing rules it out and it stays in scope for Person.
  ssts[1].label_index.emplace();
  ssts[1].label_index->per_label_counts = {{1, 4}, {0, 0}};  // City only
  ssts[2].label_index.emplace();
  ssts[2].label_index->per_label_counts = {{0, 2}};
  // Outer lookup over *, inner over Person: outer first. A lookup of any label reads every
  // node table, the one without a side-car by a scan.
  LogicalPlan::NodeByPropertyValue outer{
      value_lookup("Person", kText), "", "m", "email", kText, false};
  // For Person, tables 0 and 2 are in scope and both covered, giving 2/2; for any label, table 1
  // joins them uncovered, giving 2/3.
  const std::vector<std::string> lines = lines_of(box(std::move(outer)), tables_of(ssts));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "# route: *.email \u2192 SCAN FALLBACK (posting sidecars 2/3 SSTs; a "
                       "compaction pass materializes the rest)",
                       "# route: Person.email \u2192 index (unique lookup; posting sidecars 2/2 "
                       "SSTs)",
                   }));
}

}  // namespace
}  // namespace zelkra::query::plan::explain
