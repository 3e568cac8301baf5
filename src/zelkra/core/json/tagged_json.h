// Tagged JSON form of property values and property maps.
//
// Plain JSON for the kinds JSON has, a plain array for float vectors, and a single-key object
// for every other kind:
//
//   Null null   Bool true   I64 -42   F64 2.5 (null when not finite)   Str "Ada"
//   Vec [0.25,1.0]                      (32-bit float text; null for a non-finite element)
//   Bytes    {"$bytes":[0,17,255]}      VecI8    {"$i8vec":[0.5,[127,-64,0]]}
//   Date     {"$date":19000}            DateTime {"$datetime":1700000000000000}
//   List     {"$list":[1,"x",null]}     Map      {"$map":{"a":1}}
//
// A property map is an object from name to tagged value, written in name order; names have no
// reserved forms. Reading: an integer without fraction or exponent is I64 (unsigned values above
// 2^63-1 keep their 64 bits), anything else numeric is F64; {} is Null; a repeated property
// name keeps the later value. Value::serialize_json / Value::deserialize_json (value.h) handle
// one value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/json/json_error.h"
#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/value/value.h"

namespace zelkra::core {

namespace json {

void serialize_property_map(const PropertyMap& map, std::string& out);
// Reads one property-map object; throws JsonError.
PropertyMap deserialize_property_map(JsonReader& reader);
// Reads one property-map object and decodes only the value of `name` (the later one when the
// name repeats); the other values are skipped with their syntax checked. None when the map
// does not hold the name. Throws JsonError.
std::optional<Value> deserialize_one_property(JsonReader& reader, std::string_view name);
// "unknown field `{key}`, expected one of `$date`, `$datetime`, `$list`, `$map`, `$bytes`,
// `$i8vec`" at the reader's position.
JsonError unknown_value_tag(const JsonReader& reader, std::string_view key);

}  // namespace json

namespace value_json {

// The whole text is one property-map object (whitespace around it allowed); throws JsonError.
PropertyMap properties_from_json(std::string_view text);
// The whole text is one tagged value; throws JsonError.
Value value_from_json(std::string_view text);
// The whole text is one property-map object; only the value of `name` is decoded (see
// json::deserialize_one_property). Throws JsonError.
std::optional<Value> property_from_json(std::string_view text, std::string_view name);

}  // namespace value_json

}  // namespace zelkra::core
