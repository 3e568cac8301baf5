/*
 * Two free helpers that look at a JsonValue without changing it: one finds an object member by
 * name, the other names the value's kind in the wording of type errors. Both branch on which
 * alternative the variant holds.
 */
#include "zelkra/core/json/json_value.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/text/float_text.h"

namespace zelkra::core {

// The result points into `value`, so it lasts no longer than `value` and its member list stay
// unchanged.
const JsonValue* find_json_member(const JsonValue& value, std::string_view name) {
  const auto* members = std::get_if<JsonValue::Object>(&value.data);
  if (members == nullptr) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [key, member] : *members) {
    // The scan goes on after a match so that a repeated key ends on its last member: in
    // {"a":1,"a":2}, "a" gives 2.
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
    // The tagged float style is used here, so 1e16 reads as floating point `1e+16`, and 5.0 keeps
    // its fraction, which tells it from integer `5`.
    std::string operator()(double f) const {
      std::string text = "floating point `";
      append_float_tagged_json(text, f);
      text.push_back('`');
      return text;
    }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    std::string operator()(const JsonValue::Array&) const { return "sequence"; }
    std::string operator()(const JsonValue::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, value.data);
}

}  // namespace zelkra::core
