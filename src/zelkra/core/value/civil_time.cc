/*
 * Converts day numbers to civil dates and back, and UTC instants to RFC 3339 text and back.
 * Reading runs one Scanner through either the relaxed or the strict scan, which collects
 * range-checked Fields; parse_rfc3339 then checks the date as a whole, counts local seconds and
 * subtracts the offset. Faults leave as a TimestampParseError thrown by fail, so no partial result
 * is returned. Writing splits the instant into day and second of day and takes the date from
 * civil_from_days. Both directions round down, not toward zero, which keeps times before 1970 on
 * the right day.
 */
#include "zelkra/core/value/civil_time.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::core {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates toward zero, so one is subtracted when a remainder exists and the signs
// differ: -1 / 86400 gives 0 with remainder -1, hence -1, the day before 1970-01-01.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

using Kind = TimestampParseError::Kind;

[[noreturn]] void fail(Kind kind) { throw TimestampParseError(kind); }

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::OutOfRange:
      return "input is out of range";
    case Kind::Invalid:
      return "input contains invalid characters";
    case Kind::TooShort:
      return "premature end of input";
    case Kind::TooLong:
      return "trailing input";
  }
  return "input contains invalid characters";
}

// The fields met so far; each is range-checked as soon as it is read, so that the first
// faulty field is the one reported.
struct Fields {
  int64_t year = 0;
  int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
};

void check_range(int64_t value, int64_t lo, int64_t hi) {
  if (value < lo || value > hi) fail(Kind::OutOfRange);
}

// A cursor over the text with the scanning steps both syntaxes are made of.
class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : rest_(text) {}

  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }
  bool starts_with(char c) const { return !rest_.empty() && rest_.front() == c; }
  // n must not exceed the remaining length; callers test the characters they skip first.
  void skip(size_t n) { rest_.remove_prefix(n); }
  void skip_white_space() { rest_ = trim_unicode_whitespace_start(rest_); }

  // Between `min` and `max` ASCII digits; fewer than `min` is a fault (TooShort when the text
  // is shorter than `min`).
  int64_t number(size_t min, size_t max) {
    // The length is tested before the characters, so a remainder shorter than min is TooShort even
    // when it also holds a non-digit.
    if (rest_.size() < min) fail(Kind::TooShort);
    int64_t value = 0;
    size_t i = 0;
    for (; i < max && i < rest_.size(); ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') break;
      // Matters for a signed year, whose digit count has no limit; the overflow is reported
      // instead of wrapping into a plausible year.
      if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
          __builtin_add_overflow(value, int64_t{c - '0'}, &value)) {
        fail(Kind::OutOfRange);
      }
    }
    if (i < min) fail(Kind::Invalid);
    rest_.remove_prefix(i);
    return value;
  }

  // Exactly the character `c`.
  void expect(char c) {
    if (rest_.empty()) fail(Kind::TooShort);
    if (rest_.front() != c) fail(Kind::Invalid);
    rest_.remove_prefix(1);
  }

  // A fraction after the point: 1 to 9 digits scaled to nanoseconds, further digits dropped.
  int64_t fraction_nanos() {
    const size_t before = rest_.size();
    int64_t value = number(1, 9);
    // The digits consumed are the shrinkage of the rest: ".25" reads 25 from two digits, then
    // seven multiplications give 250,000,000.
    for (size_t digits = before - rest_.size(); digits < 9; ++digits) value *= 10;
    while (!rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9') rest_.remove_prefix(1);
    return value;
  }

  // "T", "t" or a space between date and time.
  void date_time_separator() {
    if (rest_.empty()) fail(Kind::TooShort);
    const char c = rest_.front();
    if (c != 'T' && c != 't' && c != ' ') fail(Kind::Invalid);
    rest_.remove_prefix(1);
  }

  // "Z"/"z", or a sign, two-digit hours, the separator, two-digit minutes; in seconds east.
  int64_t offset(bool relaxed) {
    if (starts_with('Z') || starts_with('z')) {
      rest_.remove_prefix(1);
      return 0;
    }
    // Three bytes long in UTF-8, so it is matched as a string and not through front().
    constexpr std::string_view kMinusSign = "\xe2\x88\x92";  // U+2212
    bool negative = false;
    if (rest_.empty()) fail(Kind::TooShort);
    if (rest_.front() == '+') {
      rest_.remove_prefix(1);
    } else if (rest_.front() == '-') {
      negative = true;
      rest_.remove_prefix(1);
    } else if (relaxed && rest_.starts_with(kMinusSign)) {
      negative = true;
      rest_.remove_prefix(kMinusSign.size());
    } else {
      fail(Kind::Invalid);
    }
    if (rest_.size() < 2) fail(Kind::TooShort);
    if (!is_digit(rest_[0]) || !is_digit(rest_[1])) fail(Kind::Invalid);
    // Hours up to 99 pass here; the limit on the whole offset is applied by scan_strict and
    // parse_rfc3339.
    const int64_t hours = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    if (relaxed) {
      // Each pass drops a run of white space or one colon, or ends the loop. Zero passes are fine,
      // which is how "+0100" is read.
      while (!rest_.empty()) {
        const std::string_view trimmed = trim_unicode_whitespace_start(rest_);
        if (trimmed.size() != rest_.size()) {
          rest_ = trimmed;
        } else if (rest_.front() == ':') {
          rest_.remove_prefix(1);
        } else {
          break;
        }
      }
    } else {
      expect(':');
    }
    if (rest_.size() < 2) fail(Kind::TooShort);
    // Two digits from 60 to 99 are a number too large, not a malformed one. This must come before
    // the next test, which would call them Invalid.
    if (rest_[0] >= '6' && rest_[0] <= '9' && is_digit(rest_[1])) fail(Kind::OutOfRange);
    if (rest_[0] < '0' || rest_[0] > '5' || !is_digit(rest_[1])) fail(Kind::Invalid);
    const int64_t minutes = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    const int64_t seconds = hours * 3600 + minutes * 60;
    return negative ? -seconds : seconds;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view rest_;
};

Fields scan_relaxed(Scanner& s) {
  Fields f;
  s.skip_white_space();
  if (s.starts_with('-') || s.starts_with('+')) {
    const bool negative = s.starts_with('-');
    s.skip(1);
    const int64_t magnitude = s.number(1, std::numeric_limits<size_t>::max());
    f.year = negative ? -magnitude : magnitude;
  } else {
    // A fifth digit stays unread and then fails as Invalid where '-' is expected, so longer years
    // need a sign.
    f.year = s.number(1, 4);
  }
  // Only a first bound, which stops a huge year before later fields are read; parse_rfc3339
  // applies the narrower calendar range.
  check_range(f.year, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  auto field = [&s](int64_t lo, int64_t hi) {
    s.skip_white_space();
    const int64_t value = s.number(1, 2);
    check_range(value, lo, hi);
    return value;
  };
  s.skip_white_space();
  s.expect('-');
  f.month = field(1, 12);
  s.skip_white_space();
  s.expect('-');
  f.day = field(1, 31);
  // No white space is skipped before this call, because a space may itself be the separator.
  // Further spaces are skipped by the hour field.
  s.date_time_separator();
  f.hour = field(0, 23);
  s.skip_white_space();
  s.expect(':');
  f.minute = field(0, 59);
  s.skip_white_space();
  s.expect(':');
  f.second = field(0, 60);
  if (s.starts_with('.')) {
    s.skip(1);
    f.nanos = s.fraction_nanos();
  }
  s.skip_white_space();
  const std::string_view rest = s.rest();
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  // Tested before offset(), which would reject the 'U' as Invalid.
  if (rest.size() >= 3 && upper(rest[0]) == 'U' && upper(rest[1]) == 'T' && upper(rest[2]) == 'C') {
    s.skip(3);
    f.offset_seconds = 0;
  } else {
    f.offset_seconds = s.offset(/*relaxed=*/true);
  }
  s.skip_white_space();
  if (!s.empty()) fail(Kind::TooLong);
  return f;
}

// Passes the same width as minimum and maximum, so a one-digit month is a fault, and never skips
// white space.
Fields scan_strict(Scanner& s) {
  Fields f;
  auto field = [&s](size_t width, int64_t lo, int64_t hi) {
    const int64_t value = s.number(width, width);
    check_range(value, lo, hi);
    return value;
  };
  f.year = field(4, 0, 9999);
  s.expect('-');
  f.month = field(2, 1, 12);
  s.expect('-');
  f.day = field(2, 1, 31);
  s.date_time_separator();
  f.hour = field(2, 0, 23);
  s.expect(':');
  f.minute = field(2, 0, 59);
  s.expect(':');
  f.second = field(2, 0, 60);
  if (s.starts_with('.')) {
    s.skip(1);
    f.nanos = s.fraction_nanos();
  }
  f.offset_seconds = s.offset(/*relaxed=*/false);
  // 23:59 is 86,340 seconds; "+24:00" gives 86,400 and is refused.
  constexpr int64_t kMaxOffset = (23 * 60 + 59) * 60;
  check_range(f.offset_seconds, -kMaxOffset, kMaxOffset);
  if (!s.empty()) fail(Kind::TooLong);
  return f;
}

}  // namespace

bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; is_valid_civil_date tests it first and
// relies on && to stop there.
uint32_t days_in_month(int64_t year, uint32_t month) {
  static constexpr uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Counts in 400-year eras of 146,097 days whose years start on 1 March, so that the leap day
// is the last day of its year.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  // January and February count as the last two months of the year before.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  // Rounding down keeps year_of_era within 0 to 399 for negative years: y = -1 gives era -1 and
  // year 399.
  const int64_t era = floor_div(y, 400);
  const int64_t year_of_era = y - era * 400;                               // [0, 399]
  const int64_t month_from_march = month > 2 ? month - 3 : month + 9;      // [0, 11]
  // March to July, like August to December, lasts 153 days, so the formula yields the days before
  // each month: 0 for March, 31 for April, 61 for May, 337 for February.
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;  // [0, 365]
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For the latter, era 4 gives 584,388 and
  // day_of_era is 135,080, which sum to 719,468 and leave 0.
  return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t day_of_era = z - era * 146097;  // [0, 146096]
  // Takes out the leap days before dividing by 365. The last term matters only on day 146,096, the
  // closing 29 February: 145,999 / 365 is 399, where 146,000 would give year 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverts the month formula of days_from_civil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<uint32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month =
      static_cast<uint32_t>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool in_calendar_range(int64_t days) {
  // Both ends are inclusive and computed once, on the first call.
  static const int64_t kFirst = days_from_civil(kMinCalendarYear, 1, 1);
  static const int64_t kLast = days_from_civil(kMaxCalendarYear, 12, 31);
  return days >= kFirst && days <= kLast;
}

std::string format_civil_date(const CivilDate& date) {
  if (date.year >= 0 && date.year <= 9999) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
  }
  // The sign counts toward the width of five, so -1 becomes "-0001".
  return fmt::format("{:+05}-{:02}-{:02}", date.year, date.month, date.day);
}

UtcTimestamp UtcTimestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Rounding down leaves a remainder of 0 to 999,999,999 even for a clock before 1970, so the
  // result never looks like a leap second.
  return {floor_div(nanos, kNanosPerSecond),
          static_cast<uint32_t>(nanos - floor_div(nanos, kNanosPerSecond) * kNanosPerSecond)};
}

std::string format_rfc3339(UtcTimestamp instant) {
  const int64_t days = floor_div(instant.seconds, kSecondsPerDay);
  const int64_t second_of_day = instant.seconds - days * kSecondsPerDay;
  int64_t second = second_of_day % 60;
  uint32_t fraction = instant.nanos;
  // The stored second is 59 here, so adding one writes 60: 1,500,000,000 nanoseconds after
  // 23:59:59 become "23:59:60.500".
  if (fraction >= kNanosPerSecond) {  // leap second
    second += 1;
    fraction -= kNanosPerSecond;
  }
  std::string text = fmt::format("{}T{:02}:{:02}:{:02}", format_civil_date(civil_from_days(days)),
                                 second_of_day / 3600, second_of_day / 60 % 60, second);
  if (fraction == 0) {
    // whole second: no fraction
  } else if (fraction % 1'000'000 == 0) {
    text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    // The zero padding carries the place value: 1,500,000 ns is 1,500 microseconds, written
    // ".001500".
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  text += 'Z';
  return text;
}

TimestampParseError::TimestampParseError(Kind kind) : Error(kind_text(kind)), kind_(kind) {}

UtcTimestamp parse_rfc3339(std::string_view text, Rfc3339Syntax syntax) {
  Scanner scanner(text);
  const Fields f = syntax == Rfc3339Syntax::Relaxed ? scan_relaxed(scanner) : scan_strict(scanner);
  const auto month = static_cast<uint32_t>(f.month);
  const auto day = static_cast<uint32_t>(f.day);
  // The scanners accept day 31 in every month; 30 February is caught here.
  if (f.year < kMinCalendarYear || f.year > kMaxCalendarYear ||
      !is_valid_civil_date(f.year, month, day)) {
    fail(Kind::OutOfRange);
  }
  // Needed for the relaxed scan, which can return offsets up to 99:59; the strict scan has already
  // applied a tighter limit.
  if (f.offset_seconds <= -kSecondsPerDay || f.offset_seconds >= kSecondsPerDay) {
    fail(Kind::OutOfRange);
  }
  // Second 60 is stored as second 59 plus a full extra second of nanoseconds, so it compares after
  // 59.999999999 and before the next minute.
  const bool leap = f.second == 60;
  const int64_t local = days_from_civil(f.year, month, day) * kSecondsPerDay + f.hour * 3600 +
                        f.minute * 60 + (leap ? 59 : f.second);
  const int64_t utc = local - f.offset_seconds;
  // The offset can move a valid local date over the edge, as with the last second of year 262142
  // at -01:00, so the day is checked again in UTC.
  if (!in_calendar_range(floor_div(utc, kSecondsPerDay))) fail(Kind::OutOfRange);
  return {utc, static_cast<uint32_t>(f.nanos) + (leap ? kNanosPerSecond : 0)};
}

}  // namespace zelkra::core
