// The Cypher lexer: turns the whole text of one statement into tokens before any parsing starts.
// It makes one pass with at most one byte of look-ahead and stops at the first lexical error,
// which it throws as a ParseError (its diagnostic is the statement's only one; no hint).
//
// Trivia: the bytes TAB, LF, FF, CR and SPACE (no other character is whitespace), "//" line
// comments (to and including the next LF), and "/*" block comments closed by the first "*/"
// that starts two bytes or more past the opening "/" (so /*/ is still open); they do not nest.
//
// Lexical errors (message, kind, span):
//   "unterminated block comment"                 UnexpectedEof       opening "/" to end of text
//   "unexpected character `{}`"                  UnexpectedToken     first byte of the character
//   "string literal is not closed"               UnterminatedString  opening quote to end of text
//   "invalid UTF-8 inside string literal"        UnexpectedToken     the malformed byte
//   "unknown escape `\{}`"                       InvalidEscape       backslash and the next byte
//   "backtick-quoted identifier is not closed"   UnterminatedString  opening backtick to end
//   "invalid UTF-8 inside identifier"            UnexpectedToken     the malformed byte
//   "empty backtick identifier"                  UnexpectedToken     both backticks
//   "empty parameter name after `$`"             UnexpectedToken     the `$`
//   "exponent has no digits"                     InvalidNumber       number start to after e[+-]
//   "`{}` is not a valid float"                  InvalidNumber       the number
//   "`{}` overflows i64 or is not an integer"    InvalidNumber       the number
//
// A character that is not UTF-8 is shown as U+FFFD in a message, so that every message is text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "zelkra/query/parser/parse_diagnostic.h"
#include "zelkra/query/parser/token.h"

namespace zelkra::query::parser {

// The scanning state: the query text (owned by the caller) and the current byte position.
struct Lexer {
  std::string_view text;
  size_t pos = 0;
};

// Every token of `text` in text order; there is no end-of-input token. Throws ParseError.
std::vector<Token> tokenize(std::string_view text);

// The Unicode scalar value of the UTF-8 character that starts at byte `pos`; none at or past the
// end, on a continuation byte, on a sequence that runs past the end or is not well-formed
// (overlong forms and surrogates included).
std::optional<char32_t> char_at(std::string_view text, size_t pos);

// Scans one number at lexer.pos (a digit, or "." followed by a digit) and leaves pos after it:
// an Integer or Float token. Throws ParseError.
Token scan_number(Lexer& lexer);

}  // namespace zelkra::query::parser
