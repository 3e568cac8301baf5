// Span: a byte range [start, end) of the UTF-8 query text. Tokens, every syntax-tree node, parse
// diagnostics and later errors carry one. start == end marks a position; the end of the input is
// [len, len). The text form is "[" start ".." end ")", for example [7..12).
#pragma once

#include <cstdint>
#include <string>

namespace zelkra::query::parser {

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const Span&) const = default;
  void fmt(std::string& out) const;
  std::string to_text() const;
};

}  // namespace zelkra::query::parser
