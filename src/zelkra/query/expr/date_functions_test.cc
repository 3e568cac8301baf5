/*
 * Tests the calendar functions through the expression parser and evaluator, so argument checks and
 * messages are covered along with the readers. Table-driven cases compare a described value, an
 * error message or a text form with the expected string. The clock test brackets its readings
 * between two calls of now_micros instead of expecting fixed values.
 */
#include "zelkra/query/expr/date_functions.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "zelkra/core/value/civil_time.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;
using testing::describe;
using testing::parse_expression;

// Folds a value and an evaluation error into one string, so that good and bad inputs can share a
// table. Other exceptions pass through and fail the test.
std::string date_outcome(std::string_view text) {
  try {
    return describe(evaluate(parse_expression(text), {}, {}));
  } catch (const EvalError& e) {
    return "error: " + e.message();
  }
}

// The text form of the expression's value, or "none".
std::string text_of(std::string_view text) {
  return evaluate(parse_expression(text), {}, {}).to_text().value_or("none");
}

TEST(DateFunctions, ReadDates) {
  // Dates are day numbers: 2024-01-01 is day 19723, and 59 days later 2024-02-29 is 19782. The day
  // before the epoch is -1. 2023-02-29 has the right shape but is no calendar date, and
  // date(datetime()) shows that a DateTime is not accepted.
  const struct {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"date('2024-02-29')", "Date(19782)"},
      {"date('1970-01-01')", "Date(0)"},
      {"date('1969-12-31')", "Date(-1)"},
      {"date(date('2024-02-29'))", "Date(19782)"},
      {"date(null)", "null"},
      {"date('2023-02-29')", "error: date(): could not parse `2023-02-29` as YYYY-MM-DD"},
      {"date('2024-02-29x')", "error: date(): could not parse `2024-02-29x` as YYYY-MM-DD"},
      {"date('2024-13-01')", "error: date(): could not parse `2024-13-01` as YYYY-MM-DD"},
      {"date('')", "error: date(): could not parse `` as YYYY-MM-DD"},
      {"date(1)", "error: date() takes no arguments or a single YYYY-MM-DD string"},
      {"date('2024-01-01', 'x')", "error: date() takes no arguments or a single YYYY-MM-DD string"},
      {"date(datetime())", "error: date() takes no arguments or a single YYYY-MM-DD string"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_outcome(c.expr), c.expected) << c.expr;
}

TEST(DateFunctions, ReadDateTimes) {
  // Midnight of 2024-01-02 is 1704153600 seconds, and 03:04:05 adds 11045, giving 1704164645. An
  // offset of +01:00 takes 3600 off that, and -00:30 adds 1800. Second 60 at the end of 2016 is
  // the first instant of 2017. A fraction without an offset, a time without seconds and hour 24
  // match no form.
  const struct {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"datetime('2024-01-02T03:04:05.123+01:00')", "DateTime(1704161045123000)"},
      {"datetime('2024-01-02T03:04:05Z')", "DateTime(1704164645000000)"},
      {"datetime('2024-01-02t03:04:05z')", "DateTime(1704164645000000)"},
      {"datetime('2024-01-02 03:04:05-00:30')", "DateTime(1704166445000000)"},
      {"datetime('2024-01-02T03:04:05.1234567Z')", "DateTime(1704164645123456)"},
      {"datetime('2024-01-02T03:04:05')", "DateTime(1704164645000000)"},
      {"datetime('2024-01-02 03:04:05')", "DateTime(1704164645000000)"},
      {"datetime('2024-01-02')", "DateTime(1704153600000000)"},
      {"datetime('2016-12-31T23:59:60Z')", "DateTime(1483228800000000)"},
      {"localdatetime('2024-01-02T03:04:05')", "DateTime(1704164645000000)"},
      {"datetime(datetime('2024-01-02'))", "DateTime(1704153600000000)"},
      {"datetime(null)", "null"},
      {"localdatetime(null)", "null"},
      {"datetime('2024-01-02T03:04:05.5')",
       "error: datetime(): could not parse `2024-01-02T03:04:05.5` as an ISO-8601 datetime"},
      {"datetime('2024-01-02T03:04')",
       "error: datetime(): could not parse `2024-01-02T03:04` as an ISO-8601 datetime"},
      {"datetime('2024-01-02T24:00:00')",
       "error: datetime(): could not parse `2024-01-02T24:00:00` as an ISO-8601 datetime"},
      {"localdatetime('x')", "error: datetime(): could not parse `x` as an ISO-8601 datetime"},
      {"localdatetime(1)", "error: localdatetime() takes no arguments or a single ISO-8601 string"},
      {"datetime(date('2024-01-01'))",
       "error: datetime() takes no arguments or a single ISO-8601 string"},
      {"datetime('a', 'b')", "error: datetime() takes no arguments or a single ISO-8601 string"},
      {"timestamp(1)", "error: timestamp() takes no arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(date_outcome(c.expr), c.expected) << c.expr;
}

TEST(DateFunctions, ClockReadings) {
  // The two readings must enclose the evaluations, since the bounds below hold only if the clock
  // is read between them. A system clock set back in the meantime would break them.
  const int64_t before = now_micros();
  const RuntimeValue ts = evaluate(parse_expression("timestamp()"), {}, {});
  const RuntimeValue dt = evaluate(parse_expression("datetime()"), {}, {});
  const RuntimeValue ldt = evaluate(parse_expression("localdatetime()"), {}, {});
  const RuntimeValue today = evaluate(parse_expression("date()"), {}, {});
  const int64_t after = now_micros();
  ASSERT_NE(ts.get_if<int64_t>(), nullptr);
  // The bounds are divided as timestamp() divides, from microseconds to milliseconds; comparing
  // with the undivided values would fail.
  EXPECT_GE(*ts.get_if<int64_t>(), before / 1000);
  EXPECT_LE(*ts.get_if<int64_t>(), after / 1000);
  // ASSERT_NE ends the test on a value of the wrong type, before the pointer is dereferenced.
  ASSERT_NE(dt.get_if<core::DateTime>(), nullptr);
  EXPECT_GE(dt.get_if<core::DateTime>()->micros, before);
  EXPECT_LE(dt.get_if<core::DateTime>()->micros, after);
  ASSERT_NE(ldt.get_if<core::DateTime>(), nullptr);
  ASSERT_NE(today.get_if<core::Date>(), nullptr);
  // Dividing by the microseconds of a day gives the day number. Using both bounds lets the test
  // pass when midnight falls between the readings.
  EXPECT_GE(today.get_if<core::Date>()->days, before / 86'400'000'000);
  EXPECT_LE(today.get_if<core::Date>()->days, after / 86'400'000'000);
}

TEST(DateFunctions, TextForms) {
  // Datetimes print in UTC, so the +01:00 case shows hour 02, and a whole second prints no
  // fraction. Floats print without an exponent, without ".0" for whole values and with the sign of
  // negative zero.
  const struct {
    const char* expr;
    std::string expected;
  } cases[] = {
      {"date('2024-02-29')", "2024-02-29"},
      {"datetime('2024-01-02T03:04:05.123+01:00')", "2024-01-02T02:04:05.123Z"},
      {"datetime('2024-01-02 03:04:05')", "2024-01-02T03:04:05Z"},
      {"datetime('2024-01-02')", "2024-01-02T00:00:00Z"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"1e16", "10000000000000000"},
      {"1e-5", "0.00001"},
      {"-0.0", "-0"},
      {"2.0", "2"},
      {"1.0 / 3", "0.3333333333333333"},
      {"1e-7", "0.0000001"},
      {"1e21", "1000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.expr), c.expected) << c.expr;
  const std::string big = text_of("1e300");
  // A 1 followed by 300 digits: the size shows that no exponent form is used for large values
  // either.
  EXPECT_EQ(big.size(), 301U);
  EXPECT_EQ(big.substr(0, 4), "1000");
  // These start from raw microseconds. One before the epoch must borrow from the previous second
  // and day rather than print a negative fraction. 1500 prints six fraction digits, where the .123
  // above prints three.
  const struct {
    int64_t micros;
    const char* text;
  } instants[] = {
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1500, "1970-01-01T00:00:00.001500Z"},
      {0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : instants) {
    EXPECT_EQ(RuntimeValue::datetime(c.micros).to_text(), c.text) << c.micros;
  }
  // Years outside four digits carry a sign: a plus above 9999, a minus below zero with the year
  // padded to four digits.
  EXPECT_EQ(RuntimeValue::date(core::days_from_civil(10000, 1, 1)).to_text(), "+10000-01-01");
  EXPECT_EQ(RuntimeValue::date(core::days_from_civil(-1, 12, 31)).to_text(), "-0001-12-31");
  // The largest day number a Date can hold has no text form, so to_text gives nothing instead of a
  // wrong date.
  EXPECT_EQ(RuntimeValue::date(std::numeric_limits<int32_t>::max()).to_text(), std::nullopt);
  // toString() gives the same text as to_text; the inner quotes come from describe, which marks
  // the result as a string.
  EXPECT_EQ(date_outcome("toString(datetime('2024-01-02T03:04:05.123+01:00'))"),
            "'2024-01-02T02:04:05.123Z'");
}

}  // namespace
}  // namespace zelkra::query::exec
