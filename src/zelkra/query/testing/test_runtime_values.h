// Helpers of the query/exec tests: a compact text of runtime values for expected results, and
// expressions parsed from Cypher text.
#pragma once

#include <string>
#include <string_view>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/parser.h"

namespace zelkra::query::exec::testing {

// null, true, 5 (Integer), 5.0 (Float, always with a point or NaN/inf), 'text', [1, 'a'],
// {a: 1}, Node(<uuid>), Rel(T <uuid>-><uuid>), Date(n), DateTime(n), Bytes(n),
// Vector[1.0], Vector8[1, 2]*0.5, Path[...].
inline void describe_into(std::string& out, const RuntimeValue& v) {
  using Kind = RuntimeValue::Kind;
  // Shared by List and Path. It recurses through describe_into, so nested values are appended to
  // the same string.
  auto list = [&](const RuntimeValue::List& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      describe_into(out, items[i]);
    }
    out += ']';
  };
  // Each case returns by itself; a kind without a case here would append nothing.
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += *v.get_if<bool>() ? "true" : "false";
      return;
    case Kind::Integer:
      out += std::to_string(*v.get_if<int64_t>());
      return;
    case Kind::Float: {
      std::string t = float_text(*v.get_if<double>());
      // Keeps floats apart from integers: a text such as "5" becomes "5.0". Looking for n or N as
      // well as the point leaves "nan" and "inf" as they are.
      if (t.find_first_of(".nN") == std::string::npos) t += ".0";
      out += t;
      return;
    }
    case Kind::String:
      // The text is not escaped, so a quote inside the string appears as it is.
      out += "'" + *v.get_if<std::string>() + "'";
      return;
    case Kind::List:
      list(*v.get_if<RuntimeValue::List>());
      return;
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : *v.get_if<RuntimeValue::Map>()) {
        if (!first) out += ", ";
        first = false;
        out += k + ": ";
        describe_into(out, item);
      }
      out += '}';
      return;
    }
    case Kind::Node:
      // Shows the id only. Labels and properties are left out, so a test about those has to check
      // them separately.
      out += "Node(" + v.as_node()->id.to_string() + ")";
      return;
    case Kind::Rel:
      // Type and endpoints only; two parallel relationships of one type give the same text.
      out += "Rel(" + v.as_rel()->edge_type + " " + v.as_rel()->src.to_string() + "->" +
             v.as_rel()->dst.to_string() + ")";
      return;
    case Kind::Date:
      out += "Date(" + std::to_string(v.get_if<core::Date>()->days) + ")";
      return;
    case Kind::DateTime:
      out += "DateTime(" + std::to_string(v.get_if<core::DateTime>()->micros) + ")";
      return;
    case Kind::Bytes:
      // Gives the length, not the content, so different bytes of equal length look the same.
      out += "Bytes(" + std::to_string(v.get_if<std::vector<uint8_t>>()->size()) + ")";
      return;
    case Kind::Vector: {
      out += "Vector[";
      const auto& f = *v.get_if<std::vector<float>>();
      for (size_t i = 0; i < f.size(); ++i) {
        if (i) out += ", ";
        // Components are written exactly as float_text gives them, without the ".0" step of the
        // Float case.
        out += float_text(f[i]);
      }
      out += ']';
      return;
    }
    case Kind::Vector8: {
      out += "Vector8[";
      const auto& q = *v.get_if<core::VecI8>();
      for (size_t i = 0; i < q.codes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(q.codes[i]);
      }
      // The codes above are printed unscaled; the scale follows once.
      out += "]*" + float_text(q.scale);
      return;
    }
    case Kind::Path:
      out += "Path";
      // The elements are written in path order as one list, through the same code as nested
      // values.
      list(v.get_if<RuntimeValue::Path>()->elements);
      return;
  }
}

// For a single value; describe_into appends instead, which lets callers build longer texts without
// joining strings.
inline std::string describe(const RuntimeValue& v) {
  std::string out;
  describe_into(out, v);
  return out;
}

// The expression of `RETURN <text>`; its spans count from the start of "RETURN ".
inline parser::Expr parse_expression(std::string_view text) {
  // Nothing shifts the spans afterwards, so the first character of `text` lies seven characters
  // in.
  parser::Query q = parser::parse_statement("RETURN " + std::string(text));
  // Returns a copy, because the tree belongs to the local `q`. at() throws if there is no clause
  // or item.
  return *q.clauses.at(0).as<parser::Clause::Return>()->items.at(0).expr;
}

}  // namespace zelkra::query::exec::testing
