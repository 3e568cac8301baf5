/*
 * Tests the calendar arithmetic, the RFC 3339 writer and both reader syntaxes. Day numbers are
 * checked against known dates and then by walking millions of consecutive days. The reader tests
 * are tables of ParseCase rows passed to run_parse_cases, which compares either the instant or the
 * error text. A last test joins writer and readers in a round trip.
 */
#include "zelkra/core/value/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zelkra::core {
namespace {

// Day 19783 times 86,400 plus 43,200 seconds for noon.
constexpr int64_t kNoon20240301 = 1709294400;  // 2024-03-01T12:00:00Z

TEST(CivilDate, KnownDayNumbers) {
  struct Case {
    int64_t days;
    CivilDate date;
  };
  // The rows cover both sides of day 0, a leap day in a century year divisible by 400, the step
  // between years -1 and 0, the first five-digit year and the ends of the 32-bit day range.
  const Case cases[] = {
      {0, {1970, 1, 1}},
      {-1, {1969, 12, 31}},
      {11016, {2000, 2, 29}},
      {19782, {2024, 2, 29}},
      {-719528, {0, 1, 1}},
      {-719529, {-1, 12, 31}},
      {2932897, {10000, 1, 1}},
      {std::numeric_limits<int32_t>::max(), {5881580, 7, 11}},
      {std::numeric_limits<int32_t>::min(), {-5877641, 6, 23}},
  };
  // Each row is checked in both directions, so two conversions with matching errors cannot hide
  // behind a round trip.
  for (const auto& c : cases) {
    EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
  }
}

TEST(CivilDate, ConsecutiveDaysWalkTheCalendar) {
  // Every day from about 2800 BC to 6700 AD is the calendar successor of the day before,
  // and converts back to its own number.
  CivilDate prev = civil_from_days(-1'750'001);
  // The 3,500,001 days span more than 23 full 400-year cycles, on both sides of day 0. prev starts
  // one day earlier so that the first pass has a predecessor.
  for (int64_t days = -1'750'000; days <= 1'750'000; ++days) {
    const CivilDate d = civil_from_days(days);
    // The assertions end the test at the first bad day; a single error could otherwise be reported
    // for every later day.
    ASSERT_TRUE(is_valid_civil_date(d.year, d.month, d.day)) << days;
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
    // The expected successor is built from days_in_month alone, so it is independent of the
    // arithmetic in civil_from_days.
    if (prev.day < days_in_month(prev.year, prev.month)) {
      ASSERT_EQ(d, (CivilDate{prev.year, prev.month, prev.day + 1})) << days;
    } else if (prev.month < 12) {
      ASSERT_EQ(d, (CivilDate{prev.year, prev.month + 1, 1})) << days;
    } else {
      // Year -1 is followed by year 0, so no year is skipped.
      ASSERT_EQ(d, (CivilDate{prev.year + 1, 1, 1})) << days;
    }
    prev = d;
  }
}

TEST(CivilDate, TextAndCalendarRange) {
  EXPECT_EQ(format_civil_date({2024, 2, 29}), "2024-02-29");
  EXPECT_EQ(format_civil_date({0, 1, 1}), "0000-01-01");
  EXPECT_EQ(format_civil_date({10000, 1, 1}), "+10000-01-01");
  EXPECT_EQ(format_civil_date({-1, 12, 31}), "-0001-12-31");
  // Both ends of the range are tested with the day just inside and the day just outside, which
  // pins them as inclusive.
  EXPECT_TRUE(in_calendar_range(days_from_civil(-262143, 1, 1)));
  EXPECT_FALSE(in_calendar_range(days_from_civil(-262143, 1, 1) - 1));
  EXPECT_TRUE(in_calendar_range(days_from_civil(262142, 12, 31)));
  EXPECT_FALSE(in_calendar_range(days_from_civil(262143, 1, 1)));
}

TEST(Rfc3339, WritesTheFewestFractionDigits) {
  // Fractions come in groups of three digits, so 1,500,000 ns keeps its trailing zeros as
  // ".001500". The negative instants check rounding down: -1 second with 999,999,000 ns is still
  // 23:59:59 on the day before. The last three rows sit where the year gains a sign or changes at
  // year 0.
  const std::pair<UtcTimestamp, std::string> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{kNoon20240301, 250'000'000}, "2024-03-01T12:00:00.250Z"},
      {{kNoon20240301, 5'000'000}, "2024-03-01T12:00:00.005Z"},
      {{kNoon20240301, 5'000}, "2024-03-01T12:00:00.000005Z"},
      {{kNoon20240301, 5}, "2024-03-01T12:00:00.000000005Z"},
      {{0, 1'500'000}, "1970-01-01T00:00:00.001500Z"},
      {{-1, 999'999'000}, "1969-12-31T23:59:59.999999Z"},
      {{1704161045, 123'000'000}, "2024-01-02T02:04:05.123Z"},
      {{1483228799, 1'500'000'000}, "2016-12-31T23:59:60.500Z"},  // leap second
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62135596801, 0}, "0000-12-31T23:59:59Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& [instant, text] : cases) EXPECT_EQ(format_rfc3339(instant), text);
}

struct ParseCase {
  std::string text;
  // Not looked at when error is set, so failing rows leave it as {}.
  UtcTimestamp expected;
  std::string error;  // empty: parses to `expected`
};

// Runs every row even after a failure and quotes the text in each message, since the rows have no
// names.
void run_parse_cases(const std::vector<ParseCase>& cases, Rfc3339Syntax syntax) {
  for (const auto& c : cases) {
    try {
      const UtcTimestamp got = parse_rfc3339(c.text, syntax);
      if (!c.error.empty()) {
        ADD_FAILURE() << "'" << c.text << "' was accepted as " << format_rfc3339(got);
      } else {
        EXPECT_EQ(got, c.expected) << "'" << c.text << "' read as " << format_rfc3339(got);
      }
    } catch (const TimestampParseError& e) {
      // "(accepted)" equals none of the error texts, so a row that should have parsed fails here
      // and shows the actual error beside it. Other exception types are not caught and fail the
      // test through GoogleTest.
      EXPECT_EQ(std::string(e.what()), c.error.empty() ? "(accepted)" : c.error)
          << "'" << c.text << "'";
    }
  }
}

// These repeat the texts of kind_text on purpose: what() is compared, so a changed wording there
// fails the tests.
const std::string kOutOfRange = "input is out of range";
const std::string kInvalid = "input contains invalid characters";
const std::string kTooShort = "premature end of input";
const std::string kTooLong = "trailing input";

TEST(Rfc3339, RelaxedReaderAcceptsTheCatalogForms) {
  const UtcTimestamp noon{kNoon20240301, 0};
  // 1483228799 is 2016-12-31T23:59:59Z; the extra 1,000,000,000 ns marks second 60.
  const UtcTimestamp leap{1483228799, 1'000'000'000};
  // The kind of error depends on where scanning stops. "+01" ends before the minutes and is
  // TooShort, "+1:00" has a colon in place of the second hour digit and is Invalid, and
  // "+01:00:00" is a complete offset with text left over, so TooLong. In
  // "2017-01-01T01:59:60.5+02:00" the offset leads back to the leap second of the previous day.
  run_parse_cases(
      {
          {"2024-03-01T12:00:00Z", noon, ""},
          {"2024-03-01T12:00:00.250Z", {kNoon20240301, 250'000'000}, ""},
          {"2024-03-01T14:00:00+02:00", noon, ""},
          {"2024-03-01T10:30:00-01:30", noon, ""},
          {"2024-03-01t12:00:00z", noon, ""},
          {"2024-03-01 12:00:00Z", noon, ""},
          {"2024-03-01T12:00:00utc", noon, ""},
          {"2024-03-01T12:00:00 UtC", noon, ""},
          {"2024-03-01T13:00:00 +0100", noon, ""},
          {"2024-03-01T13:00:00+01 00", noon, ""},
          {"2024-03-01T13:00:00+01: :00", noon, ""},
          {"2024-03-01T11:00:00\xe2\x88\x92"
           "01:00",
           noon, ""},  // U+2212 minus sign
          {"2024-03-01T12:00:00Z \n", noon, ""},
          {" 2024- 03-01T 12: 00:00Z", noon, ""},
          {"2024-03-01T12:00:00.5Z", {kNoon20240301, 500'000'000}, ""},
          {"2024-03-01T12:00:00.1234567891Z", {kNoon20240301, 123'456'789}, ""},
          {"2024-3-1T12:0:0Z", noon, ""},
          {"2016-12-31T23:59:60Z", leap, ""},
          {"2017-01-01T01:59:60.5+02:00", {1483228799, 1'500'000'000}, ""},
          {"+10000-01-01T00:00:00Z", {253402300800, 0}, ""},
          {"0000-01-01T00:00:00Z", {-62167219200, 0}, ""},
          {"2024-02-29T00:00:00Z", {1709164800, 0}, ""},
          {"+262142-12-31T23:59:59Z", {8210266876799, 0}, ""},
          {"", {}, kTooShort},
          {"2024-03-01", {}, kTooShort},
          {"2024-03-01T12:00:00", {}, kTooShort},
          {"2024-03-01T12:00:00+01", {}, kTooShort},
          {"2024-03-01T12:00", {}, kTooShort},
          {"x", {}, kInvalid},
          {"2024-03-01X12:00:00Z", {}, kInvalid},
          {"2024-03-01T12:00:00.Z", {}, kInvalid},
          {"2024-03-01T12:00:00+1:00", {}, kInvalid},
          {"2024-03-01T12:00:00 GMT", {}, kInvalid},
          {"2024-03-01T12:00:00Zx", {}, kTooLong},
          {"2024-03-01T12:00:00+01:00:00", {}, kTooLong},
          {"2024-03-01T12:00:00+24:00", {}, kOutOfRange},
          {"2024-03-01T12:00:00+01:60", {}, kOutOfRange},
          {"2024-02-30T00:00:00Z", {}, kOutOfRange},
          {"2023-02-29T00:00:00Z", {}, kOutOfRange},
          {"2024-13-01T00:00:00Z", {}, kOutOfRange},
          {"2024-03-01T24:00:00Z", {}, kOutOfRange},
          {"2024-03-01T12:00:61Z", {}, kOutOfRange},
          {"+262143-01-01T00:00:00Z", {}, kOutOfRange},
          {"+262142-12-31T23:59:59-01:00", {}, kOutOfRange},  // beyond the range once in UTC
          {"+99999999999-01-01T00:00:00Z", {}, kOutOfRange},
      },
      Rfc3339Syntax::Relaxed);
}

TEST(Rfc3339, StrictReaderTakesOnlyTheExactForm) {
  // Several rows are forms the relaxed reader takes: a trailing space, "UTC", an offset without a
  // colon, U+2212, a signed year, a one-digit month and leading white space. The offset -23:59 is
  // the largest allowed westward and adds 86,340 seconds.
  run_parse_cases(
      {
          {"2024-01-02T03:04:05.123+01:00", {1704161045, 123'000'000}, ""},
          {"2024-01-02 03:04:05Z", {1704164645, 0}, ""},
          {"2024-01-02t03:04:05z", {1704164645, 0}, ""},
          {"2024-01-02T03:04:05-23:59", {1704164645 + 86340, 0}, ""},
          {"2016-12-31T23:59:60Z", {1483228799, 1'000'000'000}, ""},
          {"2024-01-02T03:04:05", {}, kTooShort},
          {"2024-01-02T03:04:05Z ", {}, kTooLong},
          {"2024-01-02T03:04:05 UTC", {}, kInvalid},
          {"2024-01-02T03:04:05+0100", {}, kInvalid},
          {"2024-01-02T03:04:05\xe2\x88\x92"
           "01:00",
           {},
           kInvalid},
          {"+2024-01-02T03:04:05Z", {}, kInvalid},
          {"2024-1-02T03:04:05Z", {}, kInvalid},
          {" 2024-01-02T03:04:05Z", {}, kInvalid},
          {"2024-01-02T03:04Z", {}, kInvalid},
          {"2024-01-02T03:04:05+24:00", {}, kOutOfRange},
          {"2024-02-30T03:04:05Z", {}, kOutOfRange},
      },
      Rfc3339Syntax::Strict);
}

TEST(Rfc3339, WrittenTextReadsBackToTheSameInstant) {
  // All years lie within 0 to 9999, because the writer puts a sign before others and the strict
  // reader refuses it. now() adds a different instant on each run.
  const UtcTimestamp instants[] = {
      {0, 0},
      {kNoon20240301, 1},
      {kNoon20240301, 999'999'999},
      {-1, 1'000},
      {1483228799, 1'000'000'001},
      {-62167219200, 0},
      {253402300799, 999'000'000},
      UtcTimestamp::now(),
  };
  for (const auto& instant : instants) {
    const std::string text = format_rfc3339(instant);
    // Uses the default syntax, Relaxed.
    EXPECT_EQ(parse_rfc3339(text), instant) << text;
    EXPECT_EQ(parse_rfc3339(text, Rfc3339Syntax::Strict), instant) << text;
  }
}

}  // namespace
}  // namespace zelkra::core
