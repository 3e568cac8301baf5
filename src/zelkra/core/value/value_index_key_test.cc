/*
 * Pins the index keys of property values and the equality check that goes with them. One table
 * fixes the exact key text, a second test checks that string order follows value order, and the
 * last takes pairs whose keys may collide and checks what index equality answers. Together they
 * cover both halves of a lookup: finding candidates by key, then confirming them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::core {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Number keys are the bits of the double, made sortable. 1.0 is 3ff0000000000000 and gains the
// sign bit, giving bff0000000000000; -1 is bff0000000000000 and is inverted to 400fffffffffffff,
// which sorts below it. A nullopt key means the value cannot be indexed, whereas empty text has a
// key that is present and empty.
TEST(ValueIndexKey, WorkedExamplesAndKeylessValues) {
  struct Case {
    const char* name;
    Value value;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"integer 0", Value::i64(0), "n:8000000000000000"},
      {"float -0.0", Value::f64(-0.0), "n:8000000000000000"},
      {"float 0.0", Value::f64(0.0), "n:8000000000000000"},
      {"integer 1", Value::i64(1), "n:bff0000000000000"},
      {"float 1.0", Value::f64(1.0), "n:bff0000000000000"},
      {"integer -1", Value::i64(-1), "n:400fffffffffffff"},
      {"integer 10", Value::i64(10), "n:c024000000000000"},
      {"float 0.5", Value::f64(0.5), "n:bfe0000000000000"},
      {"float -0.5", Value::f64(-0.5), "n:401fffffffffffff"},
      {"+infinity", Value::f64(kInfinity), "n:fff0000000000000"},
      {"-infinity", Value::f64(-kInfinity), "n:000fffffffffffff"},
      {"2^53", Value::i64(9007199254740992), "n:c340000000000000"},
      {"2^53 + 1 rounds to 2^53", Value::i64(9007199254740993), "n:c340000000000000"},
      {"date 0", Value::date(0), "d:80000000"},
      {"date -1", Value::date(-1), "d:7fffffff"},
      {"date-time 0", Value::datetime(0), "t:8000000000000000"},
      {"date-time -1", Value::datetime(-1), "t:7fffffffffffffff"},
      {"bytes 00 ab 10", Value::bytes({0x00, 0xab, 0x10}), "x:00ab10"},
      {"empty bytes", Value::bytes({}), "x:"},
      {"false", Value::boolean(false), "b:0"},
      {"true", Value::boolean(true), "b:1"},
      {"text is its bytes", Value::str("b:1"), "b:1"},
      {"empty text has the empty key", Value::str(""), std::string()},
      {"null", Value::null(), std::nullopt},
      {"NaN", Value::f64(std::nan("")), std::nullopt},
      {"vector", Value::vec({1.0f}), std::nullopt},
      {"int8 vector", Value::vec_i8({1}, 0.5f), std::nullopt},
      {"list", Value::list({Value::i64(1)}), std::nullopt},
      {"map", Value::map({{"a", Value::i64(1)}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.index_key(), c.key) << c.name;
}

TEST(ValueIndexKey, KeysOfOneKindSortAsTheValues) {
  // Each run rises strictly within one key space; integers and floats share the first because both
  // are keyed as doubles. The sign bit is what the date rows exercise: INT32_MIN keys as
  // d:00000000, -1 as d:7fffffff and 0 as d:80000000. Empty bytes give x:, a prefix of x:00, and
  // so sort first.
  const std::vector<std::vector<Value>> ascending = {
      {Value::f64(-kInfinity), Value::i64(INT64_MIN), Value::i64(-10), Value::f64(-1.5),
       Value::i64(-1), Value::f64(-0.5), Value::i64(0), Value::f64(0.5), Value::i64(1),
       Value::i64(10), Value::i64(INT64_MAX), Value::f64(kInfinity)},
      {Value::date(INT32_MIN), Value::date(-1), Value::date(0), Value::date(1),
       Value::date(INT32_MAX)},
      {Value::datetime(INT64_MIN), Value::datetime(-1), Value::datetime(0),
       Value::datetime(INT64_MAX)},
      {Value::bytes({}), Value::bytes({0x00}), Value::bytes({0x00, 0x01}), Value::bytes({0xff})},
      {Value::boolean(false), Value::boolean(true)},
  };
  for (const auto& run : ascending) {
    for (size_t i = 1; i < run.size(); ++i) {
      // Comparing neighbours is enough, as string order is transitive. A value added to a run must
      // have a key, since dereferencing an empty optional is undefined.
      EXPECT_LT(*run[i - 1].index_key(), *run[i].index_key())
          << run[i - 1].debug() << " vs " << run[i].debug();
    }
  }
}

// Keys collide across values; index_equals is the check that tells them apart again. An
// integer equals a float when it rounds to it.
TEST(ValueIndexKey, IndexEqualsSeparatesCollidingKeys) {
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  // Doubles just above 2^53 are 2 apart, so 2^53 + 1 rounds to 2^53 while 2^53 + 2 is exact and
  // stays different. Two integers are compared as integers, which keeps 2^53 and 2^53 + 1 unequal
  // despite their common key. Values without a key, such as null, NaN and lists, are unequal even
  // to their own kind.
  const Case cases[] = {
      {"2^53 and 2^53 + 1 share a key", Value::i64(9007199254740992), Value::i64(9007199254740993),
       false},
      {"2^53 + 1 and the float it rounds to", Value::i64(9007199254740993),
       Value::f64(9007199254740992.0), true},
      {"2^53 + 2 and the float 2^53", Value::i64(9007199254740994), Value::f64(9007199254740992.0),
       false},
      {"2^53 and its float", Value::i64(9007199254740992), Value::f64(9007199254740992.0), true},
      {"text \"b:1\" and true share a key", Value::str("b:1"), Value::boolean(true), false},
      {"text \"x:00\" and bytes 00 share a key", Value::str("x:00"), Value::bytes({0}), false},
      {"1 and 1.0", Value::i64(1), Value::f64(1.0), true},
      {"1.0 and 1", Value::f64(1.0), Value::i64(1), true},
      {"1 and 1.5", Value::i64(1), Value::f64(1.5), false},
      {"-0.0 and 0.0", Value::f64(-0.0), Value::f64(0.0), true},
      {"0 and -0.0", Value::i64(0), Value::f64(-0.0), true},
      {"INT64_MAX and 2^63, the float it rounds to", Value::i64(INT64_MAX), Value::f64(0x1p63),
       true},
      {"INT64_MAX and the float below 2^63", Value::i64(INT64_MAX),
       Value::f64(std::nextafter(0x1p63, 0.0)), false},
      {"1 and +infinity", Value::i64(1), Value::f64(INFINITY), false},
      {"INT64_MIN and -2^63", Value::i64(INT64_MIN), Value::f64(-0x1p63), true},
      {"NaN and NaN", Value::f64(std::nan("")), Value::f64(std::nan("")), false},
      {"null and null", Value::null(), Value::null(), false},
      {"equal lists are not indexable", Value::list({}), Value::list({}), false},
      {"equal texts", Value::str("a"), Value::str("a"), true},
      {"equal dates", Value::date(3), Value::date(3), true},
      {"date and date-time", Value::date(0), Value::datetime(0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.index_equals(c.b), c.equal) << c.name;
}

}  // namespace
}  // namespace zelkra::core
