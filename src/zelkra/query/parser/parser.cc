// The statement and clause rules of the Cypher parser, and the token operations every rule
// shares. Every clause span starts at the clause's first token (OPTIONAL and DETACH included)
// and ends at the end of the last token it consumed.
#include "zelkra/query/parser/parser.h"

#include <fmt/format.h>

#include "zelkra/query/parser/expr_children.h"
#include "zelkra/query/parser/lexer.h"
#include "zelkra/query/parser/parser_nesting.h"

namespace zelkra::query::parser {
namespace {

// Takes the start of one and the end of the other without comparing them, so `from` must come
// first in the text.
Span joined_span(Span from, Span to) { return Span{from.start, to.end}; }

uint64_t item_end(const SetClauseItem& item) {
  return std::visit([](const auto& v) { return v.span.end; }, item.item);
}
uint64_t item_end(const RemoveClauseItem& item) {
  return std::visit([](const auto& v) { return v.span.end; }, item.item);
}

// RETURN and WITH end at LIMIT's expression, else SKIP's, else the last sort item, else the
// last projection item.
template <typename Projection>
uint64_t projection_end(const Projection& p) {
  // The tests run from last to first in source order. parse_order_skip_limit reads ORDER BY, SKIP
  // and LIMIT in that order, so the first part found here is the furthest right. In "RETURN n
  // ORDER BY n LIMIT 5" the literal ends at 27, and so does the clause.
  if (p.limit) return p.limit->span.end;
  if (p.skip) return p.skip->span.end;
  if (!p.order_by.empty()) return p.order_by.back().span.end;
  // back() needs a non-empty list, which holds because parse_projection_items reads one item
  // before it looks for a comma.
  return p.items.back().span.end;
}

}  // namespace

NestingGuard::NestingGuard(Parser& parser) : parser_(parser) {
  // The check comes before the increment: when fail throws, the constructor has not finished, the
  // destructor does not run, and the depth stays balanced. A depth equal to the limit is still
  // allowed.
  if (parser_.depth_ + 1 > parser_.limits_.max_expression_depth) {
    parser_.fail(ParseErrorKind::RecursionLimit,
                 fmt::format("expression nesting exceeds the limit of {}",
                             parser_.limits_.max_expression_depth),
                 parser_.current_span());
  }
  ++parser_.depth_;
}

NestingGuard::~NestingGuard() { --parser_.depth_; }

// Counts clause bodies inside clauses (FOREACH and CALL subqueries) apart from expression depth,
// with the same check-then-increment order as NestingGuard.
ClauseNestingGuard::ClauseNestingGuard(Parser& parser) : parser_(parser) {
  if (parser_.clause_nesting_ + 1 > parser_.limits_.max_clause_nesting) {
    parser_.fail(
        ParseErrorKind::RecursionLimit,
        fmt::format("clause nesting exceeds the limit of {}", parser_.limits_.max_clause_nesting),
        parser_.current_span());
  }
  ++parser_.clause_nesting_;
}

ClauseNestingGuard::~ClauseNestingGuard() { --parser_.clause_nesting_; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds only A to Z, whatever the locale: 'C' is 67 and becomes 99, 'c'. Other bytes, including
  // those of multi-byte characters, must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Tokenizes the whole text first, so a lexical error anywhere is thrown before a rule runs.
// parse_query builds its own Query, which is why the EXPLAIN flags are gathered in a separate one
// and copied over afterwards.
Query parse_statement(std::string_view text, const ParserLimits& limits) {
  Parser parser(tokenize(text), text, limits);
  Query flags;
  const std::optional<uint64_t> explain_start = parser.strip_explain_prefix(flags);
  Query query = parser.parse_query();
  query.explain = flags.explain;
  query.explain_raw = flags.explain_raw;
  query.explain_verbose = flags.explain_verbose;
  // parse_query starts the span at the first token after the prefix. Only the statement's span
  // moves back to EXPLAIN; clauses_span still begins at the first clause.
  if (explain_start) query.span.start = *explain_start;
  return query;
}

Parser::Parser(std::vector<Token> tokens, std::string_view text, ParserLimits limits)
    : cursor_(std::move(tokens), text.size()), text_(text), limits_(limits) {}

std::optional<uint64_t> Parser::strip_explain_prefix(Query& query) {
  // A `(` right after the word means it is not taken as the prefix, and the token stays in place
  // for the clause rules.
  if (!check_word("EXPLAIN") || check(TokenKind::LParen, 1)) return std::nullopt;
  const uint64_t start = peek()->span.start;
  cursor_.advance();
  query.explain = true;
  // RAW and VERBOSE are each optional but accepted only in this order. In "EXPLAIN VERBOSE RAW"
  // the RAW token is left behind, and parse_clause rejects it as not being a clause keyword.
  if (check_word("RAW")) {
    cursor_.advance();
    query.explain_raw = true;
  }
  if (check_word("VERBOSE")) {
    cursor_.advance();
    query.explain_verbose = true;
  }
  return start;
}

// ---- Token operations ----

void Parser::fail(ParseErrorKind kind, std::string message, Span span,
                  std::optional<std::string> hint) const {
  // Throws on every call, so callers need no return after it and may use what they just checked.
  // The initialisers are positional and must follow the field order of ParseDiagnostic: message,
  // hint, span, kind.
  throw ParseError(ParseDiagnostic{std::move(message), std::move(hint), span, kind});
}

void Parser::fail_expected(std::string_view expected) const {
  // The end is tested first because there is no token to name there. It also gets a kind of its
  // own, so callers can tell input that stops early from input that is wrong.
  if (at_end()) {
    fail(ParseErrorKind::UnexpectedEof, fmt::format("expected `{}`, found `<eof>`", expected),
         current_span());
  }
  fail(ParseErrorKind::UnexpectedToken,
       fmt::format("expected `{}`, found `{}`", expected, peek()->display_name()), current_span());
}

// End offset of the most recently consumed token, or 0 before anything is consumed. Clauses with
// optional tails use it so that they need not track which part came last.
uint64_t Parser::last_end() const {
  const size_t p = cursor_.pos();
  return p == 0 ? 0 : cursor_.tokens()[p - 1].span.end;
}

// Matches words that the lexer delivers as plain identifiers, such as CALL or INDEX. A quoted
// identifier has another token kind and does not match, and looking past the last token gives
// false.
bool Parser::check_word(std::string_view word, size_t ahead) const {
  const Token* t = peek(ahead);
  return t != nullptr && t->kind == TokenKind::Identifier &&
         equals_ignoring_ascii_case(t->text(), word);
}

bool Parser::check_identifier(size_t ahead) const {
  return check(TokenKind::Identifier, ahead) || check(TokenKind::QuotedIdentifier, ahead);
}

Token Parser::expect(TokenKind kind) {
  // fail_expected throws, so the dereference below is reached only when a matching token is there
  // to consume.
  if (!check(kind)) fail_expected(Token::display_name(kind));
  return *cursor_.next_token();
}

Token Parser::expect_in(TokenKind kind, std::string_view context) {
  try {
    return expect(kind);
  } catch (const ParseError& e) {
    // The caught exception is const, so its diagnostic is copied and a new error thrown. Kind,
    // message and span are kept; a hint already present is replaced.
    ParseDiagnostic d = e.diagnostic();
    d.hint = fmt::format("while parsing {}", context);
    throw ParseError(std::move(d));
  }
}

Token Parser::expect_word(std::string_view word) {
  if (!check_word(word)) fail_expected(word);
  return *cursor_.next_token();
}

Identifier Parser::expect_identifier() {
  const Token* t = peek();
  if (t == nullptr) {
    fail(ParseErrorKind::UnexpectedEof, "expected identifier, found end of input",
         cursor_.end_span());
  }
  if (t->kind == TokenKind::Identifier || t->kind == TokenKind::QuotedIdentifier) {
    // The name and span are copied out of the token before the cursor moves. The last field
    // records whether the name was quoted.
    Identifier id{t->text(), t->span, t->kind == TokenKind::QuotedIdentifier};
    cursor_.advance();
    return id;
  }
  // Keywords are told apart from other wrong tokens so that the error can explain how to quote the
  // word.
  if (is_keyword(t->kind)) {
    const std::string_view name = t->display_name();
    fail(ParseErrorKind::ReservedKeyword,
         fmt::format("`{}` is a reserved Cypher keyword and cannot be used as an identifier here",
                     name),
         t->span,
         fmt::format("quote it as `` `{}` `` to use it as a label or variable name", name));
  }
  fail(ParseErrorKind::UnexpectedToken,
       fmt::format("expected identifier, found `{}`", t->display_name()), t->span);
}

// After a dot a keyword is an ordinary key. Its name is cut from the source text by span, which
// keeps the user's spelling: in "REMOVE n.Order" the span [9..14) gives "Order".
Identifier Parser::expect_key() {
  const Token* t = peek();
  if (t != nullptr && is_keyword(t->kind)) {
    Identifier id{std::string(text_.substr(t->span.start, t->span.end - t->span.start)), t->span,
                  false};
    cursor_.advance();
    return id;
  }
  return expect_identifier();
}

// Adds to one running total for the parser, so many small expressions count against the same limit
// as a single large one. Exactly max_tree_nodes passes; the next node fails.
void Parser::charge_nodes(uint64_t n) {
  tree_nodes_ += n;
  if (tree_nodes_ > limits_.max_tree_nodes) {
    fail(ParseErrorKind::RecursionLimit,
         fmt::format("statement is too large: its syntax tree exceeds {} nodes",
                     limits_.max_tree_nodes),
         current_span());
  }
}

ExprBox Parser::nested(uint8_t min_bp) {
  // Must be read before the guard raises the depth, or no expression would count as outermost and
  // the height check below would not run.
  const bool outermost = depth_ == 0;
  NestingGuard guard(*this);
  ExprBox expr = parse_expr_bp(min_bp);
  // Chains add height without nesting: measured once per whole expression, so every later
  // walk over the tree may recurse to this height.
  if (outermost && !expr_height_within(*expr, limits_.max_expression_height)) {
    fail(ParseErrorKind::RecursionLimit,
         fmt::format("expression is too deep: its syntax tree exceeds {} levels",
                     limits_.max_expression_height),
         expr->span);
  }
  return expr;
}

// ---- Statements ----

Query Parser::parse_query() {
  if (token_count() == 0) fail(ParseErrorKind::UnexpectedEof, "query is empty", Span{0, 0});
  const uint64_t start = current_span().start;  // EXPLAIN alone leaves no token
  // parse_single_query consumes trailing semicolons but leaves a UNION for the next call.
  auto [clauses, span] = parse_single_query();
  Query query = parse_union_branches(std::move(clauses), span, start, false);
  // With the semicolons gone, leftover tokens mean a second statement or stray input. "RETURN 1;
  // RETURN 2" fails here at offset 10, on the second RETURN.
  if (!at_end()) {
    fail(ParseErrorKind::UnexpectedToken,
         fmt::format("expected end of input, found `{}`", peek()->display_name()), peek()->span);
  }
  return query;
}

void Parser::count_union_branch(Span at) {
  // Called once for each UNION token, so the first query is not counted: with a limit of 2, two
  // UNIONs pass and the third fails. Top-level unions and those in CALL subqueries share the
  // counter.
  if (++union_branches_ > limits_.max_union_branches) {
    fail(ParseErrorKind::RecursionLimit,
         fmt::format("statement has more than {} UNION branches", limits_.max_union_branches), at);
  }
}

// The caller has already parsed the first branch; this adds the ones after each UNION. For "RETURN
// 1 UNION ALL RETURN 2" clauses_span is [0..8), the part's span [9..27) because it includes the
// UNION, the part's clauses_span [19..27), and the query's span [0..27).
Query Parser::parse_union_branches(ClauseList first, Span first_span, uint64_t start,
                                   bool in_subquery) {
  Query query;
  query.clauses = std::move(first);
  query.clauses_span = first_span;
  Span last = first_span;
  while (check(TokenKind::Union)) {
    const Span union_span = peek()->span;
    count_union_branch(union_span);
    cursor_.advance();
    UnionPart part;
    part.all = cursor_.accept(TokenKind::All);
    if (in_subquery) {
      // Taken before the body is parsed, since the cursor moves on. The next lines rely on
      // parse_subquery_body returning at least one clause.
      const uint64_t body_start = current_span().start;
      part.clauses = parse_subquery_body();
      part.clauses_span = Span{body_start, part.clauses.back().span().end};
    } else {
      auto [clauses, span] = parse_single_query();
      part.clauses = std::move(clauses);
      part.clauses_span = span;
    }
    part.span = Span{union_span.start, part.clauses_span.end};
    last = part.clauses_span;
    query.unions.push_back(std::move(part));
  }
  query.span = Span{start, last.end};
  return query;
}

std::pair<ClauseList, Span> Parser::parse_single_query() {
  const uint64_t start = current_span().start;
  ClauseList clauses;
  // Stops in front of `;` or UNION without consuming it. Any other token goes to parse_clause,
  // which either consumes it or throws, so the loop cannot stand still.
  while (!at_end() && !check(TokenKind::Semicolon) && !check(TokenKind::Union)) {
    clauses.push_back(parse_clause());
  }
  // Reached at the end of input, or when a `;` or UNION stands where a clause should. The check
  // also guards the back() call below.
  if (clauses.empty()) {
    fail(ParseErrorKind::UnexpectedEof, "query has no clauses", Span{start, start});
  }
  // Fixed before the semicolons are consumed, so they are not part of the span.
  const Span span{start, clauses.back().span().end};
  while (cursor_.accept(TokenKind::Semicolon)) {
  }
  return {std::move(clauses), span};
}

// Picks a rule from the first token, with one token of lookahead where that is not enough. Keyword
// tokens go through the switch; words that lex as identifiers are compared after it. Rules in
// helper methods consume their own leading word, so it must still be unread when they are called.
Clause Parser::parse_clause() {
  const Token* t = peek();
  if (t == nullptr) {
    fail(ParseErrorKind::UnexpectedEof, "expected a clause keyword", cursor_.end_span());
  }
  charge_nodes(1);
  const uint64_t start = t->span.start;
  switch (t->kind) {
    case TokenKind::Match:
      return parse_match(false);
    case TokenKind::Optional:
      cursor_.advance();
      if (!check(TokenKind::Match)) {
        fail(ParseErrorKind::UnexpectedToken, "expected `MATCH` after `OPTIONAL`", current_span());
      }
      {
        Clause c = parse_match(true);
        // parse_match starts its span at MATCH. In "OPTIONAL MATCH (n)" that is 9, and it is moved
        // back to 0.
        c.as<Clause::Match>()->span.start = start;
        return c;
      }
    case TokenKind::Return: {
      cursor_.advance();
      Clause::Return r;
      r.distinct = cursor_.accept(TokenKind::Distinct);
      r.items = parse_projection_items();
      auto [order, skip_limit] = parse_order_skip_limit();
      r.order_by = std::move(order);
      r.skip = std::move(skip_limit.first);
      r.limit = std::move(skip_limit.second);
      r.span = Span{start, projection_end(r)};
      return Clause{std::move(r)};
    }
    case TokenKind::With: {
      cursor_.advance();
      Clause::With w;
      w.distinct = cursor_.accept(TokenKind::Distinct);
      w.items = parse_projection_items();
      auto [order, skip_limit] = parse_order_skip_limit();
      w.order_by = std::move(order);
      w.skip = std::move(skip_limit.first);
      w.limit = std::move(skip_limit.second);
      // WHERE comes after ORDER BY, SKIP and LIMIT here, so when present its end overrides
      // projection_end.
      if (cursor_.accept(TokenKind::Where)) w.where_clause = nested();
      w.span = Span{start, w.where_clause ? w.where_clause->span.end : projection_end(w)};
      return Clause{std::move(w)};
    }
    case TokenKind::Unwind: {
      cursor_.advance();
      Clause::Unwind u;
      u.expr = nested();
      // The alias is required here, unlike in a projection item, so a missing AS is an error.
      expect(TokenKind::As);
      u.alias = expect_identifier();
      u.span = Span{start, u.alias.span.end};
      return Clause{std::move(u)};
    }
    case TokenKind::Create:
      // Looks past CREATE without consuming it, because each index or constraint rule starts again
      // from CREATE. If none of the words follows, the clause is a list of patterns.
      if (check_word("INDEX", 1)) return parse_create_index();
      if (check_word("VECTOR", 1)) return parse_create_vector_index();
      if (check_word("FULLTEXT", 1)) return parse_create_fulltext_index();
      if (check_word("CONSTRAINT", 1)) return parse_create_constraint();
      {
        cursor_.advance();
        Clause::Create c;
        c.patterns.push_back(parse_path_pattern());
        while (cursor_.accept(TokenKind::Comma)) c.patterns.push_back(parse_path_pattern());
        c.span = Span{start, c.patterns.back().span.end};
        return Clause{std::move(c)};
      }
    case TokenKind::Merge: {
      cursor_.advance();
      Clause::Merge m;
      m.pattern = parse_path_pattern();
      // Accepts any number of ON parts, in either order and with repeats; they are kept in source
      // order.
      while (cursor_.accept(TokenKind::On)) {
        MergeAction action;
        if (check(TokenKind::Match)) {
          action.on_create = false;
        } else if (check(TokenKind::Create)) {
          action.on_create = true;
        } else {
          fail(ParseErrorKind::UnexpectedToken, "expected `MATCH` or `CREATE` after `ON`",
               current_span());
        }
        // Taken after ON, so an action's span starts at MATCH or CREATE. The token exists, because
        // one of the two checks above has matched.
        const uint64_t action_start = peek()->span.start;
        cursor_.advance();
        expect(TokenKind::Set);
        action.items = parse_set_items();
        action.span = Span{action_start, item_end(action.items.back())};
        m.actions.push_back(std::move(action));
      }
      m.span = Span{start, m.actions.empty() ? m.pattern.span.end : m.actions.back().span.end};
      return Clause{std::move(m)};
    }
    case TokenKind::Set: {
      cursor_.advance();
      Clause::Set s;
      s.items = parse_set_items();
      s.span = Span{start, item_end(s.items.back())};
      return Clause{std::move(s)};
    }
    case TokenKind::Delete:
    case TokenKind::Detach: {
      Clause::Delete d;
      // Both spellings meet here: the flag is set if DETACH was consumed, and DELETE is then
      // required, so "DETACH n" fails at `n`.
      d.detach = cursor_.accept(TokenKind::Detach);
      expect(TokenKind::Delete);
      d.exprs.push_back(nested());
      while (cursor_.accept(TokenKind::Comma)) d.exprs.push_back(nested());
      d.span = Span{start, d.exprs.back()->span.end};
      return Clause{std::move(d)};
    }
    case TokenKind::Remove: {
      cursor_.advance();
      Clause::Remove r;
      r.items.push_back(parse_remove_item());
      while (cursor_.accept(TokenKind::Comma)) r.items.push_back(parse_remove_item());
      r.span = Span{start, item_end(r.items.back())};
      return Clause{std::move(r)};
    }
    default:
      break;
  }
  if (check_word("FOREACH")) return parse_foreach();
  if (check_word("CALL")) {
    // The brace decides: `CALL {` opens a subquery, anything else is read as a procedure name.
    return check(TokenKind::LBrace, 1) ? parse_call_subquery() : parse_call_procedure();
  }
  if (check_word("SHOW")) return parse_show();
  if (check_word("DROP")) {
    // Only VECTOR needs a rule of its own; DROP INDEX and DROP FULLTEXT INDEX share the other.
    return check_word("VECTOR", 1) ? parse_drop_vector_index() : parse_drop_index();
  }
  // The checks above only look ahead, so `t` is still the clause's first token and the error
  // points at it.
  fail(ParseErrorKind::UnexpectedToken,
       fmt::format("expected a clause keyword, found `{}`", t->display_name()), t->span);
}

Clause Parser::parse_match(bool optional) {
  const uint64_t start = expect(TokenKind::Match).span.start;
  Clause::Match m;
  m.optional = optional;
  m.patterns.push_back(parse_path_pattern());
  while (cursor_.accept(TokenKind::Comma)) m.patterns.push_back(parse_path_pattern());
  if (cursor_.accept(TokenKind::Where)) m.where_clause = nested();
  m.span = Span{start, m.where_clause ? m.where_clause->span.end : m.patterns.back().span.end};
  return Clause{std::move(m)};
}

std::vector<ProjectionItem> Parser::parse_projection_items() {
  std::vector<ProjectionItem> items;
  items.push_back(parse_projection_item());
  while (cursor_.accept(TokenKind::Comma)) items.push_back(parse_projection_item());
  return items;
}

ProjectionItem Parser::parse_projection_item() {
  ProjectionItem item;
  item.expr = nested();
  item.span = item.expr->span;
  if (cursor_.accept(TokenKind::As)) {
    item.alias = expect_identifier();
    item.span.end = item.alias->span.end;
  }
  return item;
}

// Absent parts come back as an empty list and null boxes, which projection_end tests for. The
// order is fixed: in "RETURN n LIMIT 5 SKIP 2" the SKIP is left unread and then rejected by
// parse_clause.
std::pair<std::vector<SortItem>, std::pair<ExprBox, ExprBox>> Parser::parse_order_skip_limit() {
  std::vector<SortItem> order;
  ExprBox skip;
  ExprBox limit;
  if (cursor_.accept(TokenKind::Order)) {
    expect(TokenKind::By);
    order.push_back(parse_sort_item());
    while (cursor_.accept(TokenKind::Comma)) order.push_back(parse_sort_item());
  }
  if (cursor_.accept(TokenKind::Skip)) skip = nested();
  if (cursor_.accept(TokenKind::Limit)) limit = nested();
  return {std::move(order), {std::move(skip), std::move(limit)}};
}

SortItem Parser::parse_sort_item() {
  SortItem item;
  item.expr = nested();
  item.span = item.expr->span;
  if (check(TokenKind::Asc) || check(TokenKind::Desc)) {
    item.descending = check(TokenKind::Desc);
    // Read before the cursor advances, as peek() would then be the token after ASC or DESC.
    item.span.end = peek()->span.end;
    cursor_.advance();
  }
  return item;
}

// Both forms begin with a variable, so it is read first and the next token decides: `n:A:B`
// removes labels, `n.key` a property.
RemoveClauseItem Parser::parse_remove_item() {
  Identifier variable = expect_identifier();
  if (check(TokenKind::Colon)) {
    RemoveClauseItem::Labels labels;
    while (cursor_.accept(TokenKind::Colon)) labels.labels.push_back(expect_identifier());
    // The span must be computed before the variable is moved into the result. The labels list has
    // an entry, since the colon was seen before the loop.
    labels.span = joined_span(variable.span, labels.labels.back().span);
    labels.variable = std::move(variable);
    return RemoveClauseItem{std::move(labels)};
  }
  if (cursor_.accept(TokenKind::Dot)) {
    RemoveClauseItem::Property p;
    p.key = expect_key();
    p.span = joined_span(variable.span, p.key.span);
    p.target = make(std::move(variable), p.span);
    return RemoveClauseItem{std::move(p)};
  }
  fail(ParseErrorKind::UnexpectedToken, "expected `.` or `:` in REMOVE item", current_span());
}

Clause Parser::parse_foreach() {
  const uint64_t start = expect_word("FOREACH").span.start;
  expect(TokenKind::LParen);
  Clause::Foreach f;
  f.variable = expect_identifier();
  expect(TokenKind::In);
  f.list = nested();
  expect(TokenKind::Pipe);
  ClauseList body;
  {
    // Raises clause nesting for the body only. A FOREACH inside it comes back here through
    // parse_clause, and this count bounds that recursion.
    ClauseNestingGuard guard(*this);
    while (true) {
      // Tested ahead of parse_clause, whose own end-of-input message would not mention the missing
      // `)`.
      if (at_end()) {
        fail(ParseErrorKind::UnexpectedEof, "unterminated FOREACH: expected `)`",
             cursor_.end_span());
      }
      if (cursor_.accept(TokenKind::RParen)) break;
      body.push_back(parse_clause());
    }
  }
  // The loop ends by consuming `)`, so last_end() is the end of that token. The empty-body check
  // waits until here so that its error can cover the whole FOREACH.
  f.span = Span{start, last_end()};
  if (body.empty()) {
    fail(ParseErrorKind::UnexpectedToken, "FOREACH body must contain at least one update clause",
         f.span);
  }
  f.body = make_box(std::move(body));
  return Clause{std::move(f)};
}

Clause Parser::parse_call_procedure() {
  const uint64_t start = expect_word("CALL").span.start;
  Clause::CallProcedure call;
  std::vector<std::string> parts;
  parts.push_back(expect_identifier().name);
  while (cursor_.accept(TokenKind::Dot)) parts.push_back(expect_identifier().name);
  // The last part is the procedure's name and the rest, joined by dots, its namespace: `a.b.c`
  // gives name "c" and namespace "a.b". With a single part the namespace stays unset.
  call.name = std::move(parts.back());
  parts.pop_back();
  if (!parts.empty()) {
    std::string ns = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) ns += "." + parts[i];
    call.namespace_name = std::move(ns);
  }
  // The parentheses are optional, and `CALL p` and `CALL p()` both leave the argument list empty.
  // The inner check for `)` is needed because nested() requires an expression.
  if (cursor_.accept(TokenKind::LParen)) {
    if (!check(TokenKind::RParen)) {
      call.args.push_back(nested());
      while (cursor_.accept(TokenKind::Comma)) call.args.push_back(nested());
    }
    expect(TokenKind::RParen);
  }
  if (check_word("YIELD")) {
    cursor_.advance();
    call.yield_items = parse_yield_items();
  }
  // The clause may end at the name, at `)` or at a yield item, and last_end() covers all three.
  call.span = Span{start, last_end()};
  return Clause{std::move(call)};
}

std::vector<YieldItem> Parser::parse_yield_items() {
  std::vector<YieldItem> items;
  items.push_back(parse_yield_item());
  while (cursor_.accept(TokenKind::Comma)) items.push_back(parse_yield_item());
  return items;
}

YieldItem Parser::parse_yield_item() {
  YieldItem item;
  item.name = expect_identifier();
  item.span = item.name.span;
  if (cursor_.accept(TokenKind::As)) {
    item.alias = expect_identifier();
    item.span.end = item.alias->span.end;
  }
  return item;
}

Clause Parser::parse_call_subquery() {
  const uint64_t start = expect_word("CALL").span.start;
  expect(TokenKind::LBrace);
  Query inner;
  {
    ClauseNestingGuard guard(*this);
    // The start of the body's first token, used both for the first branch and for the whole inner
    // query.
    const uint64_t body_start = current_span().start;
    ClauseList first = parse_subquery_body();
    const Span first_span{body_start, first.back().span().end};
    inner = parse_union_branches(std::move(first), first_span, body_start, true);
  }
  const Span close = expect(TokenKind::RBrace).span;
  // Stretches the inner span up to the closing brace, including blanks before it. For "CALL {
  // RETURN 1 }" it goes from [7..15) to [7..16), while the call itself spans [0..17).
  inner.span = Span{inner.span.start, close.start};
  Clause::CallSubquery call;
  call.query = make_box(std::move(inner));
  call.span = Span{start, close.end};
  return Clause{std::move(call)};
}

Clause Parser::parse_show() {
  const uint64_t start = expect_word("SHOW").span.start;
  Clause::Show show;
  if (check_word("INDEX") || check_word("INDEXES")) {
    show.kind = ShowKind::Indexes;
  } else if (check_word("CONSTRAINT") || check_word("CONSTRAINTS")) {
    show.kind = ShowKind::Constraints;
  } else {
    // peek() gives no token at the end of input, so that case is tested first.
    const std::string found = at_end() ? "end of input" : std::string(peek()->display_name());
    fail(ParseErrorKind::UnexpectedToken,
         fmt::format("expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `{}`", found),
         current_span());
  }
  // One of the words has matched, so there is a token to read; its end is needed before the cursor
  // moves past it.
  show.span = Span{start, peek()->span.end};
  cursor_.advance();
  return Clause{show};
}

Clause Parser::parse_drop_index() {
  const uint64_t start = expect_word("DROP").span.start;
  // FULLTEXT is accepted but not recorded: the resulting clause is the same as for a plain DROP
  // INDEX.
  if (check_word("FULLTEXT")) cursor_.advance();
  expect_word("INDEX");
  Clause::DropIndex drop;
  drop.name = expect_identifier();
  drop.if_exists = parse_if_exists();
  drop.span = Span{start, last_end()};
  return Clause{std::move(drop)};
}

Clause Parser::parse_drop_vector_index() {
  const uint64_t start = expect_word("DROP").span.start;
  expect_word("VECTOR");
  expect_word("INDEX");
  Clause::DropVectorIndex drop;
  drop.name = expect_identifier();
  drop.if_exists = parse_if_exists();
  // Whether the clause ends at the name or after the optional IF EXISTS, last_end() gives the
  // right offset.
  drop.span = Span{start, last_end()};
  return Clause{std::move(drop)};
}

}  // namespace zelkra::query::parser
