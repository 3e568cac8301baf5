/*
 * Pins how switch text is parsed, and shows that the factorize switch follows the process
 * environment at the moment of each call.
 */
#include "zelkra/query/optimize/optimize_plan.h"

#include <gtest/gtest.h>

namespace zelkra::query::optimize {
namespace {

TEST(OptimizePlan, FeatureSwitchValues) {
  struct Case {
    const char* value;
    bool on;
  };
  // Case and surrounding whitespace are ignored, but whitespace inside the text is not, so "1 1"
  // is off.
  const Case cases[] = {
      {"1", true},        {"on", true},  {" Yes ", true},    {"TRUE", true},
      {"\ttrue\n", true}, {"0", false},  {"enabled", false}, {"y", false},
      {"", false},        {"  ", false}, {"1 1", false},     {"yes!", false},
  };
  for (const Case& c : cases) EXPECT_EQ(switch_on(c.value), c.on) << '"' << c.value << '"';
  EXPECT_FALSE(switch_on(nullptr));
}

TEST(OptimizePlan, FactorizeIsReadOnEveryCall) {
  ::setenv("ZELKRA_FACTORIZE", " Yes ", 1);
  EXPECT_TRUE(factorize_enabled());
  ::setenv("ZELKRA_FACTORIZE", "enabled", 1);
  // An answer cached by the first call would still be true here.
  EXPECT_FALSE(factorize_enabled());
  ::unsetenv("ZELKRA_FACTORIZE");
  EXPECT_FALSE(factorize_enabled());
}

}  // namespace
}  // namespace zelkra::query::optimize
