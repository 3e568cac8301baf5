/*
 * Checks, by exact comparison over tables of cases, how floats become signed 8-bit codes with one
 * shared scale and which property values can be read as float components.
 */
#include "zelkra/core/value/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace zelkra::core {
namespace {

// The scale is the largest finite magnitude over 127, so {1.0, -0.5} gives 1/127 and -0.5 lands on
// -63.5, rounded away from zero to -64. NaN and infinities take code 0 and do not count towards
// the maximum.
TEST(QuantizeI8, SymmetricCodesWithHalvesAwayFromZero) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    std::vector<int8_t> codes;
    float scale;
  };
  const Case cases[] = {
      {{}, {}, 0.0f},
      {{0.0f, -0.0f}, {0, 0}, 0.0f},
      {{kNaN, kInf}, {0, 0}, 0.0f},
      {{127.0f, 63.5f, -63.5f, 0.5f}, {127, 64, -64, 1}, 1.0f},
      {{1.0f, -0.5f, kNaN, kInf}, {127, -64, 0, 0}, 1.0f / 127.0f},
      {{-2.0f, 1.0f, -kInf}, {-127, 64, 0}, 2.0f / 127.0f},
      // A subnormal maximum: the scale underflows to 0 and the quotients saturate.
      {{1e-45f, -1e-45f}, {127, -127}, 0.0f},
  };
  for (const auto& c : cases) {
    const VecI8 q = quantize_i8(c.values);
    EXPECT_EQ(q.codes, c.codes);
    EXPECT_EQ(q.scale, c.scale);
  }
}

// An empty list yields an empty vector, not nullopt: having no components differs from not being a
// vector. One unsuitable element rejects the whole list.
TEST(VectorComponents, ValuesThatStandForAVector) {
  struct Case {
    const char* what;
    Value value;
    std::optional<std::vector<float>> components;
  };
  const Case cases[] = {
      {"float vector", Value::vec({0.5f, -1.0f}), std::vector<float>{0.5f, -1.0f}},
      {"int8 vector", Value::vec_i8({2, -4}, 0.5f), std::vector<float>{1.0f, -2.0f}},
      {"numbers rounded to float", Value::list({Value::i64(3), Value::f64(0.1)}),
       std::vector<float>{3.0f, 0.1f}},
      {"empty list", Value::list({}), std::vector<float>{}},
      {"a list holding text", Value::list({Value::f64(1.0), Value::str("x")}), std::nullopt},
      {"a nested list", Value::list({Value::list({Value::f64(1.0)})}), std::nullopt},
      {"text", Value::str("1,2"), std::nullopt},
      {"null", Value::null(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vector_components(c.value), c.components) << c.what;
  }
}

}  // namespace
}  // namespace zelkra::core
