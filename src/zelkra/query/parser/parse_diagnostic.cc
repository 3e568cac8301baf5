/*
 * Turns a diagnostic into text: both renderings look the kind up by number in one name table, and
 * the span appends itself to the string being built.
 */
#include "zelkra/query/parser/parse_diagnostic.h"

#include <array>

#include "zelkra/core/errors/debug_text.h"

namespace zelkra::query::parser {
namespace {

// Indexed by the enum's numeric value with no bounds check, so order and count must match
// ParseErrorKind: InvalidNumber is 4 and reads entry 4.
constexpr std::array<std::string_view, 12> kKindNames = {
    "UnexpectedToken", "UnboundedVariableLength", "ReservedKeyword", "UnterminatedString",
    "InvalidNumber",   "UnsupportedFeature",      "MergeMultiLabel", "OptionalVariableLength",
    "InvalidEscape",   "UnexpectedEof",           "DuplicateAlias",  "RecursionLimit"};

std::string error_text(const ParseDiagnostic& d) {
  std::string out = "Cypher parse error [";
  out += parse_error_kind_name(d.kind);
  out += "]: ";
  out += d.message;
  out += " at ";
  d.span.fmt(out);
  return out;
}

}  // namespace

std::string_view parse_error_kind_name(ParseErrorKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

// The base is initialised before the member, so the text is built before the diagnostic is moved
// from.
ParseError::ParseError(ParseDiagnostic diagnostic)
    : Error(error_text(diagnostic)), diagnostic_(std::move(diagnostic)) {}

std::string ParseError::debug() const {
  std::string out(parse_error_kind_name(diagnostic_.kind));
  out += '(';
  out += core::debug_quote(diagnostic_.message);
  out += ", ";
  diagnostic_.span.fmt(out);
  out += ')';
  return out;
}

}  // namespace zelkra::query::parser
