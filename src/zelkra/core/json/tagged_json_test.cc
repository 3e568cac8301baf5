/*
 * Fixes the tagged JSON format from both sides: exact output for the value kinds, round trips,
 * accepted input forms, and the message and position of refusals. Small helpers turn a value, a
 * map or a failed read into a string, so most tests are tables compared as text. Decoded values
 * are compared through debug(), which shows the kind as well as the content. The last two tests
 * cover the nesting budget, where the expected columns follow from the byte length of the repeated
 * prefix.
 */
#include "zelkra/core/json/tagged_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelkra::core {
namespace {

std::string to_json(const Value& v) {
  std::string out;
  v.serialize_json(out);
  return out;
}

std::string map_to_json(const PropertyMap& m) {
  std::string out;
  json::serialize_property_map(m, out);
  return out;
}

// Returns the error text, or "(accepted)" when the read succeeds, so an unexpected success shows
// up as a plain text mismatch. Just JsonError is caught; another exception type would escape and
// fail the test.
std::string tagged_read_error(std::string_view text, bool as_map = false) {
  try {
    if (as_map) {
      value_json::properties_from_json(text);
    } else {
      value_json::value_from_json(text);
    }
    return "(accepted)";
  } catch (const JsonError& e) {
    return e.what();
  }
}

// Depth 2 with leaf 5 gives {"$list":[{"$list":[5]}]}. The opening part is 10 bytes and two
// containers per level, which the column and budget figures below rely on. An empty leaf leaves
// the innermost list empty.
std::string nested_lists(int depth, std::string_view leaf) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"$list\":[";
  s += leaf;
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

TEST(TaggedJson, WritesEachVariant) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    Value value;
    const char* json;
  };
  // Pairs to keep apart: I64 5 is written 5 and F64 5.0 keeps its fraction, or it would read back
  // as an integer. 1e-5 is written out while 1e-6 takes an exponent. The last case has a property
  // named "$date" inside "$map", where it is an ordinary name.
  const Case cases[] = {
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::i64(-42), "-42"},
      {Value::i64(5), "5"},
      {Value::i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::f64(5.0), "5.0"},
      {Value::f64(2.5), "2.5"},
      {Value::f64(1e16), "1e+16"},
      {Value::f64(1e-5), "0.00001"},
      {Value::f64(1e-6), "1e-6"},
      {Value::f64(-0.0), "-0.0"},
      {Value::f64(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value::f64(kNaN), "null"},
      {Value::f64(-INFINITY), "null"},
      {Value::str("Ada"), "\"Ada\""},
      {Value::str("\x01"), "\"\\u0001\""},
      {Value::str("/\xc3\xa9"), "\"/\xc3\xa9\""},
      {Value::str("q\"\\\n"), "\"q\\\"\\\\\\n\""},
      {Value::bytes({0, 17, 255}), "{\"$bytes\":[0,17,255]}"},
      {Value::bytes({}), "{\"$bytes\":[]}"},
      {Value::vec({0.25f, 1.0f, -3.5f}), "[0.25,1.0,-3.5]"},
      {Value::vec({0.1f, 1e13f, kInf}), "[0.1,1e+13,null]"},
      {Value::vec({}), "[]"},
      {Value::vec_i8({127, -64, 0}, 0.5f), "{\"$i8vec\":[0.5,[127,-64,0]]}"},
      {Value::vec_i8({}, 0.0f), "{\"$i8vec\":[0.0,[]]}"},
      {Value::date(19000), "{\"$date\":19000}"},
      {Value::date(-1), "{\"$date\":-1}"},
      {Value::datetime(1700000000000000), "{\"$datetime\":1700000000000000}"},
      {Value::list({Value::i64(1), Value::str("x"), Value::null()}), "{\"$list\":[1,\"x\",null]}"},
      {Value::list({}), "{\"$list\":[]}"},
      {Value::map({{"a", Value::i64(1)}}), "{\"$map\":{\"a\":1}}"},
      {Value::map({}), "{\"$map\":{}}"},
      {Value::map({{"$date", Value::list({Value::map({})})}}),
       "{\"$map\":{\"$date\":{\"$list\":[{\"$map\":{}}]}}}"},
  };
  // The debug text is added to a failure because several values share the output null.
  for (const auto& c : cases) EXPECT_EQ(to_json(c.value), c.json) << c.value.debug();
}

TEST(TaggedJson, PropertyMapsAreWrittenInByteOrderOfNames) {
  // Byte order puts capitals first: B is 0x42, a is 0x61 and b is 0x62.
  const PropertyMap map{{"b", Value::i64(1)}, {"B", Value::i64(2)}, {"a", Value::i64(3)}};
  EXPECT_EQ(map_to_json(map), R"({"B":2,"a":3,"b":1})");
  EXPECT_EQ(map_to_json({}), "{}");
}

TEST(TaggedJson, EveryVariantRoundTrips) {
  // Chosen at the edges: both int64_t limits, the smallest subnormal double 5e-324 and float
  // 1.4e-45f, the largest float, negative zero, a string holding a real NUL, and property names
  // that are empty, non-ASCII or look like a tag. Non-finite floats are left out because they are
  // written null and would not come back as the same value.
  const Value values[] = {
      Value::null(),
      Value::boolean(false),
      Value::i64(std::numeric_limits<int64_t>::max()),
      Value::i64(std::numeric_limits<int64_t>::min()),
      Value::f64(0.1),
      Value::f64(-0.0),
      Value::f64(1e300),
      Value::f64(5e-324),
      Value::f64(3.0),
      Value::str("tab\t quote\" nul" + std::string(1, '\0') + " \xf0\x9f\x98\x80"),
      Value::bytes({0, 128, 255}),
      Value::vec({0.1f, -1e-7f, 3.4028235e38f, 1.4e-45f}),
      Value::vec_i8({-128, 0, 127}, 0.007874016f),
      Value::date(std::numeric_limits<int32_t>::min()),
      Value::datetime(std::numeric_limits<int64_t>::max()),
      Value::list({Value::list({}), Value::map({{"k", Value::vec({})}}), Value::f64(1.5)}),
      Value::map({{"", Value::null()},
                  {"\xc3\xa9", Value::bytes({})},
                  {"$map", Value::map({{"x", Value::date(3)}})}}),
  };
  for (const auto& v : values) {
    const std::string text = to_json(v);
    // Comparing debug text also catches a change of kind, such as F64(3.0) coming back as I64(3),
    // and a lost sign on zero.
    EXPECT_EQ(value_json::value_from_json(text).debug(), v.debug()) << text;
  }
  PropertyMap props;
  // The names run from p0 to p16 and sort as text, so p10 is written before p2. That also gives an
  // order different from the one in which they were added.
  for (size_t i = 0; i < std::size(values); ++i) props.emplace("p" + std::to_string(i), values[i]);
  // Both maps are wrapped as Map values to make use of debug().
  EXPECT_EQ(Value::map(value_json::properties_from_json(map_to_json(props))).debug(),
            Value::map(props).debug());
}

TEST(TaggedJson, ReadsPlainAndTaggedForms) {
  struct Case {
    const char* json;
    const char* debug;
  };
  // The number cases mark the class boundaries. -0 becomes a float because an integer cannot hold
  // the sign; 2^64-1 still fits 64 bits and shows as -1; 2^64 does not fit and becomes a float;
  // 1e-400 underflows to 0.0. In a vector, 1e39 fits a double but not a float, hence inf. {} is
  // Null at value level, yet an empty map inside "$map".
  const Case cases[] = {
      {"5", "I64(5)"},
      {"5.0", "F64(5.0)"},
      {"-0", "F64(-0.0)"},
      {"-9223372036854775808", "I64(-9223372036854775808)"},
      {"18446744073709551615", "I64(-1)"},
      {"18446744073709551616", "F64(1.8446744073709552e19)"},
      {"1e-400", "F64(0.0)"},
      {" null ", "Null"},
      {"{}", "Null"},
      {"{ }", "Null"},
      {"[1,2.5]", "Vec([1.0, 2.5])"},
      {"[]", "Vec([])"},
      {"[1e39]", "Vec([inf])"},
      {"\"a\\u00e9\"", "Str(\"a\xc3\xa9\")"},
      {R"({"$list":[1,{"$date":3},[2]]})", "List([I64(1), Date(3), Vec([2.0])])"},
      {R"({"$map":{"b":true,"c":{"$map":{}}}})", "Map({\"b\": Bool(true), \"c\": Map({})})"},
      {R"({"$map":{"$date":1,"x":{}}})", "Map({\"$date\": I64(1), \"x\": Null})"},
      {R"({"$i8vec":[0.5,[127,-128]]})", "VecI8 { codes: [127, -128], scale: 0.5 }"},
      {R"({"$i8vec":[1,[]]})", "VecI8 { codes: [], scale: 1.0 }"},
      {R"({"$bytes":[0,255]})", "Bytes([0, 255])"},
      {R"({"$date":-2147483648})", "Date(-2147483648)"},
      {R"({"$datetime":-9223372036854775808})", "DateTime(-9223372036854775808)"},
      {"{\n \"$list\" : [ ]\n}", "List([])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_json::value_from_json(c.json).debug(), c.debug) << c.json;
  }
}

TEST(TaggedJson, ReadsPropertyMaps) {
  struct Case {
    const char* json;
    const char* debug;  // of the map as a Map value
  };
  // A repeated name keeps the later value, so "a" ends as 2. The outer {} is an empty map, while
  // {} as a property's value is Null, since the two go through different readers. Whitespace
  // around the whole object is accepted.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "Map({\"a\": I64(2)})"},
      {"{}", "Map({})"},
      {R"({"a":{}})", "Map({\"a\": Null})"},
      {R"({"a":null})", "Map({\"a\": Null})"},
      {R"({"b":1,"B":2,"a":3})", "Map({\"B\": I64(2), \"a\": I64(3), \"b\": I64(1)})"},
      {"  {\"a\":[]}  \n", "Map({\"a\": Vec([])})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::map(value_json::properties_from_json(c.json)).debug(), c.debug) << c.json;
  }
}

TEST(TaggedJson, RefusalsGiveTheirMessageAndPosition) {
  constexpr const char* kTagList =
      "expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`, `$i8vec`";
  struct Case {
    std::string json;
    std::string error;
  };
  // Columns count the bytes consumed on the line when the error arose. A wrong scalar is consumed
  // first, so [1,null] reports column 7, the end of null; a wrong array is not entered, so [[1]]
  // reports column 1. A second key is reported at its own end even when its value is malformed, as
  // in "x":[}, because that value is never read. "$datetime" refuses 18446744073709551615,
  // although a plain integer of that size is accepted.
  const Case cases[] = {
      {"[1,null]", "invalid type: null, expected f64 at line 1 column 7"},
      {"[\"x\"]", "invalid type: string \"x\", expected f64 at line 1 column 4"},
      {"[[1]]", "invalid type: sequence, expected f64 at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"$date":1,"$date":2})", "$date map must have exactly one key at line 1 column 18"},
      {R"({"$date":1,"$list":[]})", "$date map must have exactly one key at line 1 column 18"},
      {R"({"$datetime":1,"x":[})", "$datetime map must have exactly one key at line 1 column 18"},
      {R"({"$list":[],"a":1})", "$list map must have exactly one key at line 1 column 15"},
      {R"({"$map":{},"a":1})", "$map map must have exactly one key at line 1 column 14"},
      {R"({"$bytes":[],"a":1})", "$bytes map must have exactly one key at line 1 column 16"},
      {R"({"$i8vec":[0,[]],"a":1})", "$i8vec map must have exactly one key at line 1 column 20"},
      {R"({"$dates":1})",
       std::string("unknown field `$dates`, ") + kTagList + " at line 1 column 9"},
      {R"({"b":1})", std::string("unknown field `b`, ") + kTagList + " at line 1 column 4"},
      {R"({"$Date":[})", std::string("unknown field `$Date`, ") + kTagList + " at line 1 column 8"},
      {R"({"$i8vec":[0.5,[1,2],3]})", "trailing characters at line 1 column 22"},
      {R"({"$i8vec":[0.5,[1,2],]})", "trailing comma at line 1 column 22"},
      {R"({"$i8vec":[0.5]})", "invalid length 1, expected a tuple of size 2 at line 1 column 15"},
      {R"({"$i8vec":[]})", "invalid length 0, expected a tuple of size 2 at line 1 column 12"},
      {R"({"$i8vec":[0.5,[128]]})",
       "invalid value: integer `128`, expected i8 at line 1 column 19"},
      {R"({"$i8vec":[0.5,[1.0]]})",
       "invalid type: floating point `1.0`, expected i8 at line 1 column 19"},
      {R"({"$i8vec":[null,[]]})", "invalid type: null, expected f32 at line 1 column 15"},
      {R"({"$i8vec":[0.5,7]})",
       "invalid type: integer `7`, expected a sequence at line 1 column 16"},
      {R"({"$i8vec":5})",
       "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 11"},
      {R"({"$bytes":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"$bytes":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {R"({"$bytes":[1.0]})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
      {R"({"$bytes":"ab"})",
       "invalid type: string \"ab\", expected a sequence at line 1 column 14"},
      {R"({"$date":5.0})", "invalid type: floating point `5.0`, expected i32 at line 1 column 12"},
      {R"({"$date":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"$datetime":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 33"},
      {R"({"$list":5})", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
      {R"({"$map":[]})", "invalid type: sequence, expected a map at line 1 column 8"},
      {R"({"$date"})", "expected `:` at line 1 column 9"},
      {"nulL", "expected ident at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"}", "expected value at line 1 column 1"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"1e309", "number out of range at line 1 column 5"},
      {"{\"$list\":[1,\n  {\"$bytes\":[1,300]}]}",
       "invalid value: integer `300`, expected u8 at line 2 column 18"},
      {nested_lists(70, ""), "recursion limit exceeded at line 1 column 640"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_read_error(c.json), c.error) << c.json;
}

TEST(TaggedJson, PropertyMapRefusals) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The same refusals reached through a property map, with columns counted from the start of the
  // whole text: {"a": adds 5 bytes before the inner value. A bare array is refused unread, at
  // column 0, while the number 5 is consumed first and gives column 1.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected a map at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"a":{"$date":1,"$list":[]}})",
       "$date map must have exactly one key at line 1 column 23"},
      {R"({"a":{"b":1}})",
       "unknown field `b`, expected one of `$date`, `$datetime`, `$list`, "
       "`$map`, `$bytes`, `$i8vec` at line 1 column 9"},
      {R"({"a":{"$date":3.0}})",
       "invalid type: floating point `3.0`, expected i32 at line 1 "
       "column 17"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_read_error(c.json, true), c.error) << c.json;
}

TEST(TaggedJson, NestingBudgetCountsEveryObjectAndArray) {
  // The map's own object plus an object and an array per "$list" level: 1 + 63 * 2 = 127.
  const std::string ok = "{\"a\":" + nested_lists(63, "") + "}";
  // Checks just that the deepest allowed text is accepted; a JsonError thrown here would fail the
  // test.
  EXPECT_EQ(Value::map(value_json::properties_from_json(ok)).debug().size() > 0, true);
  // With 64 levels the 128th container is the object that opens level 64. It lies after 5 bytes of
  // {"a": and 63 levels of 10 bytes, so the refusal comes at 5 + 630 + 1 = 636.
  const std::string too_deep = "{\"a\":" + nested_lists(64, "") + "}";
  EXPECT_EQ(tagged_read_error(too_deep, true), "recursion limit exceeded at line 1 column 636");
  // A plain vector at the innermost level takes a unit too.
  EXPECT_EQ(tagged_read_error("{\"a\":" + nested_lists(62, "[]") + "}", true), "(accepted)");
  // With 63 levels the 127 units are used up, so the innermost [ is the 128th container, again at
  // column 636. With 62 levels the vector is number 126 and fits.
  EXPECT_EQ(tagged_read_error("{\"a\":" + nested_lists(63, "[]") + "}", true),
            "recursion limit exceeded at line 1 column 636");
}

// Very deep input must end in an error at the budget and not exhaust the stack. The text is never
// closed, which does not matter because the refusal comes long before its end.
TEST(TaggedJson, DeepInputIsRefusedAtTheBudget) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"$list\":[";
  // No outer map here, so 64 levels of two containers reach the 128th at the 64th [, which is byte
  // 64 * 10 = 640.
  EXPECT_EQ(tagged_read_error(deep), "recursion limit exceeded at line 1 column 640");
  std::string deep_maps;
  // Each level is 13 bytes and opens two objects, the tag object and the property map inside it.
  for (int i = 0; i < 100000; ++i) deep_maps += "{\"$map\":{\"a\":";
  // 63 full levels take 819 bytes, and the second { of level 64 is its 9th byte: 819 + 9 = 828.
  EXPECT_EQ(tagged_read_error(deep_maps), "recursion limit exceeded at line 1 column 828");
}

}  // namespace
}  // namespace zelkra::core
