/*
 * Pins the column layout of node tables and the rule for accepting a stored one. The first two
 * tests compare Arrow's text form of the built schema and types with literal strings, so a change
 * in name, order, type or nullability shows up as a text difference. The last test builds one
 * expected schema, applies one edit per case and checks whether the result still matches.
 */
#include "zelkra/storage/sst/nodes/node_sst_schema.h"

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelkra/storage/testing/node_sst_test_rows.h"

namespace zelkra::storage::sst::nodes {
namespace {

using catalog::DataType;
using testing::property;

// Renders each column as name:type, with "?" when the column is nullable and a space after every
// column, the last included, which is why the expected strings end in a space. Nullability of list
// items comes from Arrow's own type text, which adds "not null" only for items that cannot be
// null.
std::string columns_of(const arrow::Schema& schema) {
  std::string text;
  for (const auto& field : schema.fields()) {
    text += field->name() + ":" + field->type()->ToString() + (field->nullable() ? "?" : "") + " ";
  }
  return text;
}

TEST(NodeSstSchema, FixedColumnsAroundPropertiesInDefinitionOrder) {
  // With no properties, the two runs of fixed columns stand directly next to each other.
  EXPECT_EQ(columns_of(*node_sst_schema({})),
            "node_id:fixed_size_binary[16] tombstone:bool lsn:uint64 __labels:list<item: uint32> "
            "__overflow_json:string? __schema_version:uint64 ");

  // The names are deliberately out of alphabetical order, so a schema that sorted its properties
  // would fail here.
  const std::vector<catalog::PropertyDef> properties = {
      property("b", DataType::Kind::Int64),
      property("a", DataType::Kind::Utf8),
  };
  EXPECT_EQ(columns_of(*node_sst_schema(properties)),
            "node_id:fixed_size_binary[16] tombstone:bool lsn:uint64 __labels:list<item: uint32> "
            "prop_b:int64? prop_a:string? __overflow_json:string? __schema_version:uint64 ");
  const auto schema = node_sst_schema(properties);
  // Arrow returns a null pointer when no metadata was ever attached, so this tells absent metadata
  // from an empty set.
  EXPECT_EQ(schema->metadata(), nullptr);
  for (const auto& field : schema->fields()) EXPECT_EQ(field->metadata(), nullptr);
}

TEST(NodeSstSchema, DeclaredTypesMapToColumnTypes) {
  struct Case {
    DataType type;
    std::string arrow;
  };
  // Only the vector kinds need a dim. With 3, the float vector becomes a list of three items,
  // while the int8 vector becomes 3 codes plus 4 scale bytes, 7 in all.
  const Case cases[] = {
      {{DataType::Kind::Bool}, "bool"},
      {{DataType::Kind::Int32}, "int32"},
      {{DataType::Kind::Int64}, "int64"},
      {{DataType::Kind::Float32}, "float"},
      {{DataType::Kind::Float64}, "double"},
      {{DataType::Kind::Utf8}, "string"},
      {{DataType::Kind::LargeUtf8}, "large_string"},
      {{DataType::Kind::Binary}, "binary"},
      {{DataType::Kind::Date32}, "date32[day]"},
      {{DataType::Kind::TimestampMicrosUtc}, "timestamp[us, tz=UTC]"},
      {{DataType::Kind::FloatVector, 3}, "fixed_size_list<item: float not null>[3]"},
      {{DataType::Kind::Int8Vector, 3}, "fixed_size_binary[7]"},
      {{DataType::Kind::Json}, "string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(property_arrow_type(c.type)->ToString(), c.arrow) << c.arrow;
  }
}

TEST(NodeSstSchema, MatchComparesNamesAndDeepTypesButNotTopLevelNullability) {
  const std::vector<catalog::PropertyDef> properties = {
      property("age", DataType::Kind::Int64),
      property("v", DataType::Kind::FloatVector, 2),
      property("at", DataType::Kind::TimestampMicrosUtc),
  };
  // The edits below address columns by index: 0 to 3 are the leading fixed columns, 4 is prop_age,
  // 5 is prop_v and 6 is prop_at. Adding a property or a leading column shifts these numbers.
  const auto expected = node_sst_schema(properties);
  using Edit = std::function<std::shared_ptr<arrow::Schema>(const arrow::Schema&)>;
  // The returned edit runs after this call has ended, so it captures the index and field by value.
  // SetField returns a new schema, which leaves the expected one unchanged for the next case.
  const auto replace = [](int i, std::shared_ptr<arrow::Field> field) -> Edit {
    return [=](const arrow::Schema& s) { return s.SetField(i, field).ValueOrDie(); };
  };
  struct Case {
    const char* name;
    Edit edit;
    bool matches;
  };
  // Only the first three cases match: an exact copy, and changes to a column's own nullability or
  // metadata. The same kind of change one level down, on list items, must fail because it alters
  // the type. Names and zones are compared as text, so "prop_Age" differs from "prop_age", and
  // "+00:00" from "UTC" although both mean the same offset.
  const Case cases[] = {
      {"same", [](const arrow::Schema& s) { return std::make_shared<arrow::Schema>(s); }, true},
      {"property column not nullable", replace(4, arrow::field("prop_age", arrow::int64(), false)),
       true},
      {"field metadata",
       replace(4, arrow::field("prop_age", arrow::int64(), true,
                               arrow::key_value_metadata({"k"}, {"v"}))),
       true},
      {"label items not nullable",
       replace(3, arrow::field("__labels", arrow::list(arrow::field("item", arrow::uint32(), false)),
                               false)),
       false},
      {"label items renamed",
       replace(3, arrow::field("__labels",
                               arrow::list(arrow::field("element", arrow::uint32(), true)), false)),
       false},
      {"vector items nullable",
       replace(5, arrow::field("prop_v",
                               arrow::fixed_size_list(arrow::field("item", arrow::float32()), 2))),
       false},
      {"vector width",
       replace(5, arrow::field("prop_v", arrow::fixed_size_list(
                                             arrow::field("item", arrow::float32(), false), 3))),
       false},
      {"timestamp zone",
       replace(6, arrow::field("prop_at", arrow::timestamp(arrow::TimeUnit::MICRO, "+00:00"))),
       false},
      {"timestamp unit",
       replace(6, arrow::field("prop_at", arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"))), false},
      {"renamed", replace(4, arrow::field("prop_Age", arrow::int64())), false},
      {"columns swapped",
       [](const arrow::Schema& s) {
         // Works on a copy of the field list. The same columns remain, with prop_age and prop_at
         // trading places, so only a comparison by position can reject the result.
         auto fields = s.fields();
         std::swap(fields[4], fields[6]);
         return arrow::schema(fields);
       },
       false},
      {"one column fewer", [](const arrow::Schema& s) { return s.RemoveField(4).ValueOrDie(); },
       false},
  };
  // The edited schema is passed as the stored side, and the case name identifies the failing edit
  // in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(node_sst_schema_matches(*c.edit(*expected), *expected), c.matches) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
