#include "zelkra/core/value/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelkra::core {
namespace {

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

}  // namespace
}  // namespace zelkra::core
