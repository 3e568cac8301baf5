// Civil dates of the proleptic Gregorian calendar, UTC instants and their RFC 3339 text.
//
// Day numbers count from 1970-01-01 (day 0). Instants are seconds since
// 1970-01-01T00:00:00 UTC plus nanoseconds; a nanosecond part of one second or more marks a
// leap second (the instant is then second 59 of its minute, written as second 60).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelkra/core/errors/error.h"

namespace zelkra::core {

struct CivilDate {
  int64_t year = 1970;
  uint32_t month = 1;  // 1-12
  uint32_t day = 1;    // 1-31
  friend auto operator<=>(const CivilDate&, const CivilDate&) = default;
};

// Exact for every year whose day number fits in 63 bits, far beyond the 32-bit day range.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);
CivilDate civil_from_days(int64_t days);

bool is_leap_year(int64_t year);
uint32_t days_in_month(int64_t year, uint32_t month);  // month 1-12
bool is_valid_civil_date(int64_t year, uint32_t month, uint32_t day);

// Dates with a text form: years -262143 to +262142. Other day numbers exist as values but are
// neither written as text nor read from it.
inline constexpr int64_t kMinCalendarYear = -262143;
inline constexpr int64_t kMaxCalendarYear = 262142;
bool in_calendar_range(int64_t days);

// "YYYY-MM-DD"; a year outside 0-9999 is written with its sign and at least four digits
// (+10000-01-01, -0001-12-31).
std::string format_civil_date(const CivilDate& date);

struct UtcTimestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // below 2,000,000,000; 1,000,000,000 and above: a leap second

  static UtcTimestamp now();
  friend auto operator<=>(const UtcTimestamp&, const UtcTimestamp&) = default;
};

// RFC 3339 in UTC: date, "T", hh:mm:ss, a fraction only when the nanoseconds are not zero
// (3 digits for whole milliseconds, 6 for whole microseconds, else 9), then "Z". A leap
// second is written as second 60.
std::string format_rfc3339(UtcTimestamp instant);

// A text that is no RFC 3339 date-time of the accepted syntax. what() is the kind's text.
class TimestampParseError : public Error {
 public:
  enum class Kind {
    OutOfRange,  // "input is out of range": a field, date, offset or result outside its range
    Invalid,     // "input contains invalid characters"
    TooShort,    // "premature end of input"
    TooLong,     // "trailing input"
  };
  explicit TimestampParseError(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

enum class Rfc3339Syntax {
  // What catalog readers accept: white space before any number, before the offset and after
  // the whole text; a year of 1-4 digits or signed with any number of digits; "T", "t" or a
  // space as separator; a fraction of one or more digits (digits past the ninth are dropped);
  // the offset "Z", "z", "UTC" in any case, or a sign ("+", "-" or U+2212), two-digit hours,
  // any run of ":" and white space, and two-digit minutes. The offset is required and must be
  // below 24 hours.
  Relaxed,
  // Exactly YYYY-MM-DD, a separator "T", "t" or space, hh:mm:ss, an optional fraction, then
  // "Z", "z" or a sign with hh:mm not beyond 23:59; nothing may follow.
  Strict,
};

// Reads an RFC 3339 date-time and converts it to UTC (the offset subtracted, the nanoseconds
// kept). Second 60 is a leap second. The date must exist and lie in the calendar range, before
// and after the conversion. Throws TimestampParseError.
UtcTimestamp parse_rfc3339(std::string_view text, Rfc3339Syntax syntax = Rfc3339Syntax::Relaxed);

}  // namespace zelkra::core
