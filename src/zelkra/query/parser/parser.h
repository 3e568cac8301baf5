// The Cypher statement parser: a hand-written recursive-descent parser over the token list of
// one statement (lexer.h), one token of look-ahead (two where a clause word decides the form),
// no backtracking. The statement, clause, expression, pattern and schema-command rules share one
// Parser; they live in parser.cc, parser_expr.cc, parser_pattern.cc and parser_schema.cc.
//
// Parsing stops at the first error, thrown as a ParseError that carries the statement's one
// ParseDiagnostic; nothing is recovered or collected.
//
// Hostile input ends in a RecursionLimit diagnostic instead of exhausting the stack or memory:
//   - expressions nest at most 128 levels (parentheses, prefix operators, `^` chains, brackets,
//     the parts of comprehensions, CASE and EXISTS);
//   - clauses nest (FOREACH bodies, CALL { ... } subqueries) at most 64 levels;
//   - a statement has at most 1024 UNION branches, CALL subqueries included;
//   - a statement's syntax tree has at most 1,000,000 nodes (expressions, clauses, pattern
//     parts, label-test copies), so a long `1 + 1 + ...` chain is refused before it is built;
//   - an expression's tree is at most 2,000 levels high, left chains (a OR b OR ...) counted
//     level by level, so the walks of lowering, planning and evaluation that recurse over an
//     expression stay within any thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/query/parser/clause.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/parser/parse_diagnostic.h"
#include "zelkra/query/parser/token.h"
#include "zelkra/query/parser/token_cursor.h"

namespace zelkra::query::parser {

struct ParserLimits {
  uint32_t max_expression_depth = 128;
  uint32_t max_clause_nesting = 64;
  uint32_t max_union_branches = 1024;
  uint64_t max_tree_nodes = 1'000'000;
  uint64_t max_expression_height = 2000;
};

// Lexes and parses one statement, including the driver's EXPLAIN [RAW] [VERBOSE] prefix, which
// sets the Query's flags. Throws ParseError.
Query parse_statement(std::string_view text, const ParserLimits& limits = {});

class Parser {
 public:
  // `text` is the statement the tokens were cut from.
  Parser(std::vector<Token> tokens, std::string_view text, ParserLimits limits = {});

  // Consumes a leading EXPLAIN [RAW] [VERBOSE] and sets the flags of `query`; returns the start
  // of the EXPLAIN word when one was consumed.
  std::optional<uint64_t> strip_explain_prefix(Query& query);

  // ---- Token operations ----
  std::optional<Token> next_token() { return cursor_.next_token(); }
  Token expect(TokenKind kind);
  // expect, with the hint "while parsing {context}" on failure.
  Token expect_in(TokenKind kind, std::string_view context);
  // An unquoted identifier equal to `word` ignoring ASCII case; fails like expect.
  Token expect_word(std::string_view word);
  Identifier expect_identifier();
  // A property or map key: an identifier, or a reserved word taken as the name it is written as.
  Identifier expect_key();
  bool at_end() const { return cursor_.at_end(); }
  size_t pos() const { return cursor_.pos(); }
  size_t token_count() const { return cursor_.tokens().size(); }
  uint32_t depth() const { return depth_; }

  // ---- Statements and clauses (parser.cc) ----
  Query parse_query();
  // One branch: its clauses and span.
  std::pair<ClauseList, Span> parse_single_query();
  Clause parse_clause();
  Clause parse_match(bool optional);
  std::vector<ProjectionItem> parse_projection_items();
  ProjectionItem parse_projection_item();
  RemoveClauseItem parse_remove_item();
  Clause parse_foreach();
  Clause parse_call_procedure();
  std::vector<YieldItem> parse_yield_items();
  YieldItem parse_yield_item();
  Clause parse_call_subquery();
  Clause parse_show();
  Clause parse_drop_index();
  Clause parse_drop_vector_index();

  // ---- Expressions (parser_expr.cc) ----
  // One whole expression inside one nesting level.
  ExprBox enter_nesting();
  ExprBox parse_expr_bp(uint8_t min_bp);
  ExprBox parse_atom();
  // The entries and the span from `{` to `}`.
  std::pair<std::vector<MapEntry>, Span> parse_map_literal();
  MapEntry parse_map_entry();

  // ---- Patterns, SET items, subquery bodies (parser_pattern.cc) ----
  PathPattern parse_path_pattern();
  PatternElement parse_pattern_element();
  NodePattern parse_node_pattern();
  // The labels after `:` (empty when no `:` follows) and whether `|` separated them.
  std::pair<std::vector<Identifier>, bool> parse_label_expression(bool allow_pipe);
  std::optional<PatternProperties> parse_pattern_properties();
  std::vector<SetClauseItem> parse_set_items();
  SetClauseItem parse_set_item();
  ClauseList parse_subquery_body();

  // ---- Schema commands (parser_schema.cc) ----
  Clause parse_create_vector_index();
  Clause parse_create_fulltext_index();
  Clause parse_create_constraint();
  Clause parse_create_index();
  bool parse_if_exists();

 private:
  friend class NestingGuard;
  friend class ClauseNestingGuard;

  [[noreturn]] void fail(ParseErrorKind kind, std::string message, Span span,
                         std::optional<std::string> hint = std::nullopt) const;
  [[noreturn]] void fail_expected(std::string_view expected) const;
  Span current_span() const { return cursor_.current_span(); }
  // The end of the last consumed token (0 before any).
  uint64_t last_end() const;
  const Token* peek(size_t ahead = 0) const { return cursor_.peek(ahead); }
  bool check(TokenKind kind, size_t ahead = 0) const { return cursor_.peek_kind(ahead) == kind; }
  // The token `ahead` places on is an unquoted identifier equal to `word` ignoring ASCII case.
  bool check_word(std::string_view word, size_t ahead = 0) const;
  bool check_identifier(size_t ahead = 0) const;

  // Charges `n` syntax-tree nodes against the statement's budget.
  void charge_nodes(uint64_t n);
  template <typename V>
  ExprBox make(V variant, Span span) {
    charge_nodes(1);
    return box(std::move(variant), span);
  }
  // An expression under the nesting guard, at minimum binding power `min_bp`.
  ExprBox nested(uint8_t min_bp = 0);

  ExprBox parse_postfix(ExprBox base, uint64_t base_nodes);
  ExprBox parse_name_atom();
  ExprBox parse_paren_atom();
  ExprBox parse_bracket_atom();
  ExprBox parse_case();
  ExprBox parse_list_quantifier(QuantifierKind kind, uint64_t start);
  bool looks_like_list_quantifier() const;
  ExprBox parse_reduce(const Identifier& name);
  ExprBox parse_exists_pattern(const Identifier& name);
  ExprBox parse_exists_subquery(const Identifier& name);
  ExprBox label_test(const ExprBox& base, uint64_t base_nodes);

  std::pair<std::vector<SortItem>, std::pair<ExprBox, ExprBox>> parse_order_skip_limit();
  SortItem parse_sort_item();
  RelationshipPattern parse_relationship(bool left_arrow, uint64_t start);
  LengthRange parse_length_range(Span star);
  std::optional<RangeBound> parse_range_bound();
  Query parse_union_branches(ClauseList first, Span first_span, uint64_t start, bool in_subquery);
  void count_union_branch(Span at);

  // Schema helpers.
  std::optional<Identifier> parse_optional_schema_name();
  bool parse_if_not_exists();
  Identifier parse_node_label_target();
  Identifier parse_property_ref();
  std::vector<Identifier> parse_constraint_property_list();
  uint32_t parse_dimension_value();
  uint64_t parse_unsigned_option(std::string_view name);
  float parse_alpha_option();
  void parse_native_vector_options(Clause::CreateVectorIndex& index);
  void parse_index_config_map(std::optional<VectorMetric>& metric,
                              std::optional<uint32_t>& dimension);

  TokenCursor cursor_;
  std::string_view text_;
  ParserLimits limits_;
  uint32_t depth_ = 0;
  uint32_t clause_nesting_ = 0;
  uint32_t union_branches_ = 0;
  uint64_t tree_nodes_ = 0;
};

// Whether two words are equal when ASCII letters are compared ignoring case (how the parsers
// compare the words that are no lexer keywords).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `VectorMetric::parse`: "cosine", "dot" or "euclidean" ignoring ASCII case.
std::optional<VectorMetric> parse_vector_metric(std::string_view text);

}  // namespace zelkra::query::parser
