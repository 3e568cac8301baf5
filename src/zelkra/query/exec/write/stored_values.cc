/*
 * Turns a runtime value into its stored form by recursion, filling an output value on the way down
 * and handing back a kind word as soon as something unstorable turns up. The public function owns
 * the result and the wording: it either returns the finished value or builds one message from that
 * word and the text of the whole expression.
 */
#include "zelkra/query/exec/write/stored_values.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkra::query::exec::write {
namespace {

using Kind = RuntimeValue::Kind;

// The kind word of a value that cannot be stored, none for a storable kind.
std::optional<std::string_view> unstorable_kind(Kind kind) {
  switch (kind) {
    case Kind::Node:
      return "NODE";
    case Kind::Rel:
      return "RELATIONSHIP";
    case Kind::Path:
      return "PATH";
    default:
      return std::nullopt;
  }
}

// Returns the kind word of the first value that cannot be stored; `out` is then unspecified.
std::optional<std::string_view> convert(const RuntimeValue& value, core::Value& out) {
  // Entities and paths leave here, so the switch below does not name them. For `[1, [n]]` with `n`
  // a node, the inner list returns NODE and each enclosing call passes it straight up.
  if (auto word = unstorable_kind(value.kind())) return word;
  switch (value.kind()) {
    case Kind::Null:
      out = core::Value::null();
      return std::nullopt;
    case Kind::Bool:
      out = core::Value::boolean(*value.get_if<bool>());
      return std::nullopt;
    case Kind::Integer:
      out = core::Value::i64(*value.get_if<int64_t>());
      return std::nullopt;
    case Kind::Float:
      out = core::Value::f64(*value.get_if<double>());
      return std::nullopt;
    case Kind::String:
      out = core::Value::str(*value.get_if<std::string>());
      return std::nullopt;
    case Kind::Bytes:
      out = core::Value::bytes(*value.get_if<std::vector<uint8_t>>());
      return std::nullopt;
    case Kind::Vector:
      out = core::Value::vec(*value.get_if<std::vector<float>>());
      return std::nullopt;
    case Kind::Vector8:
      out = core::Value(core::Value::Data(*value.get_if<core::VecI8>()));
      return std::nullopt;
    case Kind::Date:
      out = core::Value(core::Value::Data(*value.get_if<core::Date>()));
      return std::nullopt;
    case Kind::DateTime:
      out = core::Value(core::Value::Data(*value.get_if<core::DateTime>()));
      return std::nullopt;
    case Kind::List: {
      core::Value::List items;
      for (const RuntimeValue& item : *value.get_if<RuntimeValue::List>()) {
        // The new element is converted in place through the reference that emplace_back returns; a
        // failure abandons the partly filled list.
        if (auto word = convert(item, items.emplace_back())) return word;
      }
      out = core::Value::list(std::move(items));
      return std::nullopt;
    }
    case Kind::Map: {
      core::Value::Map entries;
      for (const auto& [key, item] : *value.get_if<RuntimeValue::Map>()) {
        if (auto word = convert(item, entries[key])) return word;
      }
      out = core::Value::map(std::move(entries));
      return std::nullopt;
    }
    // A kind that neither switch names is refused under its type name, so a newly added kind stays
    // unstorable until it gets a case.
    default:
      return RuntimeValue::type_name(value);
  }
}

}  // namespace

std::variant<core::Value, std::string> to_stored_value(const RuntimeValue& value,
                                                       const parser::Expr& expression) {
  core::Value out;
  // On failure `out` may be unset, so only the word is used.
  if (auto word = convert(value, out)) {
    return fmt::format(
        "property value at `{}` is {} — only scalars, lists, and string-keyed maps are storable",
        expression.to_text(), *word);
  }
  return out;
}

}  // namespace zelkra::query::exec::write
