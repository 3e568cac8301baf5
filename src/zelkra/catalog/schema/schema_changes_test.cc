/*
 * Tests the schema edits on a small label map and the index definitions on lists with repeats and
 * changed order. The upsert steps share one map, so each step depends on what the earlier ones
 * left in it.
 */
#include "zelkra/catalog/schema/schema_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

using Names = std::vector<std::string>;

TEST(SchemaChanges, UpsertLabelPropertyAddsOrOnlyRaisesFlags) {
  std::map<std::string, LabelDef> labels;
  const DataType text{DataType::Kind::Utf8};
  upsert_label_property(labels, "P", "email", text, true, false);
  ASSERT_EQ(labels.at("P").name, "P");
  ASSERT_EQ(labels.at("P").properties.size(), 1u);
  // The reference points into the properties vector, which an append may reallocate, so the checks
  // after the next upserts look the property up again.
  const PropertyDef& email = labels.at("P").properties[0];
  EXPECT_TRUE(email.nullable);
  EXPECT_TRUE(email.unique);
  EXPECT_FALSE(email.indexed);
  // A second command never clears a flag and never changes the type.
  upsert_label_property(labels, "P", "email", DataType{DataType::Kind::Int64}, false, true);
  ASSERT_EQ(labels.at("P").properties.size(), 1u);
  EXPECT_TRUE(labels.at("P").properties[0].unique);
  EXPECT_TRUE(labels.at("P").properties[0].indexed);
  EXPECT_EQ(labels.at("P").properties[0].data_type, text);
  // A new name is appended behind email, hence position 1.
  upsert_label_property(labels, "P", "age", DataType{DataType::Kind::Int64}, false, true);
  EXPECT_EQ(labels.at("P").properties[1].name, "age");

  // Label Q does not exist yet, so the first refused name also creates it.
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "property name must be non-empty"},
           {"__x", "property name '__x' uses the reserved '__' prefix"}}) {
    try {
      // Reaching the line after this call means the name was accepted, which is recorded as a
      // failure without ending the loop.
      upsert_label_property(labels, "Q", name, text, false, false);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const core::StorageError& e) {
      EXPECT_EQ(e.kind(), core::StorageError::Kind::Core);
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // at() would throw if Q were absent, so this also checks that the label outlives both refusals.
  EXPECT_TRUE(labels.at("Q").properties.empty());
}

TEST(SchemaChanges, IndexDefinitionsCompareAsSetsOfNames) {
  const Names given{"b", "a", "b"};
  const IndexDef def = make_index_def("idx", "L", given);
  EXPECT_EQ(def.properties, (Names{"a", "b"}));
  EXPECT_TRUE(index_descriptor_matches(def, "L", Names{"a", "b"}));
  // Three names reduce to {a, b}, so the extra a makes no difference here, unlike in
  // IndexDef::same_label_and_properties.
  EXPECT_TRUE(index_descriptor_matches(def, "L", Names{"b", "a", "a"}));
  EXPECT_FALSE(index_descriptor_matches(def, "L", Names{"a"}));
  EXPECT_FALSE(index_descriptor_matches(def, "M", Names{"a", "b"}));
  // An index without properties matches an empty request.
  EXPECT_TRUE(index_descriptor_matches(make_index_def("e", "L", {}), "L", Names{}));
}

}  // namespace
}  // namespace zelkra::catalog
