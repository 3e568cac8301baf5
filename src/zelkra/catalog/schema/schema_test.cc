/*
 * Tests the JSON form of a schema in both directions, the errors for malformed text, and equality.
 * A shared sample schema is written, compared with an exact text and read back; other cases start
 * from hand-written text, to reach forms that the writer does not produce. Error cases compare the
 * full message with its column, so they also fix the point at which reading stops.
 */
#include "zelkra/catalog/schema/schema.h"

#include <gtest/gtest.h>

#include "zelkra/catalog/records/catalog_test_util.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;
using testing::read_text;
using testing::write_text;
using SchemaJson = JsonRecord<Schema>;
using Kind = DataType::Kind;

// The braces fill PropertyDef by position, so the arguments must follow the order of its members.
PropertyDef prop(std::string name, DataType type, bool nullable = false, bool unique = false,
                 bool indexed = false) {
  return {std::move(name), type, nullable, unique, indexed};
}

// Covers both vector types, several plain types and different flag settings. Person is inserted
// before Doc, yet the written text has Doc first because the map sorts its keys.
Schema sample_schema() {
  Schema s;
  s.version = 7;
  s.labels["Person"] = {
      "Person",
      {prop("email", {Kind::Utf8}, false, true, true), prop("age", {Kind::Int32}, true),
       prop("embedding", {Kind::FloatVector, 384}), prop("codes", {Kind::Int8Vector, 3}),
       prop("extra", {Kind::Json}, true)}};
  s.labels["Doc"] = {"Doc", {}};
  s.edge_types["KNOWS"] = {"KNOWS",
                           "Person",
                           "Person",
                           {prop("since", {Kind::Date32}), prop("at", {Kind::TimestampMicrosUtc}),
                            prop("w", {Kind::Float64}), prop("raw", {Kind::Binary})}};
  s.edge_types["WROTE"] = {"WROTE", "Person", "Doc", {}};
  s.constraints = {{"uniq_Person_email", "Person", {"email"}, ConstraintKind::Unique}};
  // The second index lists b before a on purpose: the codec must keep that order, and the equality
  // test below relies on it.
  s.indexes = {{"idx_Person_age", "Person", {"age"}}, {"idx_Doc_a_b", "Doc", {"b", "a"}}};
  return s;
}

TEST(Schema, WritesCompactMembersInOrderAndReadsBack) {
  // A default marks a member that may be absent when read; the writer still puts out the empty
  // lists.
  EXPECT_EQ(write_text<SchemaJson>(Schema{}),
            R"({"version":0,"labels":{},"edge_types":{},"constraints":[],"indexes":[]})");
  const Schema s = sample_schema();
  const std::string text = write_text<SchemaJson>(s);
  // The text is compared exactly, so a change in member order, spacing or the spelling of a type
  // shows up here. Plain types appear as strings and vector types as objects with their dim.
  EXPECT_EQ(
      text,
      R"({"version":7,"labels":{"Doc":{"name":"Doc","properties":[]},"Person":{"name":"Person",)"
      R"("properties":[{"name":"email","data_type":"Utf8","nullable":false,"unique":true,)"
      R"("indexed":true},{"name":"age","data_type":"Int32","nullable":true,"unique":false,)"
      R"("indexed":false},{"name":"embedding","data_type":{"FloatVector":{"dim":384}},)"
      R"("nullable":false,"unique":false,"indexed":false},{"name":"codes",)"
      R"("data_type":{"Int8Vector":{"dim":3}},"nullable":false,"unique":false,)"
      R"("indexed":false},{"name":"extra","data_type":"Json","nullable":true,"unique":false,)"
      R"("indexed":false}]}},"edge_types":{"KNOWS":{"name":"KNOWS","src_label":"Person",)"
      R"("dst_label":"Person","properties":[{"name":"since","data_type":"Date32",)"
      R"("nullable":false,"unique":false,"indexed":false},{"name":"at",)"
      R"("data_type":"TimestampMicrosUtc","nullable":false,"unique":false,"indexed":false},)"
      R"({"name":"w","data_type":"Float64","nullable":false,"unique":false,"indexed":false},)"
      R"({"name":"raw","data_type":"Binary","nullable":false,"unique":false,"indexed":false}]},)"
      R"("WROTE":{"name":"WROTE","src_label":"Person","dst_label":"Doc","properties":[]}},)"
      R"("constraints":[{"name":"uniq_Person_email","label":"Person","properties":["email"],)"
      R"("kind":"Unique"}],"indexes":[{"name":"idx_Person_age","label":"Person",)"
      R"("properties":["age"]},{"name":"idx_Doc_a_b","label":"Doc","properties":["b","a"]}]})");
  EXPECT_EQ(read_text<SchemaJson>(text), s);
}

TEST(Schema, ReadsAbsentDefaultsAndAlternativeForms) {
  // Members come in another order than the tables. B and its property are in array form, one
  // vector gives its dim as [768], and the unknown members note and other are skipped. The key A
  // appears twice, with record names Other and A2.
  const Schema s = read_text<SchemaJson>(
      R"({"edge_types":{"E":{"name":"E","src_label":"A","dst_label":"B"}},"version":1,)"
      R"("labels":{"B":["B",[["p","Bool"]]],"a":{"name":"a","properties":[)"
      R"({"name":"v","data_type":{"FloatVector":[768]},"note":{"x":[1,{}]}},)"
      R"({"name":"w","data_type":{"Int8Vector":{"dim":0,"other":1}}},)"
      R"({"name":"i","data_type":{"Int64":null},"indexed":true}]},"A":{"name":"Other",)"
      R"("properties":[]},"A":{"name":"A2","properties":[]}}})");
  EXPECT_TRUE(s.constraints.empty() && s.indexes.empty());
  EXPECT_TRUE(s.edge_types.at("E").properties.empty());
  // Keys in byte order; a repeated key keeps the later value; the record's own name stays.
  std::vector<std::string> keys;
  for (const auto& [key, label] : s.labels) keys.push_back(key);
  // Capitals sort before small letters in byte order: A is 0x41, B is 0x42 and a is 0x61.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "a"}));
  EXPECT_EQ(s.labels.at("A").name, "A2");
  // ["p","Bool"] stops after data_type, so the three flags take their defaults.
  EXPECT_EQ(s.labels.at("B").properties, std::vector<PropertyDef>{prop("p", {Kind::Bool})});
  const auto& a = s.labels.at("a").properties;
  // An ASSERT, because the lines below index up to a[2] and would run past the end of a shorter
  // list.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], prop("v", {Kind::FloatVector, 768}));
  // A dim of 0 is accepted by the reader.
  EXPECT_EQ(a[1], prop("w", {Kind::Int8Vector, 0}));
  EXPECT_EQ(a[2], prop("i", {Kind::Int64}, false, false, true));
  // The array form of a schema may leave off its two lists.
  const Schema three = read_text<SchemaJson>(R"([3,{},{}])");
  EXPECT_EQ(three.version, 3u);
  EXPECT_TRUE(three.labels.empty() && three.constraints.empty());
  // An enum value may also be an object with a null body, like the plain data types.
  EXPECT_EQ(read_text<JsonEnum<ConstraintKind>>(R"({"Unique":null})"), ConstraintKind::Unique);
}

TEST(Schema, RefusesMalformedMembers) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and show where reading stopped. In {"version":1} the missing labels are
  // noticed at the closing brace, column 13. With version and labels both absent, version is
  // reported, being first in the field table. A null list is reported at its last character,
  // column 59, but a [ in place of a map at the column before it, 22. The dim 4294967296 is one
  // more than a u32 can hold.
  const Case cases[] = {
      {R"({"version":1,"labels":{},"edge_types":{},"constraints":null})",
       "invalid type: null, expected a sequence at line 1 column 59"},
      {R"({"edge_types":{}})", "missing field `version` at line 1 column 17"},
      {R"({"version":1})", "missing field `labels` at line 1 column 13"},
      {R"({"version":1,"labels":[],"edge_types":{}})",
       "invalid type: sequence, expected a map at line 1 column 22"},
      // A refused name in the last edge type fails the whole schema.
      {R"({"version":1,"labels":{"L":{"name":"L","properties":[{"name":"ok",)"
       R"("data_type":"Utf8"}]}},"edge_types":{"E":{"name":"E","src_label":"L",)"
       R"("dst_label":"L","properties":[{"name":"__x","data_type":"Utf8"}]}}})",
       "schema error: property name '__x' uses the reserved '__' prefix at line 1 column 198"},
      {R"({"version":1,"labels":{"L":{"name":"L","properties":[{"name":"p",)"
       R"("data_type":{"Int64":null,"Utf8":null}}]}},"edge_types":{}})",
       "expected value at line 1 column 97"},
      {R"({"version":1,"labels":{"L":{"name":"L","properties":[{"name":"p",)"
       R"("data_type":[]}]}},"edge_types":{}})",
       "expected value at line 1 column 78"},
      {R"({"version":1,"labels":{"L":{"name":"L","properties":[{"name":"p",)"
       R"("data_type":{"FloatVector":{"dim":4294967296}}}]}},"edge_types":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 109"},
      {R"({"version":1,"labels":{"L":{"name":"L","properties":[{"name":"p",)"
       R"("data_type":{"FloatVector":{}}}]}},"edge_types":{}})",
       "missing field `dim` at line 1 column 94"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<SchemaJson>(c.text), c.message) << c.text;
  // Reserved names are a rule of property definitions only: constraints and indexes may
  // list them.
  EXPECT_EQ(read_text<JsonRecord<IndexDef>>(R"(["i","L",["lsn","__x"]])").properties,
            (std::vector<std::string>{"lsn", "__x"}));
}

TEST(Schema, TextsWithEscapesRoundTrip) {
  Schema s;
  // The label holds a quote, a backslash followed by the letter t, a real tab and the control byte
  // 0x01; the property name holds a two-byte UTF-8 letter twice, and a slash.
  s.labels["q\"b\\t\tc\x01"] = {"q\"b\\t\tc\x01", {prop("\xc3\xa9t\xc3\xa9/x", {Kind::Utf8})}};
  const std::string text = write_text<SchemaJson>(s);
  EXPECT_NE(text.find(R"("q\"b\\t\tc\u0001")"), std::string::npos) << text;
  // Letters outside ASCII and the slash are written as they are, without escapes.
  EXPECT_NE(text.find("\"\xc3\xa9t\xc3\xa9/x\""), std::string::npos) << text;
  EXPECT_EQ(read_text<SchemaJson>(text), s);
}

TEST(Schema, TextThatIsNotUtf8IsNeverWritten) {
  Schema label_key;
  // 0xC3 opens a two-byte sequence whose second byte is absent. It sits in the map key alone,
  // since the record's name is a valid L, so the key itself must be checked.
  label_key.labels["L\xc3"] = {"L", {}};
  EXPECT_THROW(write_text<SchemaJson>(label_key), core::StorageError);
  Schema property;
  // Here the bad bytes are in a property name, so the check must also reach strings inside nested
  // records.
  property.labels["L"] = {"L", {prop("p\xed\xa0\x80", {Kind::Utf8})}};  // a surrogate
  EXPECT_THROW(write_text<SchemaJson>(property), core::StorageError);
}

TEST(Schema, EqualityIsMemberByMemberInOrder) {
  const Schema s = sample_schema();
  Schema copy = s;
  EXPECT_EQ(copy, s);
  // The same names in another order make the schemas unequal, though same_label_and_properties
  // would call these two lists equal.
  copy.indexes[1].properties = {"a", "b"};
  EXPECT_NE(copy, s);
  // The copy is restored before each change, so that a single difference decides each comparison.
  copy = s;
  // Property 2 is the FloatVector with dim 384, a type for which the dim counts.
  copy.labels["Person"].properties[2].data_type.dim = 385;
  EXPECT_NE(copy, s);
  copy = s;
  copy.constraints[0].name = "other";
  EXPECT_NE(copy, s);
  copy = s;
  // The same properties in another order are a different schema.
  std::swap(copy.labels["Person"].properties[0], copy.labels["Person"].properties[1]);
  EXPECT_NE(copy, s);
  // The dim of a non-vector type takes no part.
  EXPECT_EQ((DataType{Kind::Utf8, 0}), (DataType{Kind::Utf8, 5}));
}

}  // namespace
}  // namespace zelkra::catalog
