// RuntimeValue::append_debug: the debug text of runtime values in messages.
//
//   Null | Bool(true) | Integer(5) | Float(1.0) | String("a\"b") | List([...]) | Map({"k": ...})
//   Node(NodeValue { id: NodeId(<uuid>), labels: {"A"}, properties: {...} })
//   Rel(RelValue { edge_type: "T", src: NodeId(..), dst: NodeId(..), properties: {...} })
//   Date(19782) | DateTime(0) | Bytes([104, 105]) | Vector([1.0, 0.5])
//   Vector8 { codes: [1, -2], scale: 0.5 } | Path([...])
//
// Floats use the debug float form of stored values (core/text/float_text.h: plain for
// 1e-4 <= |x| < 1e16, else exponent; 1.0, 1e16, 1e-5, -0.0, NaN, inf); strings are quoted as
// core::debug_quote does.
#include <fmt/format.h>

#include <string>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/text/float_text.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec {
namespace {

using Kind = RuntimeValue::Kind;

// Writes only the brackets and separators. The write callback must append the item's text to the
// same out, which lets lists, paths, bytes and vectors share this loop. No items give [].
template <typename Items, typename Write>
void append_list(std::string& out, const Items& items, Write write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    // The separator goes before each item except the first, so none trails at the end.
    if (!first) out += ", ";
    first = false;
    write(item);
  }
  out += ']';
}

// Entries follow the map's key order, so equal maps list their keys in the same sequence. Values
// go back through append_debug, so the recursion is as deep as the nesting of the value.
void append_map(std::string& out, const RuntimeValue::Map& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += core::debug_quote(key);
    out += ": ";
    RuntimeValue::append_debug(out, value);
  }
  out += '}';
}

void append_node_id(std::string& out, const core::NodeId& id) {
  out += "NodeId(";
  out += id.to_string();
  out += ')';
}

}  // namespace

// Appends to out without clearing it, which lets nested values build one string in place. Each
// case returns and there is no default, so a new Kind would add nothing to the text until it gets
// a case of its own.
void RuntimeValue::append_debug(std::string& out, const RuntimeValue& value) {
  switch (value.kind()) {
    case Kind::Null:
      out += "Null";
      return;
    case Kind::Bool:
      out += *value.get_if<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::Integer:
      fmt::format_to(std::back_inserter(out), "Integer({})", *value.get_if<int64_t>());
      return;
    case Kind::Float:
      out += "Float(";
      // Uses the debug form and not float_text, which would print 1.0 as 1 and hide that the value
      // is a Float.
      core::append_float_debug(out, *value.get_if<double>());
      out += ')';
      return;
    case Kind::String:
      out += "String(";
      out += core::debug_quote(*value.get_if<std::string>());
      out += ')';
      return;
    case Kind::List:
      out += "List(";
      // Each item carries its own kind tag, as in List([Integer(1), String("a")]), because a list
      // may mix kinds. The byte and vector cases below print bare numbers, since their element
      // type is fixed.
      append_list(out, *value.get_if<List>(),
                  [&](const RuntimeValue& item) { append_debug(out, item); });
      out += ')';
      return;
    case Kind::Map:
      out += "Map(";
      append_map(out, *value.get_if<Map>());
      out += ')';
      return;
    case Kind::Node: {
      const NodeValue& n = *value.as_node();
      out += "Node(NodeValue { id: ";
      append_node_id(out, n.id);
      out += ", labels: {";
      bool first = true;
      // Labels are held in a std::set, so they print in byte order whatever order they were added
      // in.
      for (const std::string& label : n.labels) {
        if (!first) out += ", ";
        first = false;
        out += core::debug_quote(label);
      }
      out += "}, properties: ";
      append_map(out, n.properties);
      out += " })";
      return;
    }
    case Kind::Rel: {
      const RelValue& r = *value.as_rel();
      out += "Rel(RelValue { edge_type: ";
      out += core::debug_quote(r.edge_type);
      out += ", src: ";
      append_node_id(out, r.src);
      out += ", dst: ";
      append_node_id(out, r.dst);
      out += ", properties: ";
      append_map(out, r.properties);
      out += " })";
      return;
    }
    case Kind::Date:
      fmt::format_to(std::back_inserter(out), "Date({})", value.get_if<core::Date>()->days);
      return;
    case Kind::DateTime:
      fmt::format_to(std::back_inserter(out), "DateTime({})",
                     value.get_if<core::DateTime>()->micros);
      return;
    case Kind::Bytes:
      out += "Bytes(";
      // std::to_string promotes the byte to int, so 104 prints as 104 and not as the letter h.
      append_list(out, *value.get_if<std::vector<uint8_t>>(),
                  [&](uint8_t b) { out += std::to_string(b); });
      out += ')';
      return;
    case Kind::Vector:
      out += "Vector(";
      append_list(out, *value.get_if<std::vector<float>>(),
                  [&](float f) { core::append_float_debug(out, f); });
      out += ')';
      return;
    case Kind::Vector8: {
      const core::VecI8& q = *value.get_if<core::VecI8>();
      out += "Vector8 { codes: ";
      // Codes are signed and promoted in the same way, so -2 prints as -2.
      append_list(out, q.codes, [&](int8_t c) { out += std::to_string(c); });
      out += ", scale: ";
      core::append_float_debug(out, q.scale);
      out += " }";
      return;
    }
    case Kind::Path:
      out += "Path(";
      // Elements are printed in full as Node(...) and Rel(...), properties included, so a node
      // that a path visits twice appears twice.
      append_list(out, value.get_if<Path>()->elements,
                  [&](const RuntimeValue& item) { append_debug(out, item); });
      out += ')';
      return;
  }
}

// Keeps an absent value apart from a Null one: a null pointer gives None, while a pointer to a
// Null value gives Some(Null).
std::string RuntimeValue::optional_debug(const RuntimeValue* value) {
  if (value == nullptr) return "None";
  std::string out = "Some(";
  append_debug(out, *value);
  out += ')';
  return out;
}

}  // namespace zelkra::query::exec
