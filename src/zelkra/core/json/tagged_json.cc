/*
 * Converts property values to and from tagged JSON. Writing switches on the value's kind and
 * appends to one string; reading switches on the next token, and an object goes to
 * read_tagged_object, whose single key picks the decoder. Lists and maps recurse through the same
 * entry points in both directions. The readers share the caller's JsonReader and leave it just
 * past the value they read, so they can be chained; the value_json functions wrap them for a whole
 * text and refuse anything left over.
 */
#include "zelkra/core/json/tagged_json.h"

#include <fmt/format.h>

#include <charconv>

#include "zelkra/core/json/json_writer.h"
#include "zelkra/core/text/float_text.h"

namespace zelkra::core {
namespace {

// The tags in declaration order: the order the unknown-tag message lists them.
enum class Tag { Date, DateTime, List, Map, Bytes, I8Vec };
// Indexed by Tag in both directions, so the two lists must keep the same order. A new tag needs an
// entry at the same place in both and a case in read_tagged_object.
constexpr std::string_view kTags[] = {"$date", "$datetime", "$list", "$map", "$bytes", "$i8vec"};

// Writes the brackets and commas and leaves the element text to append_item. Despite its name, Int
// also stands for float and Value here.
template <class Int, class F>
void append_array(std::string& out, const std::vector<Int>& items, F&& append_item) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_item(items[i]);
  }
  out.push_back(']');
}

void open_tag(std::string& out, Tag tag) {
  out += "{\"";
  out += kTags[static_cast<int>(tag)];
  out += "\":";
}

// Elements are read as doubles and then narrowed, so a refusal speaks of f64, and 1e39 ends up as
// infinity. Null is refused, though the writer emits it for a non-finite element.
std::vector<float> read_float_vector(JsonReader& r) {
  r.begin_array();
  std::vector<float> items;
  while (r.next_element()) items.push_back(static_cast<float>(r.read_f64()));
  r.end_array();
  return items;
}

// Reads [scale,[codes]]. The outer array is stepped through by hand because its two elements
// differ in type.
VecI8 read_i8vec(JsonReader& r) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  r.begin_array(kTuple);
  VecI8 v;
  if (!r.next_element()) {
    // The closing bracket is consumed before the error is built, so the reported column counts it:
    // {"$i8vec":[]} is refused at column 12.
    r.end_array();
    throw r.invalid_length(0, kTuple);
  }
  v.scale = r.read_f32();
  if (!r.next_element()) {
    r.end_array();
    throw r.invalid_length(1, kTuple);
  }
  r.begin_array();
  while (r.next_element()) v.codes.push_back(r.read_i8());
  r.end_array();
  r.end_array();  // a third element: trailing characters
  return v;
}

// Reads one object as a tagged value: the first key selects the tag, its value is decoded to
// match, and a second key is refused.
Value read_tagged_object(JsonReader& r) {
  r.begin_object();
  const auto key = r.next_key();
  // An empty object stands for Null here. The object inside "$map" is read by
  // deserialize_property_map instead, so {"$map":{}} is an empty map.
  if (!key) {
    r.end_object();
    return Value::null();
  }
  size_t index = 0;
  while (index < std::size(kTags) && kTags[index] != *key) ++index;
  // Thrown before the colon is read, so the position is the end of the key: column 9 for
  // {"$dates":1}.
  if (index == std::size(kTags)) throw json::unknown_value_tag(r, *key);
  const auto tag = static_cast<Tag>(index);
  r.expect_colon();
  Value value;
  switch (tag) {
    case Tag::Date:
      value = Value::date(r.read_i32());
      break;
    case Tag::DateTime:
      value = Value::datetime(r.read_i64());
      break;
    case Tag::List: {
      r.begin_array();
      // Elements recurse through deserialize_json, so nesting depth is bounded by the reader's
      // budget, not by a check here.
      Value::List items;
      while (r.next_element()) items.push_back(Value::deserialize_json(r));
      r.end_array();
      value = Value::list(std::move(items));
      break;
    }
    case Tag::Map:
      value = Value::map(json::deserialize_property_map(r));
      break;
    case Tag::Bytes:
      value = Value::bytes(r.read_byte_list());
      break;
    case Tag::I8Vec:
      value = Value(Value::Data(read_i8vec(r)));
      break;
  }
  // next_key() has consumed the extra key by now, but its value is never read:
  // {"$date":1,"$date":2} fails at column 18, just after the second key. The message names the
  // first tag.
  if (r.next_key()) {
    throw r.error_consumed(fmt::format("{} map must have exactly one key", kTags[index]));
  }
  r.end_object();
  return value;
}

}  // namespace

// Appends the value alone; separators and names are the caller's job.
void Value::serialize_json(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += std::get<bool>(data_) ? "true" : "false";
      return;
    case Kind::I64:
      append_json_int(out, std::get<int64_t>(data_));
      return;
    // A non-finite float is written null, so it reads back as Null and not as F64.
    case Kind::F64:
      append_float_tagged_json(out, std::get<double>(data_));
      return;
    case Kind::Str:
      append_json_string(out, std::get<std::string>(data_));
      return;
    case Kind::Bytes:
      open_tag(out, Tag::Bytes);
      append_array(out, std::get<std::vector<uint8_t>>(data_),
                   [&](uint8_t b) { append_json_int(out, b); });
      out.push_back('}');
      return;
    case Kind::Vec:
      append_array(out, std::get<std::vector<float>>(data_),
                   [&](float f) { append_float_tagged_json(out, f); });
      return;
    case Kind::VecI8: {
      const auto& v = std::get<VecI8>(data_);
      open_tag(out, Tag::I8Vec);
      out.push_back('[');
      append_float_tagged_json(out, v.scale);
      out.push_back(',');
      append_array(out, v.codes, [&](int8_t c) { append_json_int(out, c); });
      // Closes the [scale,codes] pair and then the tag object; append_array has closed the codes.
      out += "]}";
      return;
    }
    case Kind::Date:
      open_tag(out, Tag::Date);
      append_json_int(out, std::get<Date>(data_).days);
      out.push_back('}');
      return;
    case Kind::DateTime:
      open_tag(out, Tag::DateTime);
      append_json_int(out, std::get<DateTime>(data_).micros);
      out.push_back('}');
      return;
    case Kind::List:
      open_tag(out, Tag::List);
      append_array(out, std::get<List>(data_), [&](const Value& v) { v.serialize_json(out); });
      out.push_back('}');
      return;
    // The wrapper keeps property names out of the tag position, so a property named "$date" needs
    // no escape.
    case Kind::Map:
      open_tag(out, Tag::Map);
      json::serialize_property_map(std::get<Map>(data_), out);
      out.push_back('}');
      return;
  }
}

// The next token's kind selects the decoder before the value is read. A bare array means a float
// vector, so mixed elements need the "$list" form.
Value Value::deserialize_json(JsonReader& r) {
  switch (r.peek()) {
    case JsonKind::End:
      throw r.error_here("EOF while parsing a value");
    case JsonKind::Invalid:
      throw r.error_here("expected value");
    case JsonKind::Null:
      r.read_null();
      return Value::null();
    case JsonKind::Bool:
      return Value::boolean(r.read_bool());
    case JsonKind::Number: {
      const JsonNumber n = r.read_number();
      switch (n.cls) {
        case JsonNumber::Class::Unsigned:
          // The cast keeps the bits, so 18446744073709551615 becomes -1.
          return Value::i64(static_cast<int64_t>(n.u));
        case JsonNumber::Class::Negative:
          return Value::i64(n.i);
        case JsonNumber::Class::Float:
          return Value::f64(n.f);
      }
      break;
    }
    case JsonKind::String:
      return Value::str(r.read_string());
    case JsonKind::Array:
      return Value::vec(read_float_vector(r));
    case JsonKind::Object:
      return read_tagged_object(r);
  }
  // Reached just when no case above matches the kind or number class.
  return Value::null();
}

namespace json {

// Follows the map's own iteration order, which is what puts the names in order.
void serialize_property_map(const PropertyMap& map, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    value.serialize_json(out);
  }
  out.push_back('}');
}

PropertyMap deserialize_property_map(JsonReader& r) {
  r.begin_object("a map");
  PropertyMap map;
  while (const auto key = r.next_key()) {
    // The name gets its own copy before the reader moves on to the value.
    std::string name(*key);
    r.expect_colon();
    // Written maps are in name order: the end is the place to try first.
    map.insert_or_assign(map.end(), std::move(name), Value::deserialize_json(r));
  }
  r.end_object();
  return map;
}

// Reads on after a match, because a later repeat must win and the reader must end past the closing
// brace.
std::optional<Value> deserialize_one_property(JsonReader& r, std::string_view name) {
  r.begin_object("a map");
  std::optional<Value> value;
  while (const auto key = r.next_key()) {
    // Compared before the colon and value are read, while the key is current.
    const bool wanted = *key == name;
    r.expect_colon();
    if (wanted) {
      value = Value::deserialize_json(r);
    } else {
      r.skip_value();
    }
  }
  r.end_object();
  return value;
}

// Passes the whole tag table, so the message lists new tags without a change here.
JsonError unknown_value_tag(const JsonReader& reader, std::string_view key) {
  return reader.unknown_field(key, kTags);
}

}  // namespace json

namespace value_json {

PropertyMap properties_from_json(std::string_view text) {
  JsonReader r(text);
  PropertyMap map = json::deserialize_property_map(r);
  // Refuses text after the value: {} x fails, while trailing whitespace passes.
  r.finish();
  return map;
}

Value value_from_json(std::string_view text) {
  JsonReader r(text);
  Value value = Value::deserialize_json(r);
  r.finish();
  return value;
}

std::optional<Value> property_from_json(std::string_view text, std::string_view name) {
  JsonReader r(text);
  std::optional<Value> value = json::deserialize_one_property(r, name);
  r.finish();
  return value;
}

}  // namespace value_json
}  // namespace zelkra::core
