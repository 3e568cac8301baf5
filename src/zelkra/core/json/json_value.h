// JsonValue: a JSON value held untyped ("buffered") until the reader knows which type to give
// it, e.g. the members of an internally tagged record that precede its tag. Numbers keep the
// reader's class (unsigned, negative or float); objects keep their members in text order,
// repeated keys included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelkra::core {

struct JsonValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  // Alternatives in this order: null, boolean, unsigned integer, negative integer, float,
  // string, array, object.
  std::variant<Null, bool, uint64_t, int64_t, double, std::string, Array, Object> data;

  bool operator==(const JsonValue&) const = default;
};

// The value named as serde-style "unexpected" text: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const JsonValue& value);

// The member `name` of an object (the last one when the key repeats); null when there is none
// or `value` is no object.
const JsonValue* find_json_member(const JsonValue& value, std::string_view name);

}  // namespace zelkra::core
