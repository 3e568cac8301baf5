/*
 * Pins the exact strings that the debug, tagged JSON and catalog JSON writers give for 64-bit and
 * 32-bit floats. Small helpers turn the appending JSON writers into functions that return a
 * string, so one table row can hold a value beside its three expected texts. A last test parses
 * written text back and compares it with the starting value.
 */
#include "zelkra/core/text/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelkra::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string tagged(double v) {
  std::string s;
  append_float_tagged_json(s, v);
  return s;
}
// The float parameter selects the 32-bit overload; passed as a double, 0.1f would be written with
// the digits of its widened value.
std::string tagged32(float v) {
  std::string s;
  append_float_tagged_json(s, v);
  return s;
}
std::string catalog(double v) {
  std::string s;
  append_float_catalog_json(s, v);
  return s;
}
std::string catalog32(float v) {
  std::string s;
  append_float_catalog_json(s, v);
  return s;
}

TEST(FloatText, ThreeFormsOf64BitFloats) {
  struct Case {
    double value;
    const char* debug;
    const char* tagged;
    const char* catalog;
  };
  // 1e15 and 1e16 straddle the upper limit of plain notation. At 1e-5 the forms part: debug
  // already uses an exponent, while both JSON forms stay plain and switch at 1e-6.
  const Case cases[] = {
      {1.0, "1.0", "1.0", "1.0"},
      {0.5, "0.5", "0.5", "0.5"},
      {-0.0, "-0.0", "-0.0", "-0.0"},
      {0.0, "0.0", "0.0", "0.0"},
      {12.25, "12.25", "12.25", "12.25"},
      {250.0, "250.0", "250.0", "250.0"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000.0"},
      {1e16, "1e16", "1e+16", "1e16"},
      {-2.5e20, "-2.5e20", "-2.5e+20", "-2.5e20"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {1e-5, "1e-5", "0.00001", "0.00001"},
      {1e-6, "1e-6", "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7", "1.5e-7"},
      {0.1, "0.1", "0.1", "0.1"},
      {123456.789, "123456.789", "123456.789", "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308",
       "1.7976931348623157e308"},
      {5e-324, "5e-324", "5e-324", "5e-324"},
      {kNaN, "NaN", "null", "null"},
      {kInf, "inf", "null", "null"},
      {-kInf, "-inf", "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_debug_text(c.value), c.debug) << c.debug;
    EXPECT_EQ(tagged(c.value), c.tagged) << c.debug;
    EXPECT_EQ(catalog(c.value), c.catalog) << c.debug;
  }
}

TEST(FloatText, ThirtyTwoBitFloatsUseTheirOwnDigitsAndRange) {
  struct Case {
    float value;
    const char* debug;
    const char* tagged;
    const char* catalog;
  };
  // 1e13f is plain in debug but takes an exponent in JSON, whose 32-bit limit is lower; 1e-6f is
  // the reverse.
  const Case cases[] = {
      // Not the digits of the 64-bit widening (0.10000000149011612).
      {0.1f, "0.1", "0.1", "0.1"},
      {1.0f / 127.0f, "0.007874016", "0.007874016", "0.007874016"},
      {1e12f, "1000000000000.0", "1000000000000.0", "1000000000000.0"},
      {1e13f, "10000000000000.0", "1e+13", "1e13"},
      {1e-6f, "1e-6", "0.000001", "0.000001"},
      {1e-7f, "1e-7", "1e-7", "1e-7"},
      {-3.5f, "-3.5", "-3.5", "-3.5"},
      {std::numeric_limits<float>::infinity(), "inf", "null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_debug_text(c.value), c.debug) << c.debug;
    EXPECT_EQ(tagged32(c.value), c.tagged) << c.debug;
    EXPECT_EQ(catalog32(c.value), c.catalog) << c.debug;
  }
}

TEST(FloatText, WrittenTextReadsBackToTheSameFloat) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is already
  // 9007199254740992 before it is written.
  const double values[] = {
      0.1,     1.0 / 3.0,    2.0 / 3.0 * 1e-300, 9007199254740993.0, 1e22, 4.9406564584124654e-324,
      123e-20, 6.02214076e23};
  for (const double v : values) {
    for (const auto& text : {tagged(v), catalog(v), float_debug_text(v)}) {
      // The comparison is exact, with no tolerance, so NaN could not be listed above: it is
      // unequal even to itself.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

}  // namespace
}  // namespace zelkra::core
