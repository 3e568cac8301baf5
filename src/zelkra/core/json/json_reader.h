// JsonReader: the strict JSON pull reader shared by catalog documents and tagged values.
//
//   JsonReader r(text);
//   r.peek()                  kind of the next value (skips whitespace; consumes nothing)
//   r.read_null/bool/number/string...    consume one scalar of the peeked kind
//   r.read_u64/u32/u16/u8/i8/i32/i64/f32/f64/string_value/byte_list
//                             typed scalar readers: wrong kind -> invalid type, number of the
//                             right class out of range -> invalid value
//   r.begin_array(expected)   consume "[" (invalid type naming `expected` otherwise)
//   while (r.next_element()) { ...read one value... }
//   r.end_array()             consume "]"; "," then more -> trailing characters / comma
//   r.begin_object(expected)  consume "{"
//   while (auto key = r.next_key()) { r.expect_colon(); ...read or skip... }
//   r.end_object()
//   r.skip_value()            discard one value of any depth, iteratively
//   r.read_buffered()         keep one value as a JsonValue; buffered_* convert it later
//   r.finish()                only whitespace may remain ("trailing characters")
//
// Whitespace is space, tab, line feed and carriage return, nothing else. Strings must be UTF-8
// ("invalid unicode code point"); escapes are decoded, surrogate pairs joined.
//
// Numbers come in three classes: Unsigned (no sign, no fraction or exponent, 0..2^64-1),
// Negative (minus sign, no fraction or exponent, -2^63..-1) and Float (everything else,
// including -0 and integers beyond those ranges). A float whose magnitude exceeds the 64-bit
// range is refused with "number out of range"; a too small one reads as zero.
//
// Errors are JsonError (message + line/column). Two positions exist: "here" is the next unread
// byte (syntax errors found by looking at a byte), "consumed" is the last byte read (errors about
// something just read: invalid type or value, duplicate, unknown or missing keys -- for the
// latter the closing brace has been consumed by end_object). error_here/error_consumed build an
// error at either position with any message; the invalid_* helpers build the standard texts:
//   invalid type: {found}, expected {expected}      invalid value: {found}, expected {expected}
//   invalid length {n}, expected {expected}         missing field `{}`     duplicate field `{}`
//   unknown field `{}`, expected {one_of}           unknown variant `{}`, expected {one_of}
//
// Depth: begin_array/begin_object/read_buffered take one unit of a budget of 128 per open
// container; opening one with a single unit left fails with "recursion limit exceeded", so at
// most 127 levels nest. skip_value costs no budget and uses a heap stack, never recursion.
//
// The reader holds a view of its input: the text must outlive it. String views returned by
// read_string_view/next_key and JsonNumber::text stay valid until the next read (number texts
// and escape-free strings point into the input).
//
// Record readers report a short array form or a missing key after closing the container
// (end_array/end_object, then invalid_length/missing_field), so the error sits at the closing
// bracket; a repeated or unknown key is reported right after the key, before its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/json_value.h"

namespace zelkra::core {

enum class JsonKind { Null, Bool, Number, String, Array, Object, End, Invalid };

struct JsonNumber {
  enum class Class : uint8_t { Unsigned, Negative, Float };
  Class cls = Class::Unsigned;
  uint64_t u = 0;         // Unsigned
  int64_t i = 0;          // Negative
  double f = 0;           // Float
  std::string_view text;  // the number exactly as written

  // The value as the nearest 64-bit float, whatever the class.
  double as_double() const;
  // serde-style unexpected text: integer `5`, integer `-5`, floating point `1.5`.
  std::string describe() const;
};

struct JsonPosition {
  size_t line;
  size_t column;
};

class JsonReader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit JsonReader(std::string_view input);
  // Starts reading `input` afresh, as a new reader would, keeping the memory of this one: a
  // caller reading many short texts in a row spares an allocation per text.
  void reset(std::string_view input);

  JsonKind peek();

  void read_null();
  bool read_bool();
  JsonNumber read_number();
  std::string read_string();
  std::string_view read_string_view();

  // Typed scalars. `expected` words follow the field type: "u64", "i32", "f32", "a string"...
  uint64_t read_u64();
  uint32_t read_u32();
  uint16_t read_u16();
  uint8_t read_u8();
  int8_t read_i8();
  int32_t read_i32();
  int64_t read_i64();
  float read_f32();
  double read_f64();
  std::string read_string_value();        // "a string"
  std::vector<uint8_t> read_byte_list();  // array of u8; "a sequence"

  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  void end_array();

  void begin_object(std::string_view expected = "a map");
  std::optional<std::string_view> next_key();
  void expect_colon();
  void end_object();

  void skip_value();
  JsonValue read_buffered();
  void finish();

  // Conversions of a buffered value once its type is known, with the acceptance of the direct
  // readers (integers never from floats; floats from any number). Errors carry the reader's
  // current position. T is one of uint64_t, uint32_t, uint16_t, uint8_t, int32_t, int64_t.
  template <class T>
  T buffered_integer(const JsonValue& value, std::string_view expected) const;
  double buffered_f64(const JsonValue& value, std::string_view expected = "f64") const;
  std::string buffered_string(const JsonValue& value, std::string_view expected = "a string") const;

  // Positions and errors.
  JsonPosition position() const;       // of the last consumed byte
  JsonPosition peek_position() const;  // of the next byte
  JsonError error_here(std::string message) const;
  JsonError error_consumed(std::string message) const;

  // Consumes the next value when it is a scalar (to name it), then gives
  // "invalid type: {found}, expected {expected}" at the consumed position. At the end of the
  // text or at a byte that starts no value, gives the syntax error instead.
  JsonError invalid_type(std::string_view expected);
  JsonError invalid_value(std::string_view found, std::string_view expected) const;
  JsonError invalid_length(size_t length, std::string_view expected) const;
  JsonError missing_field(std::string_view field) const;
  JsonError duplicate_field(std::string_view field) const;
  JsonError unknown_field(std::string_view field, std::span<const std::string_view> expected) const;
  JsonError unknown_variant(std::string_view variant,
                            std::span<const std::string_view> expected) const;

  size_t offset() const { return pos_; }
  int remaining_depth() const { return kDepthBudget - static_cast<int>(open_.size()); }

 private:
  bool at_end() const { return pos_ >= input_.size(); }
  // -1 at end; skips whitespace first. Inline for the common case of no whitespace.
  int peek_byte() {
    if (pos_ < input_.size()) {
      const auto c = static_cast<uint8_t>(input_[pos_]);
      if (c > ' ') return c;
    }
    return peek_byte_after_whitespace();
  }
  int peek_byte_after_whitespace();
  void skip_whitespace();
  void enter_container();
  void parse_ident(std::string_view rest);
  std::string_view scan_string_body(bool keep);  // after the opening quote
  uint16_t decode_hex_escape();
  void scan_escape(std::string* out);
  void scan_number_syntax(bool& is_integer);
  template <class T>
  T read_unsigned(const char* expected);
  template <class T>
  T read_signed(const char* expected);

  std::string_view input_;
  size_t pos_ = 0;
  std::vector<uint8_t> open_;  // per open container: 1 until its first element or key
  std::string scratch_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of_text(std::span<const std::string_view> names);

}  // namespace zelkra::core
