/*
 * Checks the side-car choice for text lookups and the EXPLAIN route lines built from it. The first
 * test calls find_equality_index on single descriptors. The second wraps descriptors in a snapshot
 * without a store, explains a hand-built plan of two lookups and compares the lines after the plan
 * tree. Both take their descriptors from node_table, whose side-cars are for the property email.
 */
#include "zelkra/query/explain/route_tables.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zelkra/query/explain/explain.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/testing/test_plan_builders.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::explain {
namespace {

using catalog::SstDescriptor;
using catalog::SstKind;
using plan::LogicalPlan;

// A node table of `scope` with the side-cars named: "unique" (a unique side-car of email),
// "eq" (an equality side-car of email complete for mixed types), "eq-partial" (one that is not),
// "eq-numeric" (complete for numbers too).
SstDescriptor node_table(std::string scope, std::vector<std::string> sidecars = {}) {
  // Side-cars are added in the order named. An empty scope stands for a table that is not tied to
  // one label.
  SstDescriptor d;
  d.kind = SstKind::Nodes;
  d.scope = std::move(scope);
  d.row_count = 10;
  for (const std::string& s : sidecars) {
    if (s == "unique") {
      catalog::UniquePropertyIndexDescriptor u;
      u.property = "email";
      d.unique_property_indices.push_back(u);
      // A unique side-car goes to its own list, so the equality descriptor below must not be built
      // for it.
      continue;
    }
    catalog::EqualityIndexDescriptor e;
    e.property = "email";
    // The two flags are independent in the descriptor. "eq-numeric" sets both, so such a table
    // counts for text lookups and numeric ones; "eq" sets the first alone, "eq-partial" neither.
    e.mixed_type_complete = s != "eq-partial";
    e.numeric_complete = s == "eq-numeric";
    d.equality_property_indices.push_back(e);
  }
  return d;
}

TEST(RouteTables, TextLookupSidecarChoice) {
  struct Case {
    SstDescriptor sst;
    const char* label;
    const char* property;
    TextLookupSidecar expected;
  };
  // With both kinds present the unique side-car wins for the table's own label, while the table of
  // empty scope falls back to its equality one. The last case asks for another property, so
  // neither side-car matches.
  const Case cases[] = {
      {node_table("Person", {"unique"}), "Person", "email", TextLookupSidecar::Unique},
      {node_table("Person", {"unique", "eq"}), "Person", "email", TextLookupSidecar::Unique},
      // A unique side-car answers only for the table's own label.
      {node_table("", {"unique"}), "Person", "email", TextLookupSidecar::None},
      {node_table("", {"unique", "eq"}), "Person", "email", TextLookupSidecar::Equality},
      {node_table("Person", {"eq-partial"}), "Person", "email", TextLookupSidecar::None},
      {node_table("Person", {"eq-numeric"}), "Person", "email", TextLookupSidecar::Equality},
      {node_table("Person", {"unique", "eq"}), "Person", "name", TextLookupSidecar::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_equality_index(c.sst, c.label, c.property), c.expected)
        << c.sst.scope << " " << c.label << "." << c.property;
  }
}

// The memtable map is empty and the store handle holds a null pointer, so the route lines under
// test rest on the manifest alone. The dictionary gives Person id 0 and City id 1, which the label
// counts further down rely on.
std::unique_ptr<storage::Snapshot> snapshot_of(std::vector<SstDescriptor> ssts) {
  catalog::Manifest manifest;
  manifest.version = 1;
  manifest.label_dict = catalog::LabelDict::from_names({"Person", "City"});
  manifest.ssts = std::move(ssts);
  return std::make_unique<storage::Snapshot>(
      storage::LoadedManifest::make(catalog::ManifestPointer{1, 1, "p"}, std::move(manifest),
                                    std::nullopt, std::nullopt),
      std::make_shared<const storage::MemtableMap>(),
      storage::StoreHandle{nullptr, storage::NamespacePaths{"root", "ns"}});
}

// The EXPLAIN lines of a text lookup and a numeric one of Person.email over `snapshot`.
std::vector<std::string> lookup_lines(const storage::Snapshot& snapshot) {
  // The text lookup becomes the input of the numeric one below, so a single plan yields both route
  // lines. The numeric lookup is the outer node, and its line comes first in the expectations.
  LogicalPlan::NodeByPropertyValue text{plan::testing::empty(),
                                        "Person",
                                        "n",
                                        "email",
                                        plan::testing::ex(parser::testing::str_lit("a")),
                                        true};
  LogicalPlan::NodeByPropertyValue numeric{plan::box(std::move(text)),
                                           "Person",
                                           "m",
                                           "email",
                                           plan::testing::ex(parser::testing::int_lit(7)),
                                           false};
  const plan::PlanBox plan = plan::box(std::move(numeric));
  // The parsed statement only lets explain be called; the lines follow the plan built above, not
  // RETURN 1.
  std::vector<std::string> lines =
      explain(parser::parse_statement("EXPLAIN RETURN 1"), *plan, snapshot, {});
  // Three lines are one for each plan node: the numeric lookup, the text lookup and the empty
  // input. Adding a node to the plan means changing this count.
  lines.erase(lines.begin(), lines.begin() + 3);  // the tree
  return lines;
}

TEST(RouteTables, RouteLinesOfASnapshot) {
  using Lines = std::vector<std::string>;
  // It has the right label and a complete side-car, but the kind of an edge table, so it must stay
  // out of the node table positions.
  const SstDescriptor edges = [] {
    SstDescriptor d = node_table("Person", {"eq-numeric"});
    d.kind = SstKind::EdgesFwd;
    return d;
  }();
  // Neither table is in scope: one belongs to City, the other holds edges. The memtable is then
  // the sole source for both lookups.
  EXPECT_EQ(lookup_lines(*snapshot_of({node_table("City", {"eq-numeric"}), edges})),
            (Lines{"# route: Person.email \u2192 memtable (unique lookup; no SSTs in scope)",
                   "# route: Person.email \u2192 memtable (posting lookup; no SSTs in scope)"}));

  // Unique side-cars of the label's own tables answer text lookups, not numeric ones.
  EXPECT_EQ(
      lookup_lines(*snapshot_of({node_table("Person", {"unique"}), node_table("City", {"eq"}),
                                 node_table("Person", {"eq-numeric"}),
                                 node_table("Person", {"eq-numeric"})})),
      (Lines{"# route: Person.email \u2192 SCAN FALLBACK (numeric postings 2/3 SSTs; a "
             "compaction pass materializes the rest)",
             "# route: Person.email \u2192 index (posting lookup; posting sidecars 3/3 SSTs)"}));

  // A table of several labels without label counts is in scope; one whose counts lack the
  // label is not.
  SstDescriptor mixed = node_table("", {"eq"});
  // Its side-car is complete for numbers too, so if this table were wrongly taken into scope, both
  // counts in the expectation would change.
  SstDescriptor cities = node_table("", {"eq-numeric"});
  cities.label_index.emplace();
  // Id 1 is City, and its count of 10 equals the table's row_count; Person has no entry.
  cities.label_index->per_label_counts = {{1, 10}};
  // Three tables are in scope: the two Person tables and the mixed one. The first alone has
  // numeric postings, hence 1/3; the first and the mixed one serve text, hence 2/3, as the partial
  // side-car does not count.
  EXPECT_EQ(lookup_lines(*snapshot_of({node_table("Person", {"eq-numeric"}), mixed, cities,
                                       node_table("Person", {"eq-partial"})})),
            (Lines{"# route: Person.email \u2192 SCAN FALLBACK (numeric postings 1/3 SSTs; a "
                   "compaction pass materializes the rest)",
                   "# route: Person.email \u2192 SCAN FALLBACK (posting sidecars 2/3 SSTs; a "
                   "compaction pass materializes the rest)"}));
}

}  // namespace
}  // namespace zelkra::query::explain
