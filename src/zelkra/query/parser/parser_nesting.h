// The nesting guards of the parser: each takes one level of its counter for its scope and
// refuses a level past the limit with a RecursionLimit diagnostic at the current token. The
// level is given back however the scope ends, so a failed sub-parse leaves the depth as it was.
#pragma once

#include <fmt/format.h>

#include "zelkra/query/parser/parser.h"

namespace zelkra::query::parser {

class NestingGuard {
 public:
  explicit NestingGuard(Parser& parser) : parser_(parser) {
    if (parser_.depth_ + 1 > parser_.limits_.max_expression_depth) {
      parser_.fail(ParseErrorKind::RecursionLimit,
                   fmt::format("expression nesting exceeds the limit of {}",
                               parser_.limits_.max_expression_depth),
                   parser_.current_span());
    }
    ++parser_.depth_;
  }
  ~NestingGuard() { --parser_.depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  Parser& parser_;
};

// FOREACH bodies and CALL { ... } subqueries: clause lists inside clauses.
class ClauseNestingGuard {
 public:
  explicit ClauseNestingGuard(Parser& parser) : parser_(parser) {
    if (parser_.clause_nesting_ + 1 > parser_.limits_.max_clause_nesting) {
      parser_.fail(
          ParseErrorKind::RecursionLimit,
          fmt::format("clause nesting exceeds the limit of {}", parser_.limits_.max_clause_nesting),
          parser_.current_span());
    }
    ++parser_.clause_nesting_;
  }
  ~ClauseNestingGuard() { --parser_.clause_nesting_; }
  ClauseNestingGuard(const ClauseNestingGuard&) = delete;
  ClauseNestingGuard& operator=(const ClauseNestingGuard&) = delete;

 private:
  Parser& parser_;
};

}  // namespace zelkra::query::parser
