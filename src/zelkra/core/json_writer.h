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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelkra::core {

enum class JsonFloatStyle { TaggedValue, Catalog };

// Appends `text` as a JSON string.
void append_json_string(std::string& out, std::string_view text);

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
