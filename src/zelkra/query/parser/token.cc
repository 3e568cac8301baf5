/*
 * Maps a token kind to its display name, using the enum value as the index into a constant table.
 */
#include "zelkra/query/parser/token.h"

#include <array>

namespace zelkra::query::parser {
namespace {

// Names must stay in TokenKind's order. Identifier (6) and QuotedIdentifier (7) share one name. An
// extra entry fails to compile, but a missing one shifts later names and leaves the last empty.
constexpr std::array<std::string_view, kTokenKindCount> kDisplayNames = {
    "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL", "identifier",
    "identifier", "parameter",
    // Keywords.
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "ASC", "DESC", "SKIP", "LIMIT",
    "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH", "REMOVE",
    "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS", "ENDS", "CONTAINS", "CASE",
    "WHEN", "THEN", "ELSE", "END",
    // Operators.
    "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~",
    // Punctuation.
    ".", ",", ";", ":", "::", "|", "(", ")", "[", "]", "{", "}", "->", "<-", ".."};

}  // namespace

std::string_view Token::display_name(TokenKind kind) {
  return kDisplayNames[static_cast<size_t>(kind)];
}

}  // namespace zelkra::query::parser
