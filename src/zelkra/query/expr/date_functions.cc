/*
 * Reads date and datetime texts and implements date(), datetime(), localdatetime() and
 * timestamp(). Small readers take fixed-width fields and advance a shared position; the text
 * readers built on them return nothing on failure, so parse_datetime can try one form after
 * another. The public parse functions turn a final failure into an EvalError. The calendar
 * functions pick by argument: none reads the clock, Null stays Null, a string is parsed and a
 * value of the same type is passed through.
 */
#include "zelkra/query/expr/date_functions.h"

#include <chrono>
#include <optional>
#include <string>

#include "zelkra/core/value/civil_time.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Exactly `width` ASCII digits at text[pos]; advances pos.
std::optional<uint32_t> fixed_digits(std::string_view text, size_t& pos, size_t width) {
  // Guards the indexing in the loop; a text that ends early is a failed read, not an error.
  if (pos + width > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // The position moves only after all digits have matched, so a failed field leaves it where it
  // was.
  pos += width;
  return value;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// YYYY-MM-DD at text[pos] (a real calendar date in the calendar range); advances pos.
std::optional<int64_t> read_day(std::string_view text, size_t& pos) {
  // The width is exact, so "2024-1-02" fails at the month. After a failure pos may stand behind
  // the parts already read, and callers give up rather than read on.
  const std::optional<uint32_t> year = fixed_digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const std::optional<uint32_t> month = fixed_digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const std::optional<uint32_t> day = fixed_digits(text, pos, 2);
  if (!day || !core::is_valid_civil_date(*year, *month, *day)) return std::nullopt;
  return core::days_from_civil(*year, *month, *day);
}

std::optional<int64_t> read_date_text(std::string_view text) {
  size_t pos = 0;
  const std::optional<int64_t> days = read_day(text, pos);
  // The date must fill the whole text, so "2024-02-29x" is refused.
  if (!days || pos != text.size()) return std::nullopt;
  return days;
}

// YYYY-MM-DD, `separator`, hh:mm:ss and nothing more, as UTC. Second 60 is a leap second.
std::optional<int64_t> read_plain_datetime(std::string_view text, char separator) {
  size_t pos = 0;
  const std::optional<int64_t> days = read_day(text, pos);
  if (!days || !expect(text, pos, separator)) return std::nullopt;
  const std::optional<uint32_t> hour = fixed_digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const std::optional<uint32_t> minute = fixed_digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const std::optional<uint32_t> second = fixed_digits(text, pos, 2);
  // Hour 24 is refused, even as 24:00:00. The end test also turns away a fraction or an offset.
  if (!second || pos != text.size() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // Second 60 needs no special case: 23:59:60 adds 86,400 seconds to the day and so lands on
  // midnight of the next one. The days are 64-bit, so that product cannot overflow 32 bits.
  const int64_t seconds = *days * 86'400 + *hour * 3600 + *minute * 60 + *second;
  return seconds * kMicrosPerSecond;
}

std::optional<int64_t> read_rfc3339(std::string_view text) {
  try {
    // The parser reports failure by throwing; the catch below turns that into an empty result so
    // that the next form can be tried. The division drops nanoseconds under a microsecond:
    // 123,456,700 become 123,456.
    const core::UtcTimestamp t = core::parse_rfc3339(text, core::Rfc3339Syntax::Strict);
    // nanos of a leap second run past one second: the instant after second 59.
    return t.seconds * kMicrosPerSecond + static_cast<int64_t>(t.nanos / 1000);
  } catch (const core::TimestampParseError&) {
    return std::nullopt;
  }
}

}  // namespace

int32_t parse_date(std::string_view text, parser::Span span) {
  if (const std::optional<int64_t> days = read_date_text(text)) {
    return static_cast<int32_t>(*days);  // four-digit years: well inside 32 bits
  }
  throw EvalError("date(): could not parse `" + std::string(text) + "` as YYYY-MM-DD", span);
}

// Both datetime() and localdatetime() parse here without passing their name, so the message for an
// unreadable text says datetime() for either.
int64_t parse_datetime(std::string_view text, parser::Span span) {
  if (std::optional<int64_t> micros = read_rfc3339(text)) return *micros;
  // The separator is matched exactly, so without an offset a lower-case 't' is not accepted.
  if (std::optional<int64_t> micros = read_plain_datetime(text, 'T')) return *micros;
  if (std::optional<int64_t> micros = read_plain_datetime(text, ' ')) return *micros;
  if (std::optional<int64_t> days = read_date_text(text)) return *days * kMicrosPerDay;
  throw EvalError("datetime(): could not parse `" + std::string(text) + "` as an ISO-8601 datetime",
                  span);
}

int64_t now_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  // Never being negative matters to the callers below: they divide to get days and milliseconds,
  // and integer division rounds toward zero, which is rounding down only from zero up.
  return micros < 0 ? 0 : micros;
}

RuntimeValue date_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  if (args.empty()) return RuntimeValue::date(static_cast<int32_t>(now_micros() / kMicrosPerDay));
  if (args.size() == 1) {
    const RuntimeValue& arg = args[0];
    // Null is handled before the type tests, so it does not reach the error at the end.
    if (arg.is_null()) return RuntimeValue::null();
    if (const std::string* text = arg.get_if<std::string>()) {
      return RuntimeValue::date(parse_date(*text, span));
    }
    // A DateTime is not cut down to its date; it falls through to the error.
    if (const core::Date* date = arg.get_if<core::Date>()) return RuntimeValue::date(date->days);
  }
  throw EvalError("date() takes no arguments or a single YYYY-MM-DD string", span);
}

RuntimeValue datetime_function(std::string_view name, const std::vector<RuntimeValue>& args,
                               parser::Span span) {
  if (args.empty()) return RuntimeValue::datetime(now_micros());
  if (args.size() == 1) {
    const RuntimeValue& arg = args[0];
    if (arg.is_null()) return RuntimeValue::null();
    if (const std::string* text = arg.get_if<std::string>()) {
      return RuntimeValue::datetime(parse_datetime(*text, span));
    }
    // A Date is not widened to midnight, although a date-only string is.
    if (const core::DateTime* dt = arg.get_if<core::DateTime>()) {
      return RuntimeValue::datetime(dt->micros);
    }
  }
  throw EvalError(std::string(name) + "() takes no arguments or a single ISO-8601 string", span);
}

RuntimeValue timestamp_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  if (!args.empty()) throw EvalError("timestamp() takes no arguments", span);
  // Milliseconds as a plain integer, unlike the microseconds inside a DateTime.
  return RuntimeValue::integer(now_micros() / 1000);
}

}  // namespace zelkra::query::exec
