/*
 * Turns typed statistic values into JSON and back, and orders them. A read takes either an object
 * or a two-element array, resolves the type name to its position in a name table, and lets one
 * switch on that position choose how the value is parsed. In an object whose value comes before
 * its type, the value is buffered and parsed once the type is known. A write goes the other way,
 * from the variant's index to the name. The name table, the Type enum and the variant's
 * alternatives must therefore keep the same order.
 */
#include "zelkra/catalog/tables/stat_scalar.h"

#include <array>
#include <cmath>
#include <type_traits>
#include <variant>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::catalog {
namespace {

using core::JsonKind;

// Searched by name on reading and indexed on writing: "Int64" gives 2, and index 2 gives "Int64".
constexpr std::array<std::string_view, 10> kTypeNames{
    "Bool", "Int32",     "Int64",  "Float32", "Float64",
    "Utf8", "LargeUtf8", "Binary", "Date32",  "TimestampMicrosUtc"};
constexpr std::string_view kExpecting = "adjacently tagged enum StatScalar";

// A value kept before its type was known, read now as that type; errors take the position of
// the outer reader.
StatScalar convert_buffered(size_t type, const core::JsonValue& value, JsonReader& outer) {
  // The buffered value becomes JSON text again so that the same typed parser, with its range
  // checks, serves both key orders. With the value 2147483648 and type Int32, the text
  // "2147483648" is parsed here by read_i32 and fails.
  std::string text;
  JsonWriter w(text);
  write_buffered(w, value);
  try {
    JsonReader sub(text);
    return json_parse_stat_value(type, sub);
  } catch (const core::JsonError& e) {
    // Positions in the inner reader count from the start of the rewritten text, so only its
    // message is kept.
    throw outer.error_consumed(e.message());
  }
}

StatScalar read_scalar_array_form(JsonReader& r) {
  r.begin_array(kExpecting);
  if (!r.next_element()) {
    r.end_array();
    throw r.invalid_length(0, kExpecting);
  }
  // Stricter than the object form, whose read_enum_index also takes the name as a map such as
  // {"Int64":null}.
  if (r.peek() != JsonKind::String) throw r.invalid_type("variant identifier");
  const std::string_view name = r.read_string_view();
  // Ends equal to kTypeNames.size() when no name matches.
  size_t type = 0;
  while (type < kTypeNames.size() && kTypeNames[type] != name) ++type;
  if (type == kTypeNames.size()) throw r.unknown_variant(name, kTypeNames);
  if (!r.next_element()) {
    r.end_array();
    throw r.invalid_length(1, kExpecting);
  }
  StatScalar scalar = json_parse_stat_value(type, r);
  // A third element fails here, so ["Utf8","a","b"] is refused.
  r.end_array();
  return scalar;
}

StatScalar read_scalar_object_form(JsonReader& r) {
  r.begin_object(kExpecting);
  std::optional<size_t> type;
  std::optional<core::JsonValue> pending;  // "value" met before "type"
  std::optional<StatScalar> scalar;
  // Needed beside `pending` and `scalar`, since either of them alone would miss a duplicate in one
  // of the two key orders.
  bool value_seen = false;
  while (const auto key = r.next_key()) {
    if (*key == "type") {
      if (type) throw r.duplicate_field("type");
      r.expect_colon();
      type = read_enum_index(r, kTypeNames);
      // With "type" first, nothing is pending and the "value" branch below fills `scalar` instead.
      if (pending) scalar = convert_buffered(*type, *pending, r);
    } else if (*key == "value") {
      if (value_seen) throw r.duplicate_field("value");
      value_seen = true;
      r.expect_colon();
      if (type) {
        scalar = json_parse_stat_value(*type, r);
      } else {
        pending = r.read_buffered();
      }
    } else {
      r.expect_colon();
      r.skip_value();
    }
  }
  r.end_object();
  // Checked first, so an object with neither key reports "type".
  if (!type) throw r.missing_field("type");
  if (!value_seen) throw r.missing_field("value");
  // Both keys were seen, so `scalar` is set: by the "value" branch if the type came first, else by
  // the conversion of `pending`.
  return std::move(*scalar);
}

}  // namespace

bool StatScalar::has_json_form() const {
  // Looked up by index because std::string occurs twice in the variant, and std::get_if by type
  // requires a type that occurs once.
  if (const auto* f = std::get_if<3>(&value)) return std::isfinite(*f);
  if (const auto* d = std::get_if<4>(&value)) return std::isfinite(*d);
  if (const auto* s = std::get_if<5>(&value)) return core::is_valid_utf8(*s);
  if (const auto* s = std::get_if<6>(&value)) return core::is_valid_utf8(*s);
  return true;
}

StatScalar json_parse_stat_value(size_t type, JsonReader& r) {
  using T = StatScalar::Type;
  switch (static_cast<T>(type)) {
    case T::Bool:
      return StatScalar::of<T::Bool>(r.read_bool());
    case T::Int32:
      return StatScalar::of<T::Int32>(r.read_i32());
    case T::Int64:
      return StatScalar::of<T::Int64>(r.read_i64());
    case T::Float32:
      return StatScalar::of<T::Float32>(r.read_f32());
    case T::Float64:
      return StatScalar::of<T::Float64>(r.read_f64());
    case T::Utf8:
      return StatScalar::of<T::Utf8>(r.read_string_value());
    case T::LargeUtf8:
      return StatScalar::of<T::LargeUtf8>(r.read_string_value());
    case T::Binary:
      return StatScalar::of<T::Binary>(r.read_byte_list());
    case T::Date32:
      // Same reader as Int32; only the index given to `of` keeps the two types apart.
      return StatScalar::of<T::Date32>(r.read_i32());
    case T::TimestampMicrosUtc:
      return StatScalar::of<T::TimestampMicrosUtc>(r.read_i64());
  }
  // Not reached for positions 0 to 9, as each case returns.
  throw r.error_consumed("invalid StatScalar type position");
}

StatScalar JsonStatScalar::read(JsonReader& r) {
  switch (r.peek()) {
    case JsonKind::Array:
      return read_scalar_array_form(r);
    case JsonKind::Object:
      return read_scalar_object_form(r);
    default:
      throw r.invalid_type(kExpecting);
  }
}

void JsonStatScalar::write(JsonWriter& w, const StatScalar& v) {
  w.begin_object();
  w.key("type");
  // Writing the type before the value lets the object reader parse the value directly, without
  // buffering it.
  w.string(kTypeNames[v.value.index()]);
  w.key("value");
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // Chosen by C++ type, so Int32 and Date32 share a branch and the name already written
        // tells them apart. The last branch takes whatever is left, at present only the byte
        // vector.
        if constexpr (std::is_same_v<X, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<X, int32_t> || std::is_same_v<X, int64_t>) {
          w.i64(x);
        } else if constexpr (std::is_same_v<X, float>) {
          w.f32(x);
        } else if constexpr (std::is_same_v<X, double>) {
          w.f64(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          JsonString::write(w, x);
        } else {
          JsonByteList::write(w, x);
        }
      },
      v.value);
  w.end_object();
}

void JsonStatBound::write(JsonWriter& w, const std::optional<StatScalar>& v) {
  // JsonStatScalar::write makes no such check itself. An infinite Float64 maximum is written as
  // null and so reads back as no bound.
  if (v && v->has_json_form()) {
    JsonStatScalar::write(w, *v);
  } else {
    w.null();
  }
}

// False in both directions does not mean equal: it is also the answer for Int32 1 against Int64 2,
// and for a NaN against any number.
bool StatScalar::lt(const StatScalar& a, const StatScalar& b) {
  // Checked by index: Int32 and Date32, Int64 and TimestampMicrosUtc, Utf8 and LargeUtf8 share
  // a C++ type but are different types here.
  if (a.value.index() != b.value.index()) return false;
  // std::visit instantiates the lambda for every pair of alternatives, so the mixed pairs need a
  // branch that compiles although equal indexes never lead there.
  return std::visit(
      [](const auto& x, const auto& y) {
        if constexpr (std::is_same_v<decltype(x), decltype(y)>) {
          // std::string compares through char_traits<char>, which orders bytes as unsigned.
          return x < y;
        } else {
          return false;
        }
      },
      a.value, b.value);
}

}  // namespace zelkra::catalog
