/*
 * Builds a span's text form: fmt appends to the caller's string, and to_text runs it on an empty
 * one.
 */
#include "zelkra/query/parser/span.h"

namespace zelkra::query::parser {

void Span::fmt(std::string& out) const {
  out += '[';
  out += std::to_string(start);
  out += "..";
  out += std::to_string(end);
  out += ')';
}

std::string Span::to_text() const {
  std::string out;
  fmt(out);
  return out;
}

}  // namespace zelkra::query::parser
