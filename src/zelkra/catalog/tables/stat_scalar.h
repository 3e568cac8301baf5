// StatScalar: a typed minimum or maximum of column statistics. The type names are those of
// the schema's scalar data types.
//
//   # type                 value in JSON            in memory
//   0 "Bool"               true / false             bool
//   1 "Int32"              integer                  int32_t
//   2 "Int64"              integer                  int64_t
//   3 "Float32"            number                   float
//   4 "Float64"            number                   double
//   5 "Utf8"               string                   std::string
//   6 "LargeUtf8"          string                   std::string
//   7 "Binary"             array of 0..255          bytes
//   8 "Date32"             integer                  int32_t, days since 1970-01-01
//   9 "TimestampMicrosUtc" integer                  int64_t, microseconds since the epoch, UTC
//
// Written {"type":"Int64","value":42}; read from that object with its keys in either order
// (other keys skipped) or from ["Int64",42]. Equality: same type and equal value, floats by
// IEEE comparison (NaN equals nothing, 0.0 equals -0.0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/catalog/records/record_codec.h"

namespace zelkra::catalog {

struct StatScalar {
  enum class Type : uint8_t {
    Bool,
    Int32,
    Int64,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    Binary,
    Date32,
    TimestampMicrosUtc,
  };
  using Value = std::variant<bool, int32_t, int64_t, float, double, std::string, std::string,
                             std::vector<uint8_t>, int32_t, int64_t>;
  Value value;

  template <Type T, class V>
  static StatScalar of(V v) {
    return {Value(std::in_place_index<static_cast<size_t>(T)>, std::move(v))};
  }
  Type type() const { return static_cast<Type>(value.index()); }
  // False for a NaN or infinite float or a text that is not UTF-8: values that a catalog
  // document cannot hold.
  bool has_json_form() const;
  // a < b for two values of one type: bools false first, integers and day/microsecond counts
  // signed, floats by IEEE less-than (false with a NaN), texts and bytes bytewise with a proper
  // prefix first. Values of different types are never less than each other.
  static bool lt(const StatScalar& a, const StatScalar& b);

  bool operator==(const StatScalar&) const = default;
};

// `json_parse_stat_value`: the value of a StatScalar of type position `type` (0 to 9).
StatScalar json_parse_stat_value(size_t type, JsonReader& r);

struct JsonStatScalar {
  static StatScalar read(JsonReader& r);
  static void write(JsonWriter& w, const StatScalar& v);
};

// An optional bound ("min", "max"): null for none. A bound without a JSON form (a non-finite
// float, a text that is not UTF-8) is written as null too, so that statistics never make a
// manifest unreadable.
struct JsonStatBound {
  static std::optional<StatScalar> read(JsonReader& r) { return Nullable<JsonStatScalar>::read(r); }
  static void write(JsonWriter& w, const std::optional<StatScalar>& v);
};

}  // namespace zelkra::catalog
