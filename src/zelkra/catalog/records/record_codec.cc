/*
 * Reads and writes records, enumerations and tagged unions by walking tables of field and variant
 * descriptions, with the target passed as an untyped pointer that the table's functions cast back.
 * A record read branches on object or array form and hands each value to its field's codec. A
 * tagged union is read in two passes: the first finds the tag and copies the other entries into
 * compact text, the second runs the ordinary record reader over that text. Writing uses the same
 * tables, so field order is the same in both directions.
 */
#include "zelkra/catalog/records/record_codec.h"

#include <fmt/format.h>

#include <cmath>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::catalog {
namespace {

using core::JsonKind;

// The largest `size_t`, which no index into a name or field list can reach.
constexpr size_t kNotFound = static_cast<size_t>(-1);

size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return kNotFound;
}

size_t find_field(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  return kNotFound;
}

std::string with_elements(std::string_view expecting, size_t count) {
  return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

std::string elements_in_sequence(size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

// Tracks the fields met in a 64-bit mask, one bit per position in the shape (field 3 sets the
// value 8), so a shape read this way may have at most 64 fields.
void read_object_form(JsonReader& r, void* record, const RecordShape& shape) {
  r.begin_object(shape.expecting);
  uint64_t seen = 0;
  while (const auto key = r.next_key()) {
    const size_t i = find_field(shape, *key);
    if (i == kNotFound) {
      r.expect_colon();
      r.skip_value();
      continue;
    }
    if (seen & (uint64_t{1} << i)) throw r.duplicate_field(shape.fields[i].key);
    seen |= uint64_t{1} << i;
    r.expect_colon();
    shape.fields[i].read(r, record);
  }
  r.end_object();
  // Runs after the closing brace because keys may come in any order; an absence is certain only
  // then, and the error takes that position.
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (!(seen & (uint64_t{1} << i)) && shape.fields[i].presence == Presence::Required) {
      throw r.missing_field(shape.fields[i].key);
    }
  }
}

void read_array_form(JsonReader& r, void* record, const RecordShape& shape) {
  r.begin_array(shape.expecting);
  size_t count = 0;
  for (const FieldCodec& field : shape.fields) {
    if (!r.next_element()) break;
    field.read(r, record);
    ++count;
  }
  // A smaller count means the loop stopped because `next_element` found the end. With equal counts
  // the loop ran out of fields instead, and whatever follows the last one has not been looked at
  // yet.
  if (count < shape.fields.size()) {
    // The array has ended: every field left must be one that may be absent.
    r.end_array();
    for (size_t i = count; i < shape.fields.size(); ++i) {
      if (shape.fields[i].presence != Presence::Defaulted) {
        throw r.invalid_length(count, with_elements(shape.expecting, shape.fields.size()));
      }
    }
    return;
  }
  // Here `count` equals the number of fields. With two fields and three elements, `extra` is 1 and
  // the error reports length 3 against "2 elements in sequence".
  if (shape.from_buffered) {
    size_t extra = 0;
    while (r.next_element()) {
      r.skip_value();
      ++extra;
    }
    r.end_array();
    if (extra > 0) throw r.invalid_length(count + extra, elements_in_sequence(count));
    return;
  }
  // Anything but the closing bracket fails here, which gives the trailing-characters and
  // trailing-comma errors.
  r.end_array();
}

size_t read_tag_value(JsonReader& r, const TaggedShape& shape) {
  if (r.peek() != JsonKind::String) throw r.invalid_type("variant identifier");
  const std::string_view text = r.read_string_view();
  // Room for 16 names, so a tagged shape may list at most 16 variants.
  std::array<std::string_view, 16> names;
  for (size_t i = 0; i < shape.variants.size(); ++i) names[i] = shape.variants[i].name;
  const std::span<const std::string_view> listed(names.data(), shape.variants.size());
  const size_t index = find_name(listed, text);
  if (index == kNotFound) throw r.unknown_variant(text, listed);
  return index;
}

}  // namespace

void read_record_into(JsonReader& r, void* record, const RecordShape& shape) {
  switch (r.peek()) {
    case JsonKind::Object:
      read_object_form(r, record, shape);
      return;
    case JsonKind::Array:
      read_array_form(r, record, shape);
      return;
    default:
      throw r.invalid_type(shape.expecting);
  }
}

// Writes no braces, so that `write_tagged_from` can put the tag and the members into one object.
void write_record_fields(JsonWriter& w, const void* record, const RecordShape& shape) {
  for (const FieldCodec& field : shape.fields) {
    if (field.written && !field.written(record)) continue;
    w.key(field.key);
    field.write(w, record);
  }
}

void write_record_from(JsonWriter& w, const void* record, const RecordShape& shape) {
  w.begin_object();
  write_record_fields(w, record, shape);
  w.end_object();
}

// A negative number has the right type but a wrong value, while a fraction such as 1.5 is reported
// as a wrong type.
uint64_t JsonUsize::read(JsonReader& r) {
  if (r.peek() != JsonKind::Number) throw r.invalid_type("usize");
  const core::JsonNumber n = r.read_number();
  switch (n.cls) {
    case core::JsonNumber::Class::Unsigned:
      return n.u;
    case core::JsonNumber::Class::Negative:
      throw r.invalid_value(n.describe(), "usize");
    case core::JsonNumber::Class::Float:
      break;
  }
  throw r.error_consumed(fmt::format("invalid type: {}, expected usize", n.describe()));
}

void JsonFiniteF32::write(JsonWriter& w, float v) {
  if (!std::isfinite(v)) {
    throw core::StorageError::invariant(
        fmt::format("catalog float {} has no JSON form; refusing to write it", v));
  }
  w.f32(v);
}

// `JsonString` and `MapOf` call this before they pass text to the writer, so a bad string stops
// the write by an exception.
void require_utf8(std::string_view text) {
  if (const auto fault = core::find_utf8_error(text)) {
    throw core::StorageError::invariant("catalog text is not UTF-8: " + fault->description());
  }
}

void JsonByteList::write(JsonWriter& w, const std::vector<uint8_t>& v) {
  w.begin_array();
  for (const uint8_t byte : v) w.u64(byte);
  w.end_array();
}

void begin_tuple(JsonReader& r, size_t size) {
  r.begin_array(fmt::format("a tuple of size {}", size));
}

// A missing element throws, so callers may ignore the result. `index` is also the number of
// elements already read: a pair given as `[7]` fails at index 1 with length 1.
bool next_tuple_element(JsonReader& r, size_t index, size_t size) {
  if (r.next_element()) return true;
  r.end_array();
  throw r.invalid_length(index, fmt::format("a tuple of size {}", size));
}

size_t read_variant_name(JsonReader& r, std::span<const std::string_view> names, bool& in_object) {
  const JsonKind kind = r.peek();
  if (kind == JsonKind::String) {
    const std::string_view text = r.read_string_view();
    const size_t index = find_name(names, text);
    if (index == kNotFound) throw r.unknown_variant(text, names);
    in_object = false;
    return index;
  }
  if (kind == JsonKind::Object) {
    r.begin_object();
    // Also guards the dereference below: in an empty object `next_key` would return none.
    if (r.peek() != JsonKind::String) throw r.invalid_type("variant identifier");
    const std::string_view key = *r.next_key();
    const size_t index = find_name(names, key);
    if (index == kNotFound) throw r.unknown_variant(key, names);
    r.expect_colon();
    in_object = true;
    return index;
  }
  // End of text and bytes that start no value keep the reader's own syntax errors.
  if (kind == JsonKind::End || kind == JsonKind::Invalid) throw r.invalid_type("a variant");
  throw r.error_here("expected value");
}

// Call it once the entry's value has been read; a second key is an error, since the object may
// name only one variant.
void close_variant_object(JsonReader& r) {
  if (r.next_key()) throw r.error_consumed("expected value");
  r.end_object();
}

// The object form must be read to its end here, or the reader would be left inside the braces for
// the caller's next read.
size_t read_enum_index(JsonReader& r, std::span<const std::string_view> names) {
  bool in_object = false;
  const size_t index = read_variant_name(r, names, in_object);
  if (in_object) {
    if (r.peek() != JsonKind::Null) throw r.invalid_type("unit");
    r.read_null();
    close_variant_object(r);
  }
  return index;
}

void read_tagged_into(JsonReader& r, void* tagged, const TaggedShape& shape) {
  const JsonKind kind = r.peek();
  if (kind != JsonKind::Object && kind != JsonKind::Array) throw r.invalid_type(shape.expecting);
  const bool array_form = kind == JsonKind::Array;

  // Phase 1: find the tag, keeping every other entry (or element) as compact text.
  std::optional<size_t> tag;
  size_t buffered = 0;
  // `body` appends to this string, and phase 2 reads from it. From `{"a":1,"kind":"k","b":2}` with
  // the tag key `kind` it becomes `{"a":1,"b":2}`; from `["k",1,2]` it becomes `[1,2]`.
  std::string rest;
  JsonWriter body(rest);
  if (array_form) {
    r.begin_array(shape.expecting);
    if (!r.next_element()) {
      r.end_array();
      throw r.missing_field(shape.tag_key);
    }
    // In array form the tag has no key to find it by, so it must be the first element.
    tag = read_tag_value(r, shape);
    body.begin_array();
    while (r.next_element()) {
      write_buffered(body, r.read_buffered());
      ++buffered;
    }
    r.end_array();
    body.end_array();
  } else {
    r.begin_object(shape.expecting);
    body.begin_object();
    while (const auto key = r.next_key()) {
      if (*key == shape.tag_key) {
        if (tag) throw r.duplicate_field(shape.tag_key);
        r.expect_colon();
        tag = read_tag_value(r, shape);
        continue;
      }
      // Repeated keys are copied as they come, so the record reader in phase 2 still sees and
      // refuses a duplicate of a declared field.
      body.key(*key);
      r.expect_colon();
      write_buffered(body, r.read_buffered());
      ++buffered;
    }
    r.end_object();
    body.end_object();
    if (!tag) throw r.missing_field(shape.tag_key);
  }

  // Phase 2: the members of the chosen variant, re-read from the kept text. Their errors take
  // the position of the union's closing brace or bracket.
  const VariantCodec& variant = shape.variants[*tag];
  // Makes the chosen alternative the active one and returns its address, which the field readers
  // then fill; it has to happen before any member is read.
  void* members = variant.emplace(tagged);
  // A variant without members ignores extra object entries but not extra array elements: `["k",1]`
  // fails with length 1.
  if (!variant.members) {
    if (array_form && buffered > 0) throw r.invalid_length(buffered, elements_in_sequence(0));
    return;
  }
  try {
    JsonReader sub(rest);
    read_record_into(sub, members, *variant.members);
  } catch (const core::JsonError& e) {
    // Positions in `sub` count within `rest`, not within the document, so only the bare message is
    // kept and the outer reader adds its own position.
    throw r.error_consumed(e.message());
  }
}

// `variant` indexes the shape's list, which must therefore follow the order of the alternatives in
// the `std::variant`.
void write_tagged_from(JsonWriter& w, size_t variant, const void* members,
                       const TaggedShape& shape) {
  const VariantCodec& codec = shape.variants[variant];
  w.begin_object();
  w.key(shape.tag_key);
  w.string(codec.name);
  if (codec.members) write_record_fields(w, members, *codec.members);
  w.end_object();
}

// Visits the value by its stored type and calls itself for nested items, so the call depth follows
// the nesting. Unsigned, signed and floating numbers each go to their own writer call, so large
// integers do not pass through a double.
void write_buffered(JsonWriter& w, const core::JsonValue& value) {
  struct Write {
    JsonWriter& w;
    void operator()(const core::JsonValue::Null&) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(uint64_t u) const { w.u64(u); }
    void operator()(int64_t i) const { w.i64(i); }
    void operator()(double f) const { w.f64(f); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const core::JsonValue::Array& items) const {
      w.begin_array();
      for (const auto& item : items) write_buffered(w, item);
      w.end_array();
    }
    void operator()(const core::JsonValue::Object& members) const {
      w.begin_object();
      for (const auto& [key, item] : members) {
        w.key(key);
        write_buffered(w, item);
      }
      w.end_object();
    }
  };
  std::visit(Write{w}, value.data);
}

}  // namespace zelkra::catalog
