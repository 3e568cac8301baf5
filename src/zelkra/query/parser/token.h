// Tokens of the Cypher lexer. TokenKind's order is fixed (the number is the kind's index); six
// kinds carry a payload. A token is always shown by its kind's display name, never by its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "zelkra/query/parser/span.h"

namespace zelkra::query::parser {

enum class TokenKind : uint8_t {
  // Literals and names; these carry the payloads.
  Integer,  // int64_t
  Float,    // double
  String,   // decoded text
  True,
  False,
  Null,
  Identifier,        // the word exactly as written
  QuotedIdentifier,  // the name between backticks, doubled backticks collapsed
  Parameter,         // the name after `$`
  // Keywords.
  Match,
  Optional,
  Where,
  Return,
  With,
  Order,
  By,
  Asc,
  Desc,
  Skip,
  Limit,
  Distinct,
  As,
  Unwind,
  Create,
  Merge,
  On,
  Set,
  Delete,
  Detach,
  Remove,
  Union,
  All,
  And,
  Or,
  Xor,
  Not,
  In,
  Is,
  Starts,
  Ends,
  Contains,
  Case,
  When,
  Then,
  Else,
  End,
  // Operators.
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Caret,
  Eq,
  Neq,
  Lt,
  Gt,
  Le,
  Ge,
  RegexMatch,
  // Punctuation.
  Dot,
  Comma,
  Semicolon,
  Colon,
  DoubleColon,
  Pipe,
  LParen,
  RParen,
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  ArrowRight,
  ArrowLeft,
  DotDot,
};

inline constexpr size_t kTokenKindCount = static_cast<size_t>(TokenKind::DotDot) + 1;

// TRUE, FALSE, NULL and MATCH to END: the kinds a parser refuses where a name is needed.
constexpr bool is_keyword(TokenKind kind) {
  return (kind >= TokenKind::True && kind <= TokenKind::Null) ||
         (kind >= TokenKind::Match && kind <= TokenKind::End);
}

struct Token {
  // Integer: int64_t; Float: double; String, Identifier, QuotedIdentifier, Parameter: text.
  using Payload = std::variant<std::monostate, int64_t, double, std::string>;

  TokenKind kind = TokenKind::Semicolon;
  Payload payload;
  Span span;

  // "integer literal", "identifier", "MATCH", "<-", ...: what parser messages show.
  static std::string_view display_name(TokenKind kind);
  std::string_view display_name() const { return display_name(kind); }

  int64_t integer_value() const { return std::get<int64_t>(payload); }
  double float_value() const { return std::get<double>(payload); }
  // The payload text of String, Identifier, QuotedIdentifier and Parameter tokens.
  const std::string& text() const { return std::get<std::string>(payload); }

  // Parsers consume tokens by copy; the list stays whole.
  Token clone() const { return *this; }

  bool operator==(const Token&) const = default;
};

}  // namespace zelkra::query::parser
