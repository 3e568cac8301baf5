// JsonWriter: compact JSON into a caller-owned growable buffer (no whitespace anywhere). It
// places "," between array elements and object members itself; keys and values are written
// in the order of the calls. It never fails.
//
// Strings: " and \ are escaped as \" and \\; backspace, form feed, line feed, carriage return
// and tab as \b \f \n \r \t; other bytes below 0x20 as \u00 and two lower-case hex digits;
// everything else (the solidus, U+007F, non-ASCII UTF-8) as it is.
//
// Floats come in two styles (float_text.h): tagged values and catalog documents; non-finite
// floats are written null in both.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelkra::core {

enum class JsonFloatStyle { TaggedValue, Catalog };

// Appends `text` as a JSON string.
void append_json_string(std::string& out, std::string_view text);

// Appends an integer in decimal.
template <class Int>
void append_json_int(std::string& out, Int value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// Entry writers for hand-written catalog writers: each writes "," first unless `first`.
void serialize_map_key(std::string& out, bool first, std::string_view key);
void serialize_entry_str(std::string& out, bool first, std::string_view key,
                         std::string_view value);
void serialize_entry_u32(std::string& out, bool first, std::string_view key, uint32_t value);
// Catalog float form; null when not finite.
void serialize_entry_f32(std::string& out, bool first, std::string_view key, float value);
// One text element of an array.
void serialize_entry_string_seq(std::string& out, bool first, std::string_view text);
// Whole arrays: ["a","b"] and [0,17,255]; [] when empty.
void serialize_string_seq_json(std::string& out, std::span<const std::string> texts);
void serialize_byte_list_json(std::string& out, std::span<const uint8_t> bytes);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonFloatStyle float_style = JsonFloatStyle::Catalog)
      : out_(out), float_style_(float_style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void u64(uint64_t value);
  void i64(int64_t value);
  void f64(double value);
  void f32(float value);
  void string(std::string_view value);
  // A value already in JSON form, e.g. a nested document written elsewhere.
  void raw(std::string_view json);

  std::string& buffer() { return out_; }

 private:
  void before_value();

  std::string& out_;
  JsonFloatStyle float_style_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace zelkra::core
