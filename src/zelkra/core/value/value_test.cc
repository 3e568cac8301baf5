/*
 * Checks the debug text of property values, the byte order of names in a property map and the
 * independence of copies, the last by reading both values back through their debug text.
 */
#include "zelkra/core/value/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelkra::core {
namespace {

TEST(Value, DebugTextOfEachVariant) {
  struct Case {
    Value value;
    const char* debug;
  };
  // The float rows sit on both sides of the switch to exponent form: 1e15 and 0.0001 are written
  // out, 1e16 and 0.00001 are not. The map row is built with b first and expects a first, because
  // the map sorts its names.
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::boolean(true), "Bool(true)"},
      {Value::i64(-5), "I64(-5)"},
      {Value::f64(1.0), "F64(1.0)"},
      {Value::f64(1e16), "F64(1e16)"},
      {Value::f64(1e15), "F64(1000000000000000.0)"},
      {Value::f64(0.00001), "F64(1e-5)"},
      {Value::f64(-0.0), "F64(-0.0)"},
      {Value::f64(0.0001), "F64(0.0001)"},
      {Value::f64(0.1 + 0.2), "F64(0.30000000000000004)"},
      {Value::f64(1e300), "F64(1e300)"},
      {Value::f64(9999999999999998.0), "F64(9999999999999998.0)"},
      {Value::str("line\nbreak 'q'"), "Str(\"line\\nbreak 'q'\")"},
      {Value::f64(NAN), "F64(NaN)"},
      {Value::f64(-INFINITY), "F64(-inf)"},
      {Value::str("a\"b"), "Str(\"a\\\"b\")"},
      {Value::str("caf\xc3\xa9\t"), "Str(\"caf\xc3\xa9\\t\")"},
      {Value::bytes({0, 17, 255}), "Bytes([0, 17, 255])"},
      {Value::bytes({}), "Bytes([])"},
      {Value::vec({1.0f, 0.5f, 0.1f}), "Vec([1.0, 0.5, 0.1])"},
      {Value::vec_i8({127, -64}, 1.0f / 127.0f), "VecI8 { codes: [127, -64], scale: 0.007874016 }"},
      {Value::date(19000), "Date(19000)"},
      {Value::datetime(1700000000000000), "DateTime(1700000000000000)"},
      {Value::list({Value::i64(1), Value::null()}), "List([I64(1), Null])"},
      {Value::map({{"b", Value::str("x")}, {"a", Value::i64(1)}}),
       "Map({\"a\": I64(1), \"b\": Str(\"x\")})"},
      {Value::map({}), "Map({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug(), c.debug);
}

TEST(Value, MapsOrderNamesByUnsignedBytes) {
  PropertyMap map;
  // The two-byte name starts with 0xc3, which is 195 unsigned and sorts after b at 98; compared as
  // signed char it would be negative and come before the letters.
  for (const char* name : {"b", "\xc3\xa9", "B", "ab", "a", ""}) map.emplace(name, Value());
  std::vector<std::string> names;
  for (const auto& [name, _] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "B", "a", "ab", "b", "\xc3\xa9"}));
}

TEST(Value, CopiesAreDeep) {
  Value original = Value::list({Value::map({{"k", Value::vec({1.0f})}})});
  Value copy = original;
  auto& inner = std::get<Value::List>(copy.data())[0];
  // `inner` refers into the copy's own list, so this replaces a vector two levels down; storage
  // shared with the original would show in its text below.
  std::get<PropertyMap>(inner.data())["k"] = Value::str("changed");
  EXPECT_EQ(original.debug(), "List([Map({\"k\": Vec([1.0])})])");
  EXPECT_EQ(copy.debug(), "List([Map({\"k\": Str(\"changed\")})])");
}

}  // namespace
}  // namespace zelkra::core
