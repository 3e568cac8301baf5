// Catalog records as JSON: one description per record type drives both its reader and its
// writer, so every record of the manifest follows the same rules.
//
// Usage, for a record type T (a plain struct whose member initialisers are its defaults):
//
//   // header, beside T:
//   template <> const RecordShape& record_shape<BloomDescriptor>();
//
//   // .cc:
//   constexpr FieldCodec kBloomFields[] = {
//       field<&BloomDescriptor::path, JsonString>("path"),
//       field<&BloomDescriptor::size_bytes, JsonU32>("size_bytes"),
//       field<&BloomDescriptor::format, JsonEnum<SidecarFormat>>("format", Presence::Defaulted),
//   };
//   template <> const RecordShape& record_shape<BloomDescriptor>() {
//     static constexpr RecordShape shape{"struct BloomDescriptor", kBloomFields};
//     return shape;
//   }
//
//   read_record<BloomDescriptor>(reader), write_record(writer, value), or the codec
//   JsonRecord<BloomDescriptor> as the codec of a field or list element.
//
// A codec is a type with `static V read(JsonReader&)` and `static void write(JsonWriter&,
// const V&)`. Reading a record:
//   - object form: keys in any order, compared exactly; a declared key given twice fails before
//     its value is read ("duplicate field"); undeclared keys are skipped with their values;
//     at the closing brace the first absent Required field, in declaration order, fails
//     ("missing field `{}`"); other absent fields keep their initial values.
//   - array form: the field values in declaration order; an array that ends before a field that
//     is not Defaulted fails with "invalid length {n}, expected {what} with {m} elements";
//     extra elements fail as trailing characters (or, for records that are read only from
//     buffered values, with "invalid length {n}, expected {m} elements in sequence").
//   - any other value: "invalid type: {found}, expected {what}".
// Writing emits every field in declaration order, compact, except fields whose `written`
// test says no.
//
// Enumerations without payload are written as their name and read from the name or from
// {"Name":null}. Internally tagged unions (a std::variant member named `variant`) carry their
// variant in the key "kind", which may stand anywhere: the other entries are buffered until
// the tag is known, then re-read as the variant's record; errors found then carry the position
// of the union's closing brace or bracket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/json/json_writer.h"

namespace zelkra::catalog {

using core::JsonReader;
using core::JsonWriter;

// What reading does when a field is absent (its key missing from the object form, or the
// array form ending before it). The member keeps its initial value whenever no error arises.
enum class Presence : uint8_t {
  Required,   // object: "missing field"; array: "invalid length"
  Optional,   // object: initial value (none); array: "invalid length"
  Defaulted,  // initial value in both forms
};
// Shorthand of the field tables.
inline constexpr Presence kDefault = Presence::Defaulted;

struct FieldCodec {
  std::string_view key;
  Presence presence;
  void (*read)(JsonReader&, void* record);
  void (*write)(JsonWriter&, const void* record);
  bool (*written)(const void* record);  // null: always written
};

struct RecordShape {
  std::string_view expecting;  // "struct Schema", "struct variant DataType::FloatVector"
  std::span<const FieldCodec> fields;
  // The record is only ever read from buffered values (inside an internally tagged union), where
  // an over-long array form is an invalid-length error rather than trailing characters.
  bool from_buffered = false;
};

// Specialised (declared in the record's header, defined in its .cc) for every record type.
template <class T>
const RecordShape& record_shape();

// Type-erased workers.
void read_record_into(JsonReader& r, void* record, const RecordShape& shape);
void write_record_fields(JsonWriter& w, const void* record, const RecordShape& shape);
void write_record_from(JsonWriter& w, const void* record, const RecordShape& shape);

template <class T>
T read_record(JsonReader& r) {
  T value{};
  read_record_into(r, &value, record_shape<T>());
  return value;
}

template <class T>
void write_record(JsonWriter& w, const T& value) {
  write_record_from(w, &value, record_shape<T>());
}

// ---- field descriptions ----

template <class M>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
  using Class = C;
  using Value = V;
};

template <auto Member, class Codec>
struct FieldAccess {
  using Class = typename MemberPointer<decltype(Member)>::Class;
  static void read(JsonReader& r, void* record) {
    static_cast<Class*>(record)->*Member = Codec::read(r);
  }
  static void write(JsonWriter& w, const void* record) {
    Codec::write(w, static_cast<const Class*>(record)->*Member);
  }
  static bool has_value(const void* record) {
    return (static_cast<const Class*>(record)->*Member).has_value();
  }
};

template <auto Member, class Codec>
constexpr FieldCodec field(std::string_view key, Presence presence = Presence::Required) {
  return {key, presence, &FieldAccess<Member, Codec>::read, &FieldAccess<Member, Codec>::write,
          nullptr};
}

// An optional member that is left out of the written object when it holds none.
template <auto Member, class Codec>
constexpr FieldCodec field_omitted_when_none(std::string_view key, Presence presence) {
  return {key, presence, &FieldAccess<Member, Codec>::read, &FieldAccess<Member, Codec>::write,
          &FieldAccess<Member, Codec>::has_value};
}

// ---- scalar codecs ----

// `json_parse_bool`
struct JsonBool {
  static bool read(JsonReader& r) { return r.read_bool(); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};
struct JsonU8 {
  static uint8_t read(JsonReader& r) { return r.read_u8(); }
  static void write(JsonWriter& w, uint8_t v) { w.u64(v); }
};
struct JsonU16 {
  static uint16_t read(JsonReader& r) { return r.read_u16(); }
  static void write(JsonWriter& w, uint16_t v) { w.u64(v); }
};
struct JsonU32 {
  static uint32_t read(JsonReader& r) { return r.read_u32(); }
  static void write(JsonWriter& w, uint32_t v) { w.u64(v); }
};
struct JsonU64 {
  static uint64_t read(JsonReader& r) { return r.read_u64(); }
  static void write(JsonWriter& w, uint64_t v) { w.u64(v); }
};
// `json_parse_usize`: a machine-word count, 64 bits, named "usize" in messages.
struct JsonUsize {
  static uint64_t read(JsonReader& r);
  static void write(JsonWriter& w, uint64_t v) { w.u64(v); }
};
struct JsonI64 {
  static int64_t read(JsonReader& r) { return r.read_i64(); }
  static void write(JsonWriter& w, int64_t v) { w.i64(v); }
};
// A 32-bit float that must stay finite: a catalog document has no form for NaN or infinity
// (it would be written as null, which no reader accepts), so writing one is refused with
// StorageError::Invariant instead of producing an unreadable manifest.
struct JsonFiniteF32 {
  static float read(JsonReader& r) { return r.read_f32(); }
  static void write(JsonWriter& w, float v);
};
// Text reads back only as UTF-8, so writing other bytes is refused with
// StorageError::Invariant rather than producing an unreadable manifest.
void require_utf8(std::string_view text);

struct JsonString {
  static std::string read(JsonReader& r) { return r.read_string_value(); }
  static void write(JsonWriter& w, const std::string& v) {
    require_utf8(v);
    w.string(v);
  }
};
// `json_parse_byte_list`: an array of integers 0 to 255.
struct JsonByteList {
  static std::vector<uint8_t> read(JsonReader& r) { return r.read_byte_list(); }
  static void write(JsonWriter& w, const std::vector<uint8_t>& v);
};

// ---- composite codecs ----

// None for null (the literal must be complete), else the inner codec.
template <class C>
struct Nullable {
  using Value = decltype(C::read(std::declval<JsonReader&>()));
  static std::optional<Value> read(JsonReader& r) {
    if (r.peek() == core::JsonKind::Null) {
      r.read_null();
      return std::nullopt;
    }
    return C::read(r);
  }
  static void write(JsonWriter& w, const std::optional<Value>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
};

// A JSON array of elements, in order; null and every other value: "expected a sequence".
template <class C>
struct ListOf {
  using Value = decltype(C::read(std::declval<JsonReader&>()));
  static std::vector<Value> read(JsonReader& r) {
    r.begin_array("a sequence");
    std::vector<Value> items;
    while (r.next_element()) items.push_back(C::read(r));
    r.end_array();
    return items;
  }
  static void write(JsonWriter& w, const std::vector<Value>& items) {
    w.begin_array();
    for (const auto& item : items) C::write(w, item);
    w.end_array();
  }
};

// `json_parse_string_vec`
using JsonStringVec = ListOf<JsonString>;

// A JSON object read into a map ordered by the bytes of its keys; a repeated key replaces the
// earlier value. Written in key order.
template <class C>
struct MapOf {
  using Value = decltype(C::read(std::declval<JsonReader&>()));
  static std::map<std::string, Value> read(JsonReader& r) {
    r.begin_object("a map");
    std::map<std::string, Value> map;
    while (const auto key = r.next_key()) {
      std::string name(*key);
      r.expect_colon();
      map.insert_or_assign(std::move(name), C::read(r));
    }
    r.end_object();
    return map;
  }
  static void write(JsonWriter& w, const std::map<std::string, Value>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      require_utf8(key);
      w.key(key);
      C::write(w, value);
    }
    w.end_object();
  }
};

// A two-element JSON array [a, b] ("a tuple of size 2").
template <class A, class B>
struct PairOf {
  using First = decltype(A::read(std::declval<JsonReader&>()));
  using Second = decltype(B::read(std::declval<JsonReader&>()));
  static std::pair<First, Second> read(JsonReader& r);
  static void write(JsonWriter& w, const std::pair<First, Second>& v) {
    w.begin_array();
    A::write(w, v.first);
    B::write(w, v.second);
    w.end_array();
  }
};

void begin_tuple(JsonReader& r, size_t size);
bool next_tuple_element(JsonReader& r, size_t index, size_t size);

template <class A, class B>
std::pair<typename PairOf<A, B>::First, typename PairOf<A, B>::Second> PairOf<A, B>::read(
    JsonReader& r) {
  begin_tuple(r, 2);
  next_tuple_element(r, 0, 2);
  First first = A::read(r);
  next_tuple_element(r, 1, 2);
  Second second = B::read(r);
  r.end_array();
  return {std::move(first), std::move(second)};
}

template <class T>
struct JsonRecord {
  static T read(JsonReader& r) { return read_record<T>(r); }
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
};

// ---- enumerations without payload ----

// Specialised per enumeration: `static constexpr std::array<std::string_view, N> names` in the
// order of the enumerators, whose values are 0..N-1.
template <class E>
struct EnumNames;

// Reads a variant name given as a JSON string or as {"Name":null}; returns its position.
// Unlisted names: "unknown variant `{}`, expected ..."; other values: "expected value".
size_t read_enum_index(JsonReader& r, std::span<const std::string_view> names);

template <class E>
struct JsonEnum {
  static E read(JsonReader& r) { return static_cast<E>(read_enum_index(r, EnumNames<E>::names)); }
  static void write(JsonWriter& w, E v) { w.string(name(v)); }
  static std::string_view name(E v) { return EnumNames<E>::names[static_cast<size_t>(v)]; }
};

// Reads the variant name of an externally tagged enumeration that has variants with members:
// a JSON string (returns the position, `in_object` false) or the key of a one-entry object
// (returns the position with the reader before the entry's value, `in_object` true; the caller
// reads the value and then calls close_variant_object).
size_t read_variant_name(JsonReader& r, std::span<const std::string_view> names, bool& in_object);
void close_variant_object(JsonReader& r);

// ---- internally tagged unions ----

struct VariantCodec {
  std::string_view name;       // the tag value
  const RecordShape* members;  // null for a variant without members
  void* (*emplace)(void* tagged);
};

struct TaggedShape {
  std::string_view expecting;  // "internally tagged enum KindSpecificStats"
  std::string_view tag_key;    // "kind"
  std::span<const VariantCodec> variants;
};

template <class T>
const TaggedShape& tagged_shape();

void read_tagged_into(JsonReader& r, void* tagged, const TaggedShape& shape);
void write_tagged_from(JsonWriter& w, size_t variant, const void* members,
                       const TaggedShape& shape);

// T holds `std::variant<...> variant`; alternative I is the variant named by the shape's I-th
// entry.
template <class T, size_t I>
constexpr VariantCodec variant_codec(std::string_view name, const RecordShape* members) {
  return {name, members, [](void* tagged) -> void* {
            return &static_cast<T*>(tagged)->variant.template emplace<I>();
          }};
}

template <class T>
struct JsonTagged {
  static T read(JsonReader& r) {
    T value{};
    read_tagged_into(r, &value, tagged_shape<T>());
    return value;
  }
  static void write(JsonWriter& w, const T& v) {
    std::visit(
        [&](const auto& alternative) {
          write_tagged_from(w, v.variant.index(), &alternative, tagged_shape<T>());
        },
        v.variant);
  }
};

// ---- buffered values ----

// The compact JSON text of a buffered value (what a re-read sees).
void write_buffered(JsonWriter& w, const core::JsonValue& value);

}  // namespace zelkra::catalog
