#include "zelkra/core/json/json_value.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/json/json_reader.h"

namespace zelkra::core {

JsonValue JsonReader::read_buffered() {
  JsonValue value;
  switch (peek()) {
    case JsonKind::End:
      throw error_here("EOF while parsing a value");
    case JsonKind::Invalid:
      throw error_here("expected value");
    case JsonKind::Null:
      read_null();
      break;
    case JsonKind::Bool:
      value.data = read_bool();
      break;
    case JsonKind::Number: {
      const JsonNumber n = read_number();
      switch (n.cls) {
        case JsonNumber::Class::Unsigned:
          value.data = n.u;
          break;
        case JsonNumber::Class::Negative:
          value.data = n.i;
          break;
        case JsonNumber::Class::Float:
          value.data = n.f;
          break;
      }
      break;
    }
    case JsonKind::String:
      value.data = read_string();
      break;
    case JsonKind::Array: {
      begin_array();
      JsonValue::Array items;
      while (next_element()) items.push_back(read_buffered());
      end_array();
      value.data = std::move(items);
      break;
    }
    case JsonKind::Object: {
      begin_object();
      JsonValue::Object members;
      while (const auto key = next_key()) {
        std::string name(*key);
        expect_colon();
        members.emplace_back(std::move(name), read_buffered());
      }
      end_object();
      value.data = std::move(members);
      break;
    }
  }
  return value;
}

template <class T>
T JsonReader::buffered_integer(const JsonValue& value, std::string_view expected) const {
  if (const auto* u = std::get_if<uint64_t>(&value.data)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw invalid_value(describe_json_value(value), expected);
    }
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<int64_t>(&value.data)) {
    if constexpr (std::is_unsigned_v<T>) {
      throw invalid_value(describe_json_value(value), expected);
    } else {
      if (*i < std::numeric_limits<T>::min()) {
        throw invalid_value(describe_json_value(value), expected);
      }
      return static_cast<T>(*i);
    }
  }
  throw error_consumed(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

template uint64_t JsonReader::buffered_integer<uint64_t>(const JsonValue&, std::string_view) const;
template uint32_t JsonReader::buffered_integer<uint32_t>(const JsonValue&, std::string_view) const;
template uint16_t JsonReader::buffered_integer<uint16_t>(const JsonValue&, std::string_view) const;
template uint8_t JsonReader::buffered_integer<uint8_t>(const JsonValue&, std::string_view) const;
template int32_t JsonReader::buffered_integer<int32_t>(const JsonValue&, std::string_view) const;
template int64_t JsonReader::buffered_integer<int64_t>(const JsonValue&, std::string_view) const;

double JsonReader::buffered_f64(const JsonValue& value, std::string_view expected) const {
  if (const auto* u = std::get_if<uint64_t>(&value.data)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<int64_t>(&value.data)) return static_cast<double>(*i);
  if (const auto* f = std::get_if<double>(&value.data)) return *f;
  throw error_consumed(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

std::string JsonReader::buffered_string(const JsonValue& value, std::string_view expected) const {
  if (const auto* s = std::get_if<std::string>(&value.data)) return *s;
  throw error_consumed(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

const JsonValue* find_json_member(const JsonValue& value, std::string_view name) {
  const auto* members = std::get_if<JsonValue::Object>(&value.data);
  if (members == nullptr) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [key, member] : *members) {
    if (key == name) found = &member;
  }
  return found;
}

std::string describe_json_value(const JsonValue& value) {
  struct Describe {
    std::string operator()(const JsonValue::Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(double f) const {
      return JsonNumber{.cls = JsonNumber::Class::Float, .f = f}.describe();
    }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    std::string operator()(const JsonValue::Array&) const { return "sequence"; }
    std::string operator()(const JsonValue::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

}  // namespace zelkra::core
