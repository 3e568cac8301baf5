// Expressions for the optimiser's tests, parsed from their text.
#pragma once

#include <string>

#include "zelkra/query/parser/parser.h"

namespace zelkra::query::optimize::testing {

// The expression of `RETURN <text>`; spans count from the start of `text`.
inline parser::Expr parse_expr(const std::string& text, const parser::ParserLimits& limits = {}) {
  parser::Query q = parser::parse_statement("RETURN " + text, limits);
  const auto& ret = std::get<parser::Clause::Return>(q.clauses.at(0).node);
  return *ret.items.at(0).expr;
}

}  // namespace zelkra::query::optimize::testing
