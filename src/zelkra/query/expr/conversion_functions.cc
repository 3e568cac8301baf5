/*
 * Converts runtime values for toBoolean, toFloat, toInteger and toString. Each conversion tries
 * the value types it accepts in turn. Strings are trimmed of Unicode whitespace and then compared
 * with fixed words or read by read_float or read_integer, which accept a text only as a whole. The
 * first three end in Null when nothing fits, while toString throws for a non-null value without a
 * text form.
 */
#include "zelkra/query/expr/conversion_functions.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/text/utf8_text.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char of a non-ASCII byte can be.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A decimal floating-point literal: [sign] digits [. digits] [e [sign] digits], at least one
// digit before the exponent, or inf / infinity / nan in any case.
std::optional<double> read_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off here and put back at the end, since from_chars does not accept a plus
  // sign. A second sign, as in "+-5", then fails for want of a digit.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are matched before the digit scan, which would reject them. Forms that from_chars
  // would also take, such as "nan(1)", do not get past that scan.
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  // Counts digits on both sides of the point together, so "1." and ".5" are accepted and "." is
  // not.
  size_t digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    // The exponent is scanned with its own index, and i moves on only once at least one digit
    // follows: "1e5" and "1e+5" pass, "1e" and "1e+" do not.
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const size_t exponent_start = j;
    while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j]))) ++j;
    if (j == exponent_start) return std::nullopt;
    i = j;
  }
  // Rejects trailing characters. Without this test "12abc" would reach from_chars, which stops at
  // the first character it cannot use.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of doubles: an infinity for a large literal, zero for a tiny one.
    const size_t e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // Negating the magnitude keeps the sign of zero: "-0" gives -0.0.
  return negative ? -value : value;
}

// An optional sign and one or more ASCII digits, within the 64-bit range.
std::optional<int64_t> read_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // The digits are checked without the sign because from_chars reads a minus by itself: in "+-5"
  // the plus is dropped below, and the rest would otherwise be read as -5.
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // from_chars takes "-" but not "+": drop a plus sign, keep a minus sign.
  if (text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range is a failure here, not a clamp: "9223372036854775808" gives nothing, while the
  // same digits with a minus sign are the smallest 64-bit value and are read.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

RuntimeValue to_boolean(const RuntimeValue& value) {
  if (const bool* b = value.get_if<bool>()) return RuntimeValue::boolean(*b);
  // Of the integers only 0 and 1 have a truth value; 2 or -1 gives Null. A Float matches no branch
  // and ends in Null as well.
  if (const int64_t* i = value.get_if<int64_t>()) {
    if (*i == 0 || *i == 1) return RuntimeValue::boolean(*i == 1);
    return RuntimeValue::null();
  }
  if (const std::string* s = value.get_if<std::string>()) {
    // Only the two words count, in any ASCII case: " TRUE " is true, while "1" and "yes" fall
    // through to Null.
    const std::string_view text = core::trim_unicode_whitespace(*s);
    if (equals_ignoring_ascii_case(text, "true")) return RuntimeValue::boolean(true);
    if (equals_ignoring_ascii_case(text, "false")) return RuntimeValue::boolean(false);
  }
  return RuntimeValue::null();
}

RuntimeValue to_float(const RuntimeValue& value) {
  if (const int64_t* i = value.get_if<int64_t>()) {
    // Integers beyond 2^53 in magnitude may not have an exact double and are then rounded.
    return RuntimeValue::floating(static_cast<double>(*i));
  }
  if (const double* d = value.get_if<double>()) return RuntimeValue::floating(*d);
  if (const std::string* s = value.get_if<std::string>()) {
    if (const std::optional<double> d = read_float(core::trim_unicode_whitespace(*s))) {
      return RuntimeValue::floating(*d);
    }
  }
  return RuntimeValue::null();
}

RuntimeValue to_integer(const RuntimeValue& value) {
  if (const bool* b = value.get_if<bool>()) return RuntimeValue::integer(*b ? 1 : 0);
  if (const int64_t* i = value.get_if<int64_t>()) return RuntimeValue::integer(*i);
  if (const double* d = value.get_if<double>()) {
    // [-2^63, 2^63) holds exactly the truncated values that fit; NaN fails both tests.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double t = std::trunc(*d);
    // The test must come before the cast, because converting a double that does not fit to int64_t
    // is undefined behaviour. Written as a negated conjunction, it also catches NaN. 1.9 passes as
    // 1 and -1.9 as -1; 2^63 itself is refused.
    if (!(t >= -kLimit && t < kLimit)) return RuntimeValue::null();
    return RuntimeValue::integer(static_cast<int64_t>(t));
  }
  // A string is read as an integer, never by way of a Float: "1.9" gives Null although the Float
  // 1.9 gives 1.
  if (const std::string* s = value.get_if<std::string>()) {
    if (const std::optional<int64_t> i = read_integer(core::trim_unicode_whitespace(*s))) {
      return RuntimeValue::integer(*i);
    }
  }
  return RuntimeValue::null();
}

RuntimeValue to_string_value(const RuntimeValue& value, parser::Span span) {
  // Null passes through as Null, so the error below is left to values that are present but have no
  // text form.
  if (value.is_null()) return RuntimeValue::null();
  if (std::optional<std::string> text = value.to_text()) {
    return RuntimeValue::string(std::move(*text));
  }
  throw plan::EvalError("toString() expects a scalar value, got " + std::string(value.type_name()),
                        span);
}

}  // namespace zelkra::query::exec
