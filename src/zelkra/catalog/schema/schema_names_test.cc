/*
 * Tests the default names, the index and property lookups, and the rules for property names.
 * Lookup results are compared by address, which tells apart entries that share a name. The name
 * rules run from a table of accepted and refused names, with exact error texts.
 */
#include "zelkra/catalog/schema/schema_names.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

using Names = std::vector<std::string>;

TEST(SchemaNames, DefaultNamesJoinLabelAndProperties) {
  EXPECT_EQ(default_constraint_name("Person", Names{"email"}), "uniq_Person_email");
  EXPECT_EQ(default_constraint_name("Person", Names{"first", "last"}), "uniq_Person_first_last");
  EXPECT_EQ(default_constraint_name("Person", Names{}), "uniq_Person_");
  EXPECT_EQ(default_index_name("Doc", Names{"a", "b"}), "idx_Doc_a_b");
}

TEST(SchemaNames, IndexLookupsMatchByNameAndByPropertyMultiset) {
  const IndexDef index{"i", "L", {"b", "a"}};
  EXPECT_TRUE(index.same_label_and_properties("L", Names{"a", "b"}));
  EXPECT_FALSE(index.same_label_and_properties("L", Names{"a"}));
  // The repeated a makes three names against two, so the lists differ although they hold the same
  // distinct names.
  EXPECT_FALSE(index.same_label_and_properties("L", Names{"a", "a", "b"}));
  EXPECT_FALSE(index.same_label_and_properties("l", Names{"a", "b"}));
  EXPECT_TRUE((IndexDef{"j", "L", {}}).same_label_and_properties("L", Names{}));
  // Both lists have two names, so the length test passes and the sorted contents decide.
  EXPECT_FALSE((IndexDef{"j", "L", {"a", "a"}}).same_label_and_properties("L", Names{"a", "b"}));

  // Two indexes are called x, on different labels; the lookup takes no label, so the earlier one
  // is expected.
  const std::vector<IndexDef> indexes{{"x", "L", {"a"}}, {"y", "L", {"b"}}, {"x", "M", {}}};
  EXPECT_EQ(find_index_by_name(indexes, "x"), &indexes[0]);
  EXPECT_EQ(find_index_by_name(indexes, "y"), &indexes[1]);
  EXPECT_EQ(find_index_by_name(indexes, "z"), nullptr);

  // The two b entries differ in type, Bool by default and then Utf8, which makes it visible if the
  // later one were returned.
  const LabelDef label{"L", {{"a", {}}, {"b", {}}, {"b", {DataType::Kind::Utf8}}}};
  // Only the front of the request, b, is searched for; a stands earlier in the label but is not
  // the one returned.
  EXPECT_EQ(find_first_property_def(&label, Names{"b", "a"}), &label.properties[1]);
  EXPECT_EQ(find_first_property_def(&label, Names{"c"}), nullptr);
  EXPECT_EQ(find_first_property_def(nullptr, Names{"a"}), nullptr);
  const LabelDef empty{"E", {}};
  EXPECT_EQ(find_first_property_def(&empty, Names{"a"}), nullptr);
}

TEST(SchemaNames, PropertyNamesClearOfEngineColumns) {
  struct Case {
    const char* name;
    const char* error;  // null: accepted
  };
  // The accepted names are near misses: prop lacks the underscore of the reserved prefix, _x has a
  // single underscore, and LSN differs from lsn in case. The bare prefixes "__" and "prop_" are
  // refused too, since a name starts with itself.
  const Case cases[] = {
      {"", "schema error: property name must be non-empty"},
      {"__x", "schema error: property name '__x' uses the reserved '__' prefix"},
      {"__", "schema error: property name '__' uses the reserved '__' prefix"},
      {"prop_", "schema error: property name 'prop_' uses the reserved 'prop_' prefix"},
      {"prop_name", "schema error: property name 'prop_name' uses the reserved 'prop_' prefix"},
      {"lsn", "schema error: property name 'lsn' collides with an engine-managed column"},
      {"tombstone",
       "schema error: property name 'tombstone' collides with an engine-managed column"},
      {"node_id", "schema error: property name 'node_id' collides with an engine-managed column"},
      {"x", nullptr},
      {"_", nullptr},
      {"_x", nullptr},
      {"prop", nullptr},
      {"propx", nullptr},
      {"Prop_x", nullptr},
      {"LSN", nullptr},
      {"lsn2", nullptr},
      {"Tombstone", nullptr},
      {"node_ids", nullptr},
  };
  for (const Case& c : cases) {
    // A null error marks an accepted name and must be handled before the string comparison below.
    if (!c.error) {
      EXPECT_NO_THROW(validate_property_name(c.name)) << c.name;
      continue;
    }
    try {
      validate_property_name(c.name);
      // Without this, a name wrongly accepted would pass unnoticed, because the expectations sit
      // in the catch block.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const core::CoreError& e) {
      EXPECT_EQ(e.kind(), core::CoreError::Kind::Schema);
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  try {
    validate_property_name("lsn");
  } catch (const core::CoreError& e) {
    // Wrapping keeps the whole CoreError text and puts "core error: " before it, as
    // upsert_label_property does with a refused name.
    EXPECT_STREQ(core::StorageError::core(e).what(),
                 "core error: schema error: property name 'lsn' collides with an engine-managed "
                 "column");
  }
}

}  // namespace
}  // namespace zelkra::catalog
