/*
 * Drives each environment reader through a table of values, using one real variable that is
 * rewritten before every row. A row names either the expected result or the expected error, and
 * run_cases checks whichever applies. The environment belongs to the whole process, so these tests
 * rely on running one after another and unset the variable when they finish.
 */
#include "zelkra/core/runtime/env_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::core {
namespace {

constexpr const char* kVar = "ZELKRA_TEST_SETTING";

// Sets (or, for none, unsets) the test variable for one case.
void set_var(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(kVar, value->c_str(), 1);
  } else {
    ::unsetenv(kVar);
  }
}

// One row: the variable's value (none = unset), then the result or the exact error text.
template <class T>
struct Case {
  // None and an empty string are different rows: the first unsets the variable, the second sets it
  // to no text.
  std::optional<std::string> value;
  // Ignored when `error` is filled in, which is why the failing rows simply hold 0 or false.
  T result;
  std::string error;  // empty: the read succeeds with `result`
};

// T cannot be deduced from a braced list of rows, so each caller names it, as in run_cases<bool>.
template <class T, class Read>
void run_cases(const std::vector<Case<T>>& cases, Read read) {
  for (const auto& c : cases) {
    set_var(c.value);
    // Added to each failure message, because all rows share the same assertion lines.
    const std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    if (c.error.empty()) {
      EXPECT_EQ(read(), c.result) << label;
      continue;
    }
    try {
      read();
      // Reached only when a reader returns where the row expects an error; the failure is noted
      // and the next row still runs.
      ADD_FAILURE() << label << " was accepted";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), StorageError::Kind::Precondition) << label;
      // The error's text starts with a fixed prefix, so the rows list only what follows it.
      EXPECT_EQ(std::string(e.what()), "precondition failed: " + c.error) << label;
    }
  }
  ::unsetenv(kVar);
}

// The two largest inputs lie on either side of the 64-bit limit: 18446744073709551615 parses and
// is then lowered to 32, while one more fails in the parser.
TEST(EnvSettings, CountReader) {
  const std::string name = kVar;
  run_cases<uint64_t>(
      {
          {std::nullopt, 8, ""},
          {" 12 ", 12, ""},
          {"\t+5\n", 5, ""},
          {"2", 2, ""},
          {"32", 32, ""},
          {"40", 32, ""},
          {"18446744073709551615", 32, ""},
          {"1", 0, name + " must be at least 2"},
          {"0", 0, name + " must be at least 2"},
          {"-3", 0, name + " must be an exact integer: invalid digit found in string"},
          {"+", 0, name + " must be an exact integer: invalid digit found in string"},
          {"++5", 0, name + " must be an exact integer: invalid digit found in string"},
          {"1 2", 0, name + " must be an exact integer: invalid digit found in string"},
          {"", 0, name + " must be an exact integer: cannot parse integer from empty string"},
          {"   ", 0, name + " must be an exact integer: cannot parse integer from empty string"},
          {"18446744073709551616", 0,
           name + " must be an exact integer: number too large to fit in target type"},
          {"\xff", 0, name + " is not valid UTF-8"},
      },
      [] { return env_usize_at_least(kVar, 8); });
}

// Zero is a valid size here, but "-0" yields the default because a minus sign is not accepted as a
// digit.
TEST(EnvSettings, SizeReaderFallsBackToItsDefault) {
  run_cases<uint64_t>(
      {
          {std::nullopt, 7, ""},
          {" 42 ", 42, ""},
          {"+42", 42, ""},
          {"0", 0, ""},
          {"18446744073709551615", UINT64_MAX, ""},
          {"18446744073709551616", 7, ""},
          {"-0", 7, ""},
          {"4k", 7, ""},
          {"+", 7, ""},
          {"-", 7, ""},
          {"++1", 7, ""},
          {"", 7, ""},
          {"  ", 7, ""},
          {"\xff", 7, ""},
      },
      [] { return env_usize_or(kVar, 7); });
}

// The default is 2^33, so a result narrowed to 32 bits would show. In "99999999999999999999x" the
// twentieth nine overflows before the x is reached, so the message speaks of size and not of an
// invalid digit. "caf\xc3" ends in the middle of a two-byte character.
TEST(EnvSettings, PositiveQuantityReader) {
  const std::string name = kVar;
  run_cases<uint64_t>(
      {
          {std::nullopt, 8589934592, ""},
          {"800", 800, ""},
          {" 1 ", 1, ""},
          {"18446744073709551615", 18446744073709551615ull, ""},
          {"0", 0, name + " must be greater than zero"},
          {"+0", 0, name + " must be greater than zero"},
          {"1e3", 0, name + " must be an exact positive integer: invalid digit found in string"},
          {"0x10", 0, name + " must be an exact positive integer: invalid digit found in string"},
          {"", 0,
           name + " must be an exact positive integer: cannot parse integer from empty string"},
          {"99999999999999999999x", 0,
           name + " must be an exact positive integer: number too large to fit in target type"},
          {"caf\xc3", 0, name + " is not valid UTF-8"},
      },
      [] { return env_positive_u64(kVar, 8589934592); });
}

// Unset means false, but an empty value is refused, so the two must stay distinct.
TEST(EnvSettings, FlagReader) {
  const std::string refused =
      std::string(kVar) + " must be one of 1/0, true/false, yes/no, or on/off";
  run_cases<bool>(
      {
          {std::nullopt, false, ""},
          {" TRUE ", true, ""},
          {"\tYes\n", true, ""},
          {"on", true, ""},
          {"1", true, ""},
          {" Off", false, ""},
          {"0 ", false, ""},
          {"No", false, ""},
          {"false", false, ""},
          {"", false, refused},
          {"2", false, refused},
          {"y", false, refused},
          {"enabled", false, refused},
          {"\xff", false, std::string(kVar) + " is not valid UTF-8"},
      },
      [] { return env_bool_flag(kVar); });
}

// Words the strict flag would refuse, such as "enabled", just mean off here. "on\xff" is off as
// well, since the whole value must be valid UTF-8.
TEST(EnvSettings, FeatureSwitch) {
  run_cases<bool>(
      {
          {std::nullopt, false, ""},
          {"1", true, ""},
          {"YES", true, ""},
          {" Yes ", true, ""},
          {"\xc2\xa0on", true, ""},  // Unicode white space is trimmed too
          {"True", true, ""},
          {"2", false, ""},
          {"enabled", false, ""},
          {"", false, ""},
          {"0", false, ""},
          {"on\xff", false, ""},
      },
      [] { return env_feature_switch(kVar); });
}

// Only the exact text "0" turns the switch off; a space on either side, or the word "off", leaves
// it on.
TEST(EnvSettings, CacheSwitch) {
  run_cases<bool>(
      {
          {std::nullopt, true, ""},
          {"0", false, ""},
          {" 0", true, ""},
          {"0 ", true, ""},
          {"off", true, ""},
          {"", true, ""},
          {"\xff", true, ""},
      },
      [] { return env_cache_switch(kVar); });
}

// The same reader first throws, then succeeds, then returns its default, so neither an error nor a
// value may be remembered between calls.
TEST(EnvSettings, NothingIsCached) {
  ::setenv(kVar, "1", 1);
  EXPECT_THROW(env_usize_at_least(kVar, 8), StorageError);
  ::setenv(kVar, "4", 1);
  EXPECT_EQ(env_usize_at_least(kVar, 8), 4u);
  ::unsetenv(kVar);
  EXPECT_EQ(env_usize_at_least(kVar, 8), 8u);
}

}  // namespace
}  // namespace zelkra::core
