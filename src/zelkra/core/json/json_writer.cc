/*
 * Builds compact JSON by appending to a string the caller owns. The free entry functions leave it
 * to the caller to say which entry is first, while JsonWriter works it out from a stack with one
 * flag per open container. A key places the comma for its member, and the value that follows sees
 * after_key_ and adds none. Strings from both go through append_json_string, so escaping is
 * decided in one place. Calls must nest properly, as the writer does not check their order.
 */
#include "zelkra/core/json/json_writer.h"

#include <charconv>

#include "zelkra/core/text/float_text.h"

namespace zelkra::core {

// Bytes that need no escape are copied in runs. For a"b the quote at index 1 flushes "a", writes
// the escape and sets run to 2; the append after the loop adds "b".
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could compare as negative, fall below
    // 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// Stops before the colon; a caller that writes its own value must append ':' first.
void serialize_map_key(std::string& out, bool first, std::string_view key) {
  if (!first) out.push_back(',');
  append_json_string(out, key);
}

void serialize_entry_str(std::string& out, bool first, std::string_view key,
                         std::string_view value) {
  serialize_map_key(out, first, key);
  out.push_back(':');
  append_json_string(out, value);
}

void serialize_entry_u32(std::string& out, bool first, std::string_view key, uint32_t value) {
  serialize_map_key(out, first, key);
  out.push_back(':');
  // The largest value, 4294967295, takes 10 characters. to_chars adds no terminator, so the end
  // comes from the returned pointer.
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void serialize_entry_f32(std::string& out, bool first, std::string_view key, float value) {
  serialize_map_key(out, first, key);
  out.push_back(':');
  append_float_catalog_json(out, value);
}

void serialize_entry_string_seq(std::string& out, bool first, std::string_view text) {
  if (!first) out.push_back(',');
  append_json_string(out, text);
}

void serialize_string_seq_json(std::string& out, std::span<const std::string> texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) serialize_entry_string_seq(out, i == 0, texts[i]);
  out.push_back(']');
}

void serialize_byte_list_json(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  // Three digits at most, as in 255.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(buf, std::to_chars(buf, buf + sizeof buf, bytes[i]).ptr);
  }
  out.push_back(']');
}

// Runs before a value is written. After a key it just clears the flag, since key() has placed the
// comma; in an array it writes a comma unless the value is the first; at top level it writes
// nothing.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value() has updated the parent's flag, so the new container starts empty
  // and the parent already counts it as an element.
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  // Needs an open object: back() on an empty stack is undefined.
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::u64(uint64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::i64(int64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void JsonWriter::f64(double value) {
  before_value();
  if (float_style_ == JsonFloatStyle::TaggedValue) {
    append_float_tagged_json(out_, value);
  } else {
    append_float_catalog_json(out_, value);
  }
}

// Kept apart from f64 so the digits are chosen for a float: 0.1f comes out as 0.1, where widening
// to double first would give 0.10000000149011612.
void JsonWriter::f32(float value) {
  before_value();
  if (float_style_ == JsonFloatStyle::TaggedValue) {
    append_float_tagged_json(out_, value);
  } else {
    append_float_catalog_json(out_, value);
  }
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

// The text is not checked or escaped, so it must be one complete JSON value.
void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace zelkra::core
