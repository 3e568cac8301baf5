// Identifier: a name in the syntax tree (variable, alias, label, relationship type, property key,
// part of a qualified name).
#pragma once

#include <string>

#include "zelkra/query/parser/span.h"

namespace zelkra::query::parser {

struct Identifier {
  std::string name;  // as written; for a backquoted name the text between the backticks
  Span span;         // the token that gave the name
  bool quoted = false;

  bool operator==(const Identifier&) const = default;
  // The name, or for a quoted one `name` with every backtick doubled.
  void fmt(std::string& out) const;
  std::string to_text() const;
};

}  // namespace zelkra::query::parser
