/*
 * Pins the stored text of write records and the rules for reading it. The first tests fix exact
 * output bytes, the defaults of both input forms, and the full error text with its position. The
 * later ones are differential: NodeWriteRecord::from_json or EdgeWriteRecord::from_json gives the
 * expected result, and the flat, labels-only and single-property readings have to agree with it.
 * Records are compared through the `describe` overloads, which turn them into strings, so a
 * mismatch prints readable content.
 */
#include "zelkra/core/json/write_records.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_error.h"

namespace zelkra::core {
namespace {

// Each label is followed by a semicolon, so labels 3 and 1 give "[3;1;]" and a change of order
// shows. The debug text also carries the value's type, as in I64(2), so a number read back as
// another type fails the comparison.
std::string describe(const NodeWriteRecord& r) {
  std::string labels;
  for (const uint32_t l : r.labels) labels += std::to_string(l) + ";";
  return Value::map(r.properties).debug() + " v" + std::to_string(r.schema_version) + " [" +
         labels + "]";
}

TEST(WriteRecords, EncodesCompactJsonInMemberOrder) {
  EXPECT_EQ(NodeWriteRecord::to_json({{}, 3, {0, 2}}),
            R"({"properties":{},"schema_version":3,"labels":[0,2]})");
  // A node without labels still writes the empty array; the edge below has no such member.
  EXPECT_EQ(NodeWriteRecord::to_json({}), R"({"properties":{},"schema_version":0,"labels":[]})");
  EXPECT_EQ(EdgeWriteRecord::to_json({{}, 1}), R"({"properties":{},"schema_version":1})");
  // The names are given out of order and must come out sorted as born, emb, name. The version is
  // the largest u64 and the label the largest u32, so a detour through a signed or narrower type
  // would change the text.
  const NodeWriteRecord node{
      {{"name", Value::str("Ada")}, {"born", Value::date(-47000)}, {"emb", Value::vec({0.5f})}},
      18446744073709551615u,
      {4294967295u}};
  EXPECT_EQ(NodeWriteRecord::to_json(node),
            R"({"properties":{"born":{"$date":-47000},"emb":[0.5],"name":"Ada"},)"
            R"("schema_version":18446744073709551615,"labels":[4294967295]})");
  // The round trip is compared through `describe`, which covers properties, version and labels in
  // one string.
  EXPECT_EQ(describe(NodeWriteRecord::from_json(NodeWriteRecord::to_json(node))), describe(node));
  const EdgeWriteRecord edge{{{"w", Value::f64(0.25)}, {"l", Value::list({Value::null()})}}, 9};
  const EdgeWriteRecord back = EdgeWriteRecord::from_json(EdgeWriteRecord::to_json(edge));
  EXPECT_EQ(Value::map(back.properties).debug(), Value::map(edge.properties).debug());
  EXPECT_EQ(back.schema_version, 9u);
}

TEST(WriteRecords, DecodesObjectAndPositionalForms) {
  struct Case {
    const char* json;
    const char* record;
  };
  // Each input is paired with its `describe` text. "extra" appears twice because repeats are
  // refused only for known members, and "Labels" counts as unknown because names are matched with
  // their case. The repeated property "a" keeps 2, the later value.
  const Case cases[] = {
      {"{}", "Map({}) v0 []"},
      {"[]", "Map({}) v0 []"},
      {" {}\n", "Map({}) v0 []"},
      {R"({"labels":[1],"schema_version":2,"properties":{}})", "Map({}) v2 [1;]"},
      {R"({"extra":[1,{"a":2}],"schema_version":5,"extra":null})", "Map({}) v5 []"},
      {R"({"labels":[4294967295]})", "Map({}) v0 [4294967295;]"},
      {R"({"properties":{"a":1,"a":2}})", "Map({\"a\": I64(2)}) v0 []"},
      {R"([{},7])", "Map({}) v7 []"},
      {R"([{"x":true},7,[3,1]])", "Map({\"x\": Bool(true)}) v7 [3;1;]"},
      {R"({"Labels":[1]})", "Map({}) v0 []"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(NodeWriteRecord::from_json(c.json)), c.record) << c.json;
  }
}

TEST(WriteRecords, NodeAndEdgeRecordsReadAsEachOther) {
  // The labels are skipped as an unknown member and must not disturb the version or the
  // properties.
  const EdgeWriteRecord edge =
      EdgeWriteRecord::from_json(R"({"properties":{"a":1},"schema_version":3,"labels":[1,2]})");
  EXPECT_EQ(edge.schema_version, 3u);
  EXPECT_EQ(Value::map(edge.properties).debug(), "Map({\"a\": I64(1)})");
  // The edge text has no labels member, so the node keeps its empty default.
  const NodeWriteRecord node = NodeWriteRecord::from_json(EdgeWriteRecord::to_json({{}, 4}));
  EXPECT_EQ(describe(node), "Map({}) v4 []");
}

TEST(WriteRecords, RefusalsAreJsonStorageErrors) {
  struct Case {
    bool edge;
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {false, R"({"properties":{},"properties":{}})",
       "duplicate field `properties` at line 1 column 29"},
      {false, R"({"labels":[],"labels":[]})", "duplicate field `labels` at line 1 column 21"},
      {false, R"({"schema_version":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {false, R"({"schema_version":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {false, R"({"labels":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {false, R"({"labels":[-1]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {false, R"({"labels":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {false, R"({"properties":[]})", "invalid type: sequence, expected a map at line 1 column 14"},
      {false, R"([{},7,[1],0])", "trailing characters at line 1 column 11"},
      {false, R"([{},7,[1],])", "trailing comma at line 1 column 11"},
      {true, R"([{},1,[]])", "trailing characters at line 1 column 7"},
      {false, "5", "invalid type: integer `5`, expected struct NodeWriteRecord at line 1 column 1"},
      {false, "null", "invalid type: null, expected struct NodeWriteRecord at line 1 column 4"},
      {true, "\"x\"",
       "invalid type: string \"x\", expected struct EdgeWriteRecord at line 1 column 3"},
      {false, "{} x", "trailing characters at line 1 column 4"},
      {false, "", "EOF while parsing a value at line 1 column 0"},
      {false, R"({"extra":[1,}],"schema_version":1})", "expected value at line 1 column 13"},
      {false, "{\"properties\":{\n\"a\":{\"$date\":1,\"b\":2}}}",
       "$date map must have exactly one key at line 2 column 18"},
  };
  for (const auto& c : cases) {
    try {
      if (c.edge) {
        EdgeWriteRecord::from_json(c.json);
      } else {
        NodeWriteRecord::from_json(c.json);
      }
      // Reached only when the call above did not throw, so input that is wrongly accepted fails
      // the test instead of passing unnoticed.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), StorageError::Kind::Json);
      EXPECT_EQ(e.what(), "json error: " + c.error) << c.json;
      // The original JsonError has to stay reachable as the cause, beyond its text being copied
      // into the message.
      ASSERT_NE(e.cause_as<JsonError>(), nullptr);
    }
  }
}

// Prints entries in list order without sorting them, so a wrong order or a leftover repeat in a
// flat reading stays visible.
std::string describe(const PropertyList& properties) {
  std::string out;
  for (const auto& [name, value] : properties) out += name + "=" + value.debug() + ";";
  return out;
}

// Goes through a PropertyList so that map and list content print in the same format and can be
// compared directly.
std::string describe(const PropertyMap& properties) {
  return describe(PropertyList(properties.begin(), properties.end()));
}

// The flat readings give NodeWriteRecord::from_json's content, or its refusal, whatever the
// order of the stored names; one scratch list (and one set of read_into buffers) serves every
// call, failed ones included.
TEST(WriteRecords, FlatNodeRecordsReadAsNodeRecords) {
  // The mixed case b:1, a:2, b:3, a:4, c:5, a:6 has to come out as a:6, b:3, c:5, which needs both
  // the sort and the removal of repeats. The case with an empty name and both "z" and "Z" checks
  // the sort order itself. Some refused inputs fail after entries have been read, so they leave
  // the shared buffers partly filled for the case that follows.
  const char* cases[] = {
      "{}",
      "[]",
      R"([{"x":true},7,[3,1]])",
      R"({"labels":[1],"schema_version":2,"properties":{"a":1,"b":{"$map":{"d":1,"c":2}}}})",
      R"({"properties":{"b":1,"a":2}})",
      R"({"properties":{"b":1,"a":2,"b":3,"a":4,"c":5,"a":6}})",
      R"({"properties":{"a":1,"a":2}})",
      R"({"properties":{"\u00e9":1,"z":2,"":3,"Z":4}})",
      R"({"properties":{"a":1,"b":{"$date":1,"c":2}}})",
      R"({"properties":{"a":1,"b":2,"c":}})",
      R"({"properties":{},"properties":{}})",
      R"({"properties":{"a":1}})",
      R"({"properties":[]})",
      R"([{"a":1},1,[1],0])",
      R"({"schema_version":3})",
      "5",
  };
  PropertyList scratch, reused;
  // Starts from values that are not defaults: if read_into did not reset its outputs, the first
  // case, {}, would show v99 and label 9.
  uint64_t reused_version = 99;
  std::vector<uint32_t> reused_labels{9};
  for (const char* json : cases) {
    // Each string receives either the content or the error text, so one comparison also catches a
    // reader that accepts what another refuses.
    std::string expected, got, got_into;
    try {
      const NodeWriteRecord record = NodeWriteRecord::from_json(json);
      expected = describe(record.properties) + " " + describe(record);
    } catch (const StorageError& e) {
      expected = e.what();
    }
    try {
      const FlatNodeWriteRecord record = FlatNodeWriteRecord::from_json(json, scratch);
      // The list is described twice on purpose. Rebuilding a PropertyMap for the second part would
      // hide a wrong order or a repeat, and the first part shows them.
      got = describe(record.properties) + " " +
            describe(NodeWriteRecord{{record.properties.begin(), record.properties.end()},
                                     record.schema_version,
                                     record.labels});
    } catch (const StorageError& e) {
      got = e.what();
    }
    try {
      FlatNodeWriteRecord::read_into(json, reused, reused_version, reused_labels);
      got_into =
          describe(reused) + " " +
          describe(NodeWriteRecord{{reused.begin(), reused.end()}, reused_version, reused_labels});
    } catch (const StorageError& e) {
      got_into = e.what();
    }
    EXPECT_EQ(got, expected) << json;
    EXPECT_EQ(got_into, expected) << json;
  }
}

// Differential: the labels-only read gives from_json's labels for every well-formed record and
// refuses what is not a record's shape (properties are skipped, so their values go unchecked).
TEST(WriteRecords, LabelsOnlyReadGivesTheRecordsLabels) {
  // Aimed at the skipping: a "]" inside a string must not end anything early, "labels" nested
  // under "extra" must not be taken for the record's own, and 5,0,5 keeps both its order and its
  // repeat.
  const char* records[] = {
      "{}",
      "[]",
      R"([{"x":true},7,[3,1]])",
      R"({"labels":[1],"schema_version":2,"properties":{"a":1,"b":{"$map":{"d":1,"c":2}}}})",
      R"({"properties":{"a":"]","c":{"$map":{"d":1}}},"labels":[5,0,5]})",
      R"({"labels":[4294967295]})",
      R"({"Labels":[1],"extra":{"labels":[2]}})",
  };
  for (const char* json : records) {
    EXPECT_EQ(NodeWriteRecord::labels_from_json(json), NodeWriteRecord::from_json(json).labels)
        << json;
  }
  // The fourth input shows that skipped properties still need valid syntax, and the fifth that a
  // repeated member is refused even when its value is not kept.
  const char* refused[] = {
      "5",
      R"({"labels":[1],"labels":[2]})",
      R"({"labels":[-1]})",
      R"({"properties":{"a":1,"b":2,"c":}})",
      R"({"properties":{},"properties":{}})",
      R"([{"a":1},1,[1],0])",
  };
  for (const char* json : refused) {
    EXPECT_THROW(NodeWriteRecord::labels_from_json(json), StorageError) << json;
  }
}

// Differential: reading one property gives from_json's value of it (or none) for every
// well-formed edge record, the later value of a repeated name included.
TEST(WriteRecords, OnePropertyReadGivesTheRecordsValue) {
  // The name has to match a whole key at the top level of the properties: "weight" also appears
  // inside a nested $map, as a string value, and as part of "weights", and none of these may be
  // returned.
  const char* records[] = {
      "{}",
      "[]",
      R"({"properties":{"weight":2.5},"schema_version":1})",
      R"({"properties":{"a":{"$map":{"weight":1}},"weight":-7,"z":"weight"}})",
      R"({"properties":{"weight":1,"weight":3.25}})",
      R"({"properties":{"weight":{"$list":[1]}}})",
      R"({"properties":{"weights":1,"Weight":2}})",
      R"([{"weight":18446744073709551615},4])",
      R"({"properties":{"weight":null}})",
  };
  for (const char* json : records) {
    const PropertyMap all = EdgeWriteRecord::from_json(json).properties;
    const auto it = all.find("weight");
    const std::optional<Value> one = EdgeWriteRecord::property_from_json(json, "weight");
    // Has to stop the test on a mismatch, because the code below dereferences `it` whenever a
    // value was returned. It also keeps a property holding null apart from a property that is
    // absent.
    ASSERT_EQ(one.has_value(), it != all.end()) << json;
    if (one) {
      EXPECT_EQ(one->debug(), it->second.debug()) << json;
    }
  }
  // The last input has valid JSON syntax but an unknown tag. It must be refused because the
  // requested property is decoded, not skipped.
  for (const char* json : {R"({"properties":{"a":}})", R"({"properties":[1]})", "5",
                           R"({"properties":{"weight":{"$nope":1}}})"}) {
    EXPECT_THROW(EdgeWriteRecord::property_from_json(json, "weight"), StorageError) << json;
  }
}

TEST(WriteRecords, NestingIsBoundedByTheReader) {
  // Lists nested 100000 deep inside a property value have to end in a StorageError, not in an
  // exhausted stack.
  std::string deep = "{\"properties\":{\"a\":";
  for (int i = 0; i < 100000; ++i) deep += "{\"$list\":[";
  EXPECT_THROW(NodeWriteRecord::from_json(deep), StorageError);
  // Skipped members may nest arbitrarily deep.
  const std::string skipped =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"schema_version\":2}";
  // Reading version 2 after the nested arrays shows that the skip stopped exactly at the end of
  // the member.
  EXPECT_EQ(NodeWriteRecord::from_json(skipped).schema_version, 2u);
}

}  // namespace
}  // namespace zelkra::core
