/*
 * Writes floating-point values as text that reads back to the same value, in debug, tagged JSON
 * and catalog JSON forms. The public functions pick a Notation; append_debug or append_json deals
 * with NaN and infinities, and append_with lays out the digits that shortest() takes from
 * std::to_chars. Text is appended to the caller's string, never replacing what is there.
 */
#include "zelkra/core/text/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zelkra::core {
namespace {

// Shortest round-trip digits of a finite, non-zero value: d.ddd x 10^exponent.
struct Shortest {
  bool negative = false;
  // Holds neither point nor terminator; a double needs at most 17 digits.
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// F must stay the caller's type: 0.1f gives the single digit 1, but widened to double it would
// give 0.10000000149011612.
template <class F>
Shortest shortest(F value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p == '-';
  ++p;  // sign
  int e = 0;
  // The exponent has a sign and at least two digits, so "1.5e-07" yields digits 15 and exponent
  // -7.
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  s.exponent = negative_exp ? -e : e;
  return s;
}

struct Notation {
  int plain_min;  // smallest decimal exponent written in plain notation
  int plain_max;  // largest
  bool plus_sign;
};

template <class F>
void append_with(std::string& out, F value, Notation n) {
  // Negative zero also compares equal to 0, so only signbit can tell it apart.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Shortest s = shortest(value);
  if (s.negative) out.push_back('-');
  const int e = s.exponent;
  if (e >= n.plain_min && e <= n.plain_max) {
    // 1.5e-4 has e = -4: three zeros, then 15, giving 0.00015.
    if (e < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(s.digits, s.count);
    } else if (s.count <= e + 1) {
      // 1.2e3 has two digits and needs four: 12, then 00, then ".0".
      out.append(s.digits, s.count);
      out.append(static_cast<size_t>(e + 1 - s.count), '0');
      out += ".0";
    } else {
      // 1.25e1 splits after e + 1 = 2 digits: 12.5.
      out.append(s.digits, e + 1);
      out.push_back('.');
      out.append(s.digits + e + 1, s.count - e - 1);
    }
    return;
  }
  // Outside the plain range, 1e16 becomes "1e16", or "1e+16" with plus_sign.
  out.push_back(s.digits[0]);
  if (s.count > 1) {
    out.push_back('.');
    out.append(s.digits + 1, s.count - 1);
  }
  out.push_back('e');
  if (e < 0) {
    out.push_back('-');
  } else if (n.plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(std::abs(e));
}

constexpr Notation kDebug{-4, 15, false};
constexpr Notation kTagged64{-5, 15, true};
constexpr Notation kTagged32{-6, 12, true};
constexpr Notation kCatalog64{-5, 15, false};
constexpr Notation kCatalog32{-6, 12, false};

template <class F>
void append_debug(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_with(out, value, kDebug);
  }
}

template <class F>
void append_json(std::string& out, F value, Notation n) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(value)) {
    out += "null";
  } else {
    append_with(out, value, n);
  }
}

}  // namespace

void append_float_debug(std::string& out, double value) { append_debug(out, value); }
void append_float_debug(std::string& out, float value) { append_debug(out, value); }

std::string float_debug_text(double value) {
  std::string out;
  append_debug(out, value);
  return out;
}

std::string float_debug_text(float value) {
  std::string out;
  append_debug(out, value);
  return out;
}

void append_float_tagged_json(std::string& out, double value) {
  append_json(out, value, kTagged64);
}
void append_float_tagged_json(std::string& out, float value) { append_json(out, value, kTagged32); }
void append_float_catalog_json(std::string& out, double value) {
  append_json(out, value, kCatalog64);
}
void append_float_catalog_json(std::string& out, float value) {
  append_json(out, value, kCatalog32);
}

}  // namespace zelkra::core
