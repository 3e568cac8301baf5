// TokenCursor: the token list of one statement and the index of the next unread token, shared by
// the statement, expression, pattern and schema-command parsers. Peeking never consumes; the
// input is exhausted when the index reaches the token count, and the current span is then the
// empty span [len, len) at the end of the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/query/parser/token.h"

namespace zelkra::query::parser {

class TokenCursor {
 public:
  // `text_length` is the byte length of the query text the tokens were read from.
  TokenCursor(std::vector<Token> tokens, size_t text_length)
      : tokens_(std::move(tokens)), text_length_(text_length) {}

  const std::vector<Token>& tokens() const { return tokens_; }
  size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= tokens_.size(); }

  // The token `ahead` places after the current one, or null past the end.
  const Token* peek(size_t ahead = 0) const {
    const size_t i = pos_ + ahead;
    return i < tokens_.size() ? &tokens_[i] : nullptr;
  }
  std::optional<TokenKind> peek_kind(size_t ahead = 0) const {
    const Token* t = peek(ahead);
    return t ? std::optional<TokenKind>(t->kind) : std::nullopt;
  }
  bool check(TokenKind kind) const { return peek_kind() == kind; }

  // The current token's span, or [len, len) at the end of the input.
  Span current_span() const { return at_end() ? end_span() : tokens_[pos_].span; }
  Span end_span() const { return Span{text_length_, text_length_}; }

  // Copies out the current token and advances; none at the end of the input.
  std::optional<Token> next_token() {
    if (at_end()) return std::nullopt;
    return tokens_[pos_++].clone();
  }
  // Consumes the current token when it has `kind`.
  bool accept(TokenKind kind) {
    if (!check(kind)) return false;
    ++pos_;
    return true;
  }
  // Steps over the current token; the caller has peeked it.
  void advance() {
    if (!at_end()) ++pos_;
  }

 private:
  std::vector<Token> tokens_;
  size_t text_length_ = 0;
  size_t pos_ = 0;
};

}  // namespace zelkra::query::parser
