/*
 * Checks the label nodes built from a small hand-made schema and the identifiers given to them.
 * The first test passes one label with a definition and one without, then compares the property
 * lists of both nodes through their debug text. The second works out the hash of a one-letter name
 * separately and compares it with the two halves of the identifier.
 */
#include "zelkra/query/exec/schema_overview.h"

#include <gtest/gtest.h>

namespace zelkra::query::exec::schema {
namespace {

std::string overview_debug(const RuntimeValue& value) {
  std::string out;
  RuntimeValue::append_debug(out, value);
  return out;
}

TEST(SchemaOverview, OneNodePerLabelWithItsIndexesAndConstraints) {
  catalog::Schema schema;
  catalog::LabelDef person{"Person", {}};
  // Only name and email are flagged as indexed, so age must be missing from the node's indexes
  // while the other two keep this order.
  for (const auto& [name, indexed] : {std::pair{"name", true}, {"age", false}, {"email", true}}) {
    catalog::PropertyDef p;
    p.name = name;
    p.indexed = indexed;
    person.properties.push_back(p);
  }
  schema.labels["Person"] = person;
  // Ghost has a constraint but no entry in schema.labels. With c1 on Ghost and c2 on Person, each
  // node must pick out its own constraint by label.
  schema.constraints.push_back({"c1", "Ghost", {"x"}});
  schema.constraints.push_back({"c2", "Person", {"email"}});
  const std::vector<RuntimeValue> rows = schema_overview_rows({"Person", "Ghost"}, schema);
  ASSERT_EQ(rows.size(), 2u);
  const NodeValue* person_node = rows[0].as_node();
  const NodeValue* ghost_node = rows[1].as_node();
  ASSERT_TRUE(person_node && ghost_node);
  EXPECT_EQ(person_node->labels, std::set<std::string>{"Person"});
  EXPECT_EQ(overview_debug(person_node->properties.at("indexes")),
            overview_debug(
                RuntimeValue::list({RuntimeValue::string("name"), RuntimeValue::string("email")})));
  EXPECT_EQ(overview_debug(person_node->properties.at("constraints")),
            overview_debug(RuntimeValue::list({RuntimeValue::string("c2")})));
  // A label without a definition: no indexes, its constraints all the same.
  EXPECT_EQ(overview_debug(ghost_node->properties.at("indexes")),
            overview_debug(RuntimeValue::list({})));
  EXPECT_EQ(overview_debug(ghost_node->properties.at("constraints")),
            overview_debug(RuntimeValue::list({RuntimeValue::string("c1")})));
  EXPECT_EQ(overview_debug(ghost_node->properties.at("name")),
            overview_debug(RuntimeValue::string("Ghost")));
}

TEST(SchemaOverview, NodeIdentifiersDependOnTheNameAlone) {
  // The empty name gives the two starting values.
  EXPECT_EQ(schema_overview_node_id("").to_string(), "84222325-cbf2-9ce4-cbf2-9ce484222325");
  // "a": plain FNV-1a 0xaf63dc4c8601ec8c; shifted (0x84222325cbf29ce4 ^ (0x61 << 17)) * prime.
  const uint64_t shifted = (0x84222325cbf29ce4ull ^ (0x61ull << 17)) * 0x100000001b3ull;
  const core::NodeId a = schema_overview_node_id("a");
  uint64_t high = 0, low = 0;
  // Puts the bytes back together most significant first: bytes 0 to 7 form the high half, bytes 8
  // to 15 the low half.
  for (int i = 0; i < 8; ++i) {
    high = high << 8 | a.bytes[i];
    low = low << 8 | a.bytes[8 + i];
  }
  EXPECT_EQ(high, shifted);
  EXPECT_EQ(low, 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(schema_overview_node_id("Person"), schema_overview_node_id("Person"));
  EXPECT_NE(schema_overview_node_id("Person"), schema_overview_node_id("person"));
}

}  // namespace
}  // namespace zelkra::query::exec::schema
