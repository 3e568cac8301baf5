// The nesting guards of the parser: each takes one level of its counter for its scope and
// refuses a level past the limit with a RecursionLimit diagnostic at the current token. The
// level is given back however the scope ends, so a failed sub-parse leaves the depth as it was.
// Defined in parser.cc, beside the counters they guard.
#pragma once

namespace zelkra::query::parser {

class Parser;

class NestingGuard {
 public:
  explicit NestingGuard(Parser& parser);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  Parser& parser_;
};

// FOREACH bodies and CALL { ... } subqueries: clause lists inside clauses.
class ClauseNestingGuard {
 public:
  explicit ClauseNestingGuard(Parser& parser);
  ~ClauseNestingGuard();
  ClauseNestingGuard(const ClauseNestingGuard&) = delete;
  ClauseNestingGuard& operator=(const ClauseNestingGuard&) = delete;

 private:
  Parser& parser_;
};

}  // namespace zelkra::query::parser
