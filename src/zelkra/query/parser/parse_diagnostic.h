// ParseDiagnostic: the one error of a failed lex or parse, and ParseError, the exception that
// carries it. Parsing stops at the first error, so a statement has at most one diagnostic.
//
//   what(): "Cypher parse error [" kind name "]: " message " at " span
//   e.g.    "Cypher parse error [UnexpectedToken]: expected a clause keyword, found
//            `identifier` at [0..3)"
//
// The hint travels in the diagnostic but is not part of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/errors/error.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::parser {

enum class ParseErrorKind : uint8_t {
  UnexpectedToken,
  UnboundedVariableLength,
  ReservedKeyword,
  UnterminatedString,
  InvalidNumber,
  UnsupportedFeature,
  MergeMultiLabel,
  OptionalVariableLength,
  InvalidEscape,
  UnexpectedEof,
  DuplicateAlias,
  RecursionLimit,
};

// "UnexpectedToken", "ReservedKeyword", ...
std::string_view parse_error_kind_name(ParseErrorKind kind);

struct ParseDiagnostic {
  std::string message;
  std::optional<std::string> hint;  // the lexer never sets one
  Span span;
  ParseErrorKind kind = ParseErrorKind::UnexpectedToken;

  bool operator==(const ParseDiagnostic&) const = default;
};

class ParseError : public Error {
 public:
  explicit ParseError(ParseDiagnostic diagnostic);
  const ParseDiagnostic& diagnostic() const noexcept { return diagnostic_; }
  // The kind name, then the quoted message and the span: InvalidEscape("unknown ...", [2..4)).
  std::string debug() const override;

 private:
  ParseDiagnostic diagnostic_;
};

}  // namespace zelkra::query::parser
