/*
 * Renders a property value as one line of debug text. The recursive appender writes the kind's
 * name and payload into the caller's string, so nested lists and maps extend one buffer. The
 * string-returning form starts that walk with an empty buffer.
 */
#include "zelkra/core/value/value.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/text/float_text.h"

namespace zelkra::core {
namespace {

// The separator goes before each element but the first, so an empty vector gives []. The callback
// must append to the same `out`, since its result is ignored.
template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F&& append_item) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_item(items[i]);
  }
  out.push_back(']');
}

}  // namespace

void Value::append_debug(std::string& out) const {
  // The kind is the variant's index, so std::get in each case matches only while Kind and Data
  // list their alternatives in the same order; a mismatch would throw std::bad_variant_access.
  switch (kind()) {
    case Kind::Null:
      out += "Null";
      return;
    case Kind::Bool:
      out += std::get<bool>(data_) ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::I64:
      out += fmt::format("I64({})", std::get<int64_t>(data_));
      return;
    case Kind::F64:
      out += "F64(";
      append_float_debug(out, std::get<double>(data_));
      out.push_back(')');
      return;
    case Kind::Str:
      out += "Str(" + debug_quote(std::get<std::string>(data_)) + ")";
      return;
    case Kind::Bytes:
      out += "Bytes(";
      append_list(out, std::get<std::vector<uint8_t>>(data_),
                  [&](uint8_t b) { out += std::to_string(b); });
      out.push_back(')');
      return;
    case Kind::Vec:
      out += "Vec(";
      append_list(out, std::get<std::vector<float>>(data_),
                  [&](float f) { append_float_debug(out, f); });
      out.push_back(')');
      return;
    case Kind::VecI8: {
      const auto& v = std::get<VecI8>(data_);
      out += "VecI8 { codes: ";
      // std::to_string takes the code as an int, so -64 prints as a number and not as a character.
      append_list(out, v.codes, [&](int8_t c) { out += std::to_string(c); });
      out += ", scale: ";
      append_float_debug(out, v.scale);
      out += " }";
      return;
    }
    case Kind::Date:
      out += fmt::format("Date({})", std::get<Date>(data_).days);
      return;
    case Kind::DateTime:
      out += fmt::format("DateTime({})", std::get<DateTime>(data_).micros);
      return;
    case Kind::List:
      out += "List(";
      append_list(out, std::get<List>(data_), [&](const Value& v) { v.append_debug(out); });
      out.push_back(')');
      return;
    case Kind::Map: {
      out += "Map({";
      bool first = true;
      // std::map iterates in key order, so the text does not depend on the order of insertion.
      for (const auto& [name, value] : std::get<Map>(data_)) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(name);
        out += ": ";
        value.append_debug(out);
      }
      out += "})";
      return;
    }
  }
}

std::string Value::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace zelkra::core
