/*
 * Appends compact JSON to a string and works out the commas itself. `first_` holds one flag per
 * open container, true until something is written in it, and `after_key_` marks that a key is
 * waiting for its value. Each value method calls before_value first, which settles the comma from
 * these two. Callers have to pair every begin with its end and follow each key with one value,
 * since nothing here checks it.
 */
#include "zelkra/core/json_writer.h"

#include <charconv>

#include "zelkra/core/float_text.h"

namespace zelkra::core {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up count as plain, so multi-byte characters are copied unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Flushes the last run; text without escapes is copied whole by this one call.
  out.append(text.substr(run));
  out.push_back('"');
}

void JsonWriter::before_value() {
  // key() has already placed the comma for this member, so its value must not add another.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // With no open container this is a top-level value, which takes no comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value, so that the comma decision used the parent's flag and not this new
  // one.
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
  // Needs an open object, because it reads the top of the stack without checking for an empty one.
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
  // The longest u64 has 20 digits, so the conversion fits. No terminator is written; the returned
  // pointer marks the end.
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

// The text is taken as one complete JSON value and is neither checked nor escaped.
void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

}  // namespace zelkra::core
