/*
 * Reads JSON on demand from a text it does not copy: the caller asks for the value it expects, and
 * the reader checks the next byte, consumes the token and leaves pos_ just behind it, or throws a
 * JsonError placed from pos_. An array is read as begin_array, next_element before each element
 * until it returns false, then end_array; an object as begin_object, next_key, expect_colon and a
 * value in turn, then end_object. open_ holds one flag per container entered this way. Strings
 * with escapes are decoded into the shared scratch_, so a returned view must be copied before
 * another string is read.
 */
#include "zelkra/core/json/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/text/float_text.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::core {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit; decode_hex_escape relies on the sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a float text that from_chars found out of range is too large (rather than too
// small): the decimal exponent of its first non-zero digit is not negative.
bool magnitude_too_large(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  int64_t int_digits = 0;
  int64_t first_nonzero = -1;  // index among all significand digits
  int64_t index = 0;
  for (; i < text.size() && (is_digit(text[i]) || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      int_digits = index;
      continue;
    }
    if (first_nonzero < 0 && text[i] != '0') first_nonzero = index;
    ++index;
  }
  if (text.find('.') == std::string_view::npos) int_digits = index;
  // Only zeros in the significand: the value is zero whatever the exponent, so it cannot be too
  // large.
  if (first_nonzero < 0) return false;
  int64_t exp = 0;
  if (i < text.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    // The cap at 2^30 keeps an exponent of any length from overflowing, and is still far outside
    // the range of a double.
    for (; i < text.size(); ++i) exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), 1 << 30);
    if (negative) exp = -exp;
  }
  // The exponent of the first non-zero digit, from its distance to the decimal point. 1e400 gives
  // 1 - 1 - 0 + 400 = 400, too large; 0.001e-400 gives 1 - 1 - 3 - 400 = -403, too small.
  return int_digits - 1 - first_nonzero + exp >= 0;
}

}  // namespace

// cls tells which of u, i and f holds the value. Integers beyond 2^53 may be rounded, since a
// double cannot hold them all.
double JsonNumber::as_double() const {
  switch (cls) {
    case Class::Unsigned:
      return static_cast<double>(u);
    case Class::Negative:
      return static_cast<double>(i);
    case Class::Float:
      break;
  }
  return f;
}

std::string JsonNumber::describe() const {
  switch (cls) {
    case Class::Unsigned:
      return fmt::format("integer `{}`", u);
    case Class::Negative:
      return fmt::format("integer `{}`", i);
    case Class::Float:
      break;
  }
  return describe_json_value(JsonValue{.data = f});
}

// Three names give "one of `a`, `b`, `c`". An empty list would leave a bare "one of ", so
// unknown_field and unknown_variant deal with that case before calling.
std::string one_of_text(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", names[i]);
  }
  return text;
}

JsonReader::JsonReader(std::string_view input) : input_(input) { open_.reserve(16); }

// Clearing open_ drops the flags of containers that an abandoned read left open; without it the
// next document would start at a false depth.
void JsonReader::reset(std::string_view input) {
  input_ = input;
  pos_ = 0;
  open_.clear();
}

// ---- positions and errors ----

namespace {
JsonPosition position_of_index(std::string_view input, size_t i) {
  const std::string_view before = input.substr(0, i);
  const size_t newline = before.rfind('\n');
  const size_t start_of_line = newline == std::string_view::npos ? 0 : newline + 1;
  const size_t line =
      1 + static_cast<size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return {line, i - start_of_line};
}
}  // namespace

JsonPosition JsonReader::position() const { return position_of_index(input_, pos_); }

// Counts the next byte as if consumed, so the position names that byte; at the end of input it
// stays on the last one.
JsonPosition JsonReader::peek_position() const {
  return position_of_index(input_, std::min(input_.size(), pos_ + 1));
}

// For a problem with the byte still unread at pos_. Where the offending bytes are already
// consumed, error_consumed is the one to use, or the column would be one too far. At the end of
// input both give the same position.
JsonError JsonReader::error_here(std::string message) const {
  const JsonPosition p = peek_position();
  return JsonError(std::move(message), p.line, p.column);
}

JsonError JsonReader::error_consumed(std::string message) const {
  const JsonPosition p = position();
  return JsonError(std::move(message), p.line, p.column);
}

// Consumes a scalar to quote it, so the error stands at its end: reading a string from 12 reports
// integer `12` at column 2. A malformed scalar throws its own syntax error from here instead.
// Arrays and objects are not entered, and the position stays before the bracket. The readers
// called here do not come back to this method, as peek has already matched their kind.
JsonError JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case JsonKind::End:
      return error_here(kEofValue);
    case JsonKind::Invalid:
      return error_here("expected value");
    case JsonKind::Null:
      read_null();
      found = "null";
      break;
    case JsonKind::Bool:
      found = read_bool() ? "boolean `true`" : "boolean `false`";
      break;
    case JsonKind::Number:
      found = read_number().describe();
      break;
    case JsonKind::String:
      found = "string " + debug_quote(read_string_view());
      break;
    case JsonKind::Array:
      found = "sequence";
      break;
    case JsonKind::Object:
      found = "map";
      break;
  }
  return error_consumed(fmt::format("invalid type: {}, expected {}", found, expected));
}

JsonError JsonReader::invalid_value(std::string_view found, std::string_view expected) const {
  return error_consumed(fmt::format("invalid value: {}, expected {}", found, expected));
}

JsonError JsonReader::invalid_length(size_t length, std::string_view expected) const {
  return error_consumed(fmt::format("invalid length {}, expected {}", length, expected));
}

JsonError JsonReader::missing_field(std::string_view field) const {
  return error_consumed(fmt::format("missing field `{}`", field));
}

JsonError JsonReader::duplicate_field(std::string_view field) const {
  return error_consumed(fmt::format("duplicate field `{}`", field));
}

JsonError JsonReader::unknown_field(std::string_view field,
                                    std::span<const std::string_view> expected) const {
  if (expected.empty()) {
    return error_consumed(fmt::format("unknown field `{}`, there are no fields", field));
  }
  return error_consumed(
      fmt::format("unknown field `{}`, expected {}", field, one_of_text(expected)));
}

JsonError JsonReader::unknown_variant(std::string_view variant,
                                      std::span<const std::string_view> expected) const {
  if (expected.empty()) {
    return error_consumed(fmt::format("unknown variant `{}`, there are no variants", variant));
  }
  return error_consumed(
      fmt::format("unknown variant `{}`, expected {}", variant, one_of_text(expected)));
}

// ---- tokens ----

void JsonReader::skip_whitespace() {
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// The cast to uint8_t keeps a byte of 0xFF at 255, distinct from the -1 that means end of input.
int JsonReader::peek_byte_after_whitespace() {
  skip_whitespace();
  return at_end() ? -1 : static_cast<uint8_t>(input_[pos_]);
}

// Judges by the first byte alone and consumes no part of the token: "nope" counts as Null here and
// fails later in read_null.
JsonKind JsonReader::peek() {
  switch (peek_byte()) {
    case -1:
      return JsonKind::End;
    case 'n':
      return JsonKind::Null;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return JsonKind::Number;
    case '"':
      return JsonKind::String;
    case '[':
      return JsonKind::Array;
    case '{':
      return JsonKind::Object;
    default:
      return JsonKind::Invalid;
  }
}

// Each byte is consumed before it is compared, so the error names the wrong byte itself: "nulx"
// fails at column 4.
void JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) throw error_consumed(kEofValue);
    if (input_[pos_++] != expected) throw error_consumed("expected ident");
  }
}

void JsonReader::read_null() {
  if (peek() != JsonKind::Null) throw invalid_type("unit");
  ++pos_;
  parse_ident("ull");
}

bool JsonReader::read_bool() {
  if (peek() != JsonKind::Bool) throw invalid_type("a boolean");
  // peek has left only 't' or 'f' possible here.
  const bool value = input_[pos_++] == 't';
  parse_ident(value ? "rue" : "alse");
  return value;
}

// Consumes a number with the full JSON syntax, without converting it.
void JsonReader::scan_number_syntax(bool& is_integer) {
  // The caller must have seen a '-' or a digit at pos_; there is no end check before this read.
  if (input_[pos_] == '-') ++pos_;
  if (at_end()) throw error_consumed(kEofValue);
  const char first = input_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone: 012 is refused at column 2, while 0, 0.5 and 0e1 pass.
    if (!at_end() && is_digit(input_[pos_])) throw error_here("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (!at_end() && is_digit(input_[pos_])) ++pos_;
  } else {
    throw error_consumed("invalid number");
  }
  is_integer = true;
  if (!at_end() && input_[pos_] == '.') {
    ++pos_;
    is_integer = false;
    if (at_end()) throw error_here(kEofValue);
    if (!is_digit(input_[pos_])) throw error_here("invalid number");
    while (!at_end() && is_digit(input_[pos_])) ++pos_;
  }
  if (!at_end() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    ++pos_;
    is_integer = false;
    if (!at_end() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (at_end()) throw error_consumed(kEofValue);
    // The test itself consumes the first exponent digit, so a wrong byte counts as consumed and
    // the error names it.
    if (!is_digit(input_[pos_++])) throw error_consumed("invalid number");
    while (!at_end() && is_digit(input_[pos_])) ++pos_;
  }
}

JsonNumber JsonReader::read_number() {
  if (peek() != JsonKind::Number) throw invalid_type("a number");
  const size_t start = pos_;
  bool is_integer = false;
  scan_number_syntax(is_integer);
  JsonNumber n;
  n.text = input_.substr(start, pos_ - start);
  const bool negative = n.text[0] == '-';
  if (is_integer) {
    // from_chars takes no minus sign for an unsigned type, so it gets the digits alone and the
    // sign is applied below.
    const std::string_view digits = n.text.substr(negative ? 1 : 0);
    uint64_t magnitude = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // An integer above 2^64 - 1 fails here and is read as a float further down, as
    // 18446744073709551616 is.
    if (res.ec == std::errc()) {
      constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
      if (!negative) {
        n.cls = JsonNumber::Class::Unsigned;
        n.u = magnitude;
        return n;
      }
      // -0 is left out because an integer has no negative zero; it becomes the float -0.0. The
      // largest magnitude allowed is 2^63, so -9223372036854775808 is still an integer and
      // anything lower becomes a float.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        n.cls = JsonNumber::Class::Negative;
        n.i = static_cast<int64_t>(~magnitude + 1);  // two's complement negation, no overflow
        return n;
      }
    }
  }
  n.cls = JsonNumber::Class::Float;
  const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
  // from_chars does not store a value when out of range, so the result is set here: 1e400 is
  // refused, while -1e-400 becomes -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_too_large(n.text)) throw error_consumed("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// ---- strings ----

uint16_t JsonReader::decode_hex_escape() {
  // With fewer than four bytes left the rest is consumed, so the error stands at the end of the
  // input.
  if (input_.size() - pos_ < 4) {
    pos_ = input_.size();
    throw error_consumed(kEofString);
  }
  int value = 0;
  bool valid = true;
  // A bad digit only clears valid, so that all four bytes are consumed before the error is raised;
  // value is not used in that case.
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(input_[pos_ + k]);
    valid = valid && digit >= 0;
    value = value * 16 + digit;
  }
  pos_ += 4;
  if (!valid) throw error_consumed("invalid escape");
  return static_cast<uint16_t>(value);
}

// Starts behind the backslash. A null out checks the escape without storing anything.
void JsonReader::scan_escape(std::string* out) {
  if (at_end()) throw error_consumed(kEofString);
  const char c = input_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      throw error_consumed("invalid escape");
  }
  if (c != 'u') {
    if (out) out->push_back(plain);
    return;
  }
  const uint16_t unit = decode_hex_escape();
  if (unit >= 0xDC00 && unit <= 0xDFFF)
    throw error_consumed("lone leading surrogate in hex escape");
  char32_t cp = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) throw error_consumed(kEofString);
      if (input_[pos_++] != expected) throw error_consumed("unexpected end of hex escape");
    }
    const uint16_t trail = decode_hex_escape();
    if (trail < 0xDC00 || trail > 0xDFFF) {
      throw error_consumed("lone leading surrogate in hex escape");
    }
    // Each surrogate carries ten bits: D83D DE00 gives (0x3D << 10) | 0x200 = 0xF600, plus 0x10000
    // is U+1F600.
    cp = 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (trail - 0xDC00));
  }
  if (out) utf8_append(*out, cp);
}

// After the opening quote. Returns the decoded text: a view of the input when the string holds
// no escape, else of scratch_ (when keep is set). Without keep, only checks the string.
std::string_view JsonReader::scan_string_body(bool keep) {
  const size_t start = pos_;
  // Plain ASCII up to the closing quote: the common case, one test per byte.
  const char* const data = input_.data();
  const size_t size = input_.size();
  size_t i = pos_;
  while (i < size) {
    const auto c = static_cast<uint8_t>(data[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++i;
  }
  // Reached without an escape or a non-ASCII byte, so the text can be returned as a view of the
  // input with no further check.
  if (i < size && data[i] == '"') {
    pos_ = i + 1;
    return keep ? input_.substr(start, i - start) : std::string_view();
  }
  pos_ = i;  // the byte at i needs the full check below
  bool escaped = false;
  // start still marks the opening of the string, so the plain bytes already passed stay part of
  // the result.
  for (;;) {
    if (at_end()) throw error_consumed(kEofString);
    const auto c = static_cast<uint8_t>(input_[pos_]);
    if (c == '"') {
      const std::string_view text =
          escaped ? std::string_view(scratch_) : input_.substr(start, pos_ - start);
      ++pos_;
      return keep ? text : std::string_view();
    }
    if (c == '\\') {
      // The first escape ends the use of the input view: the text so far is copied, and from then
      // on everything is appended to scratch_. For ab\ncd that is "ab", then the newline, then "c"
      // and "d".
      if (keep && !escaped) scratch_.assign(input_.substr(start, pos_ - start));
      escaped = true;
      ++pos_;
      scan_escape(keep ? &scratch_ : nullptr);
      continue;
    }
    if (c < 0x20) {
      // Consumed first so that the error names the control character.
      ++pos_;
      throw error_consumed(kControlCharacter);
    }
    size_t len = 1;
    if (c >= 0x80) {
      char32_t cp;
      // A UTF-8 sequence is validated and stepped over as a whole, so its later bytes are not
      // examined on their own.
      len = utf8_decode(input_, pos_, cp);
      if (len == 0) {
        ++pos_;
        throw error_consumed("invalid unicode code point");
      }
    }
    if (keep && escaped) scratch_.append(input_.substr(pos_, len));
    pos_ += len;
  }
}

// The view points into the input or into scratch_. In the second case the next string with an
// escape overwrites it, so copy it, as read_string does, to keep it longer.
std::string_view JsonReader::read_string_view() {
  if (peek() != JsonKind::String) throw invalid_type("a string");
  ++pos_;
  return scan_string_body(true);
}

std::string JsonReader::read_string() { return std::string(read_string_view()); }

// ---- typed scalars ----

template <class T>
T JsonReader::read_unsigned(const char* expected) {
  // Tested ahead of read_number so that the message names the wanted type and not just "a number".
  if (peek() != JsonKind::Number) throw invalid_type(expected);
  const JsonNumber n = read_number();
  // The class decides, not the value: 1.0 is refused as an invalid type although it is whole, and
  // so is an integer too long for 64 bits. An integer that merely misses the range of T, such as
  // 256 for u8, is an invalid value.
  if (n.cls == JsonNumber::Class::Float) {
    throw error_consumed(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
  }
  if (n.cls == JsonNumber::Class::Negative || n.u > std::numeric_limits<T>::max()) {
    throw invalid_value(n.describe(), expected);
  }
  return static_cast<T>(n.u);
}

// As read_unsigned, with both ends of the range checked. For i8, 127 and -128 pass while 128 and
// -129 are invalid values. The upper limit is compared as uint64_t, because u may exceed every
// signed type.
template <class T>
T JsonReader::read_signed(const char* expected) {
  if (peek() != JsonKind::Number) throw invalid_type(expected);
  const JsonNumber n = read_number();
  switch (n.cls) {
    case JsonNumber::Class::Float:
      throw error_consumed(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
    case JsonNumber::Class::Unsigned:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        throw invalid_value(n.describe(), expected);
      }
      return static_cast<T>(n.u);
    case JsonNumber::Class::Negative:
      if (n.i < std::numeric_limits<T>::min()) throw invalid_value(n.describe(), expected);
      return static_cast<T>(n.i);
  }
  return 0;
}

uint64_t JsonReader::read_u64() { return read_unsigned<uint64_t>("u64"); }
uint32_t JsonReader::read_u32() { return read_unsigned<uint32_t>("u32"); }
uint16_t JsonReader::read_u16() { return read_unsigned<uint16_t>("u16"); }
uint8_t JsonReader::read_u8() { return read_unsigned<uint8_t>("u8"); }
int8_t JsonReader::read_i8() { return read_signed<int8_t>("i8"); }
int32_t JsonReader::read_i32() { return read_signed<int32_t>("i32"); }
int64_t JsonReader::read_i64() { return read_signed<int64_t>("i64"); }

double JsonReader::read_f64() {
  if (peek() != JsonKind::Number) throw invalid_type("f64");
  return read_number().as_double();
}

float JsonReader::read_f32() {
  if (peek() != JsonKind::Number) throw invalid_type("f32");
  // Integers convert straight to the nearest float; out-of-range magnitudes become infinities.
  const JsonNumber n = read_number();
  // Going through as_double could round twice. 2^60 + 2^36 + 1 is nearest to the float 2^60 +
  // 2^37, but a double drops the 1, and the tie then falls to 2^60.
  switch (n.cls) {
    case JsonNumber::Class::Unsigned:
      return static_cast<float>(n.u);
    case JsonNumber::Class::Negative:
      return static_cast<float>(n.i);
    case JsonNumber::Class::Float:
      break;
  }
  return static_cast<float>(n.f);
}

std::string JsonReader::read_string_value() { return read_string(); }

// An element that is not an integer from 0 to 255 throws out of read_u8, and the bytes gathered so
// far are dropped.
std::vector<uint8_t> JsonReader::read_byte_list() {
  begin_array("a sequence");
  std::vector<uint8_t> bytes;
  while (next_element()) bytes.push_back(read_u8());
  end_array();
  return bytes;
}

// ---- containers ----

void JsonReader::enter_container() {
  // Checked before the bracket is consumed, so the error names the bracket that goes too deep.
  if (remaining_depth() <= 1) throw error_here("recursion limit exceeded");
  ++pos_;
  // 1 means that no element or key has been read yet, so no comma is expected before the next one.
  open_.push_back(1);
}

void JsonReader::begin_array(std::string_view expected) {
  if (peek() != JsonKind::Array) throw invalid_type(expected);
  enter_container();
}

// On true, pos_ stands at the element, which the caller must then read. On false the ']' is left
// unread for end_array.
bool JsonReader::next_element() {
  int c = peek_byte();
  if (c == ']') return false;
  if (c == -1) throw error_here(kEofList);
  // After the first element a comma is required, and the byte behind it is looked at too: [1,] is
  // a trailing comma, and input that stops after the comma lacks a value.
  if (!open_.back()) {
    if (c != ',') throw error_here("expected `,` or `]`");
    ++pos_;
    c = peek_byte();
    if (c == ']') throw error_here("trailing comma");
    if (c == -1) throw error_here(kEofValue);
  }
  open_.back() = 0;
  return true;
}

// Also catches a caller that stops before next_element returned false: with one element read from
// [1,2], the comma is passed and the 2 is reported as trailing characters.
void JsonReader::end_array() {
  int c = peek_byte();
  if (c == ']') {
    ++pos_;
    open_.pop_back();
    return;
  }
  if (c == ',') {
    ++pos_;
    c = peek_byte();
    throw error_here(c == ']' ? "trailing comma" : "trailing characters");
  }
  if (c == -1) throw error_here(kEofList);
  throw error_here("trailing characters");
}

void JsonReader::begin_object(std::string_view expected) {
  if (peek() != JsonKind::Object) throw invalid_type(expected);
  enter_container();
}

// Returns the decoded key with the colon still unread, so expect_colon must follow. No value means
// '}', which is left for end_object. The key may lie in scratch_; copy it if it is needed after
// the value has been read.
std::optional<std::string_view> JsonReader::next_key() {
  int c = peek_byte();
  if (c == '}') return std::nullopt;
  if (c == -1) throw error_here(kEofObject);
  if (!open_.back()) {
    if (c != ',') throw error_here("expected `,` or `}`");
    ++pos_;
    c = peek_byte();
  }
  open_.back() = 0;
  if (c == '"') {
    ++pos_;
    return scan_string_body(true);
  }
  // Only reachable behind a comma, since a '}' or end of input at the start has already been dealt
  // with above.
  if (c == '}') throw error_here("trailing comma");
  if (c == -1) throw error_here(kEofValue);
  throw error_here("key must be a string");
}

void JsonReader::expect_colon() {
  const int c = peek_byte();
  if (c == ':') {
    ++pos_;
    return;
  }
  throw error_here(c == -1 ? kEofObject : "expected `:`");
}

// Here a comma is refused at once, without looking behind it as end_array does. A caller should
// have read keys until next_key gave none.
void JsonReader::end_object() {
  const int c = peek_byte();
  if (c == '}') {
    ++pos_;
    open_.pop_back();
    return;
  }
  if (c == ',') throw error_here("trailing comma");
  if (c == -1) throw error_here(kEofObject);
  throw error_here("trailing characters");
}

// To be called after the outermost value; only whitespace may remain.
void JsonReader::finish() {
  if (peek_byte() != -1) throw error_here("trailing characters");
}

// ---- skipping and buffering ----

void JsonReader::skip_value() {
  // Open containers of the skipped value, innermost last: a heap stack, so that depth costs
  // memory proportional to the input, never native stack.
  std::vector<char> frames;
  // Each turn reads one scalar or opening bracket, then closes what ends there and moves to where
  // the next value starts. Containers are tracked in frames rather than open_, so the depth limit
  // of enter_container does not apply.
  for (;;) {
    // One value.
    bool opened = false;
    switch (peek_byte()) {
      case -1:
        throw error_here(kEofValue);
      case 'n':
        ++pos_;
        parse_ident("ull");
        break;
      case 't':
        ++pos_;
        parse_ident("rue");
        break;
      case 'f':
        ++pos_;
        parse_ident("alse");
        break;
      case '"':
        ++pos_;
        // Nothing is kept, so scratch_ is untouched and a key view obtained before the skip stays
        // valid.
        scan_string_body(false);
        break;
      case '[':
      case '{':
        frames.push_back(input_[pos_++]);
        opened = true;
        break;
      default:
        if (input_[pos_] == '-' || is_digit(input_[pos_])) {
          bool is_integer;
          scan_number_syntax(is_integer);
          break;
        }
        throw error_here("expected value");
    }
    // No container is open, so the value was a single scalar and the skip is done.
    if (frames.empty()) return;
    // After the value: close containers, or move to the next element or member.
    bool accept_comma = !opened;
    // For [[1],2]: after the 1, the first ']' pops the inner frame, the comma leads to the 2, and
    // the last ']' empties frames and returns.
    for (;;) {
      const int c = peek_byte();
      const char frame = frames.back();
      if (c == -1) throw error_here(frame == '[' ? kEofList : kEofObject);
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        frames.pop_back();
        if (frames.empty()) return;
        // The closed container is itself a complete value of the one around it, so a comma may
        // follow even if it was empty.
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        throw error_here(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      // The container has just been opened, and this byte starts its first element or key.
      break;
    }
    // A member needs its key and colon consumed before the next turn can read the value.
    if (frames.back() == '{') {
      const int c = peek_byte();
      if (c == -1) throw error_here(kEofObject);
      if (c != '"') throw error_here("key must be a string");
      ++pos_;
      scan_string_body(false);
      expect_colon();
    }
  }
}

// Recurses once per nested container. Each level passes through enter_container, whose depth limit
// thereby bounds the native stack. For null, data keeps its default state.
JsonValue JsonReader::read_buffered() {
  JsonValue value;
  switch (peek()) {
    case JsonKind::End:
      throw error_here("EOF while parsing a value");
    case JsonKind::Invalid:
      throw error_here("expected value");
    case JsonKind::Null:
      read_null();
      break;
    case JsonKind::Bool:
      value.data = read_bool();
      break;
    case JsonKind::Number: {
      const JsonNumber n = read_number();
      // The three classes stay separate in the stored value, as the buffered readers below tell
      // them apart by the type held.
      switch (n.cls) {
        case JsonNumber::Class::Unsigned:
          value.data = n.u;
          break;
        case JsonNumber::Class::Negative:
          value.data = n.i;
          break;
        case JsonNumber::Class::Float:
          value.data = n.f;
          break;
      }
      break;
    }
    case JsonKind::String:
      value.data = read_string();
      break;
    case JsonKind::Array: {
      begin_array();
      JsonValue::Array items;
      while (next_element()) items.push_back(read_buffered());
      end_array();
      value.data = std::move(items);
      break;
    }
    case JsonKind::Object: {
      begin_object();
      JsonValue::Object members;
      while (const auto key = next_key()) {
        // Copied before the value is read, because a string in that value may overwrite scratch_,
        // where the key may lie.
        std::string name(*key);
        expect_colon();
        members.emplace_back(std::move(name), read_buffered());
      }
      end_object();
      value.data = std::move(members);
      break;
    }
  }
  return value;
}

// Applies the range rules of the typed integer readers to a value stored earlier. The value
// carries no position, so an error reports where the reader stands now.
template <class T>
T JsonReader::buffered_integer(const JsonValue& value, std::string_view expected) const {
  if (const auto* u = std::get_if<uint64_t>(&value.data)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw invalid_value(describe_json_value(value), expected);
    }
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<int64_t>(&value.data)) {
    // read_buffered stores int64_t only for negative numbers, which no unsigned type can hold, so
    // there is no range to test.
    if constexpr (std::is_unsigned_v<T>) {
      throw invalid_value(describe_json_value(value), expected);
    } else {
      if (*i < std::numeric_limits<T>::min()) {
        throw invalid_value(describe_json_value(value), expected);
      }
      return static_cast<T>(*i);
    }
  }
  throw error_consumed(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// The template body is in this source file, so other sources can link only to the types
// instantiated here; a further integer type needs its own line.
template uint64_t JsonReader::buffered_integer<uint64_t>(const JsonValue&, std::string_view) const;
template uint32_t JsonReader::buffered_integer<uint32_t>(const JsonValue&, std::string_view) const;
template uint16_t JsonReader::buffered_integer<uint16_t>(const JsonValue&, std::string_view) const;
template uint8_t JsonReader::buffered_integer<uint8_t>(const JsonValue&, std::string_view) const;
template int32_t JsonReader::buffered_integer<int32_t>(const JsonValue&, std::string_view) const;
template int64_t JsonReader::buffered_integer<int64_t>(const JsonValue&, std::string_view) const;

// Accepts integers as read_f64 does, with the same possible rounding beyond 2^53.
double JsonReader::buffered_f64(const JsonValue& value, std::string_view expected) const {
  if (const auto* u = std::get_if<uint64_t>(&value.data)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<int64_t>(&value.data)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&value.data)) return *f;
  throw error_consumed(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// Returns a copy, so the buffered value can be read again.
std::string JsonReader::buffered_string(const JsonValue& value, std::string_view expected) const {
  if (const auto* s = std::get_if<std::string>(&value.data)) return *s;
  throw error_consumed(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

}  // namespace zelkra::core
