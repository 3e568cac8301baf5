// The pattern rules of the Cypher parser (path patterns, node and relationship patterns, label
// expressions, variable-length ranges), the SET items and the clause list inside CALL { ... }.
//
//   path pattern   [ident `=`] [shortestPath `(` | allShortestPaths `(`] element [`)`]
//   element        node { (`-` | `<-`) [`[` detail `]`] (`->` | `-`) node }
//   node           `(` [ident] [label expression] [properties] `)`
//   detail         [ident] [`:` type { `|` [`:`] type }] [`*` [bound] [`..` [bound]]] [properties]
//   bound          integer literal (at most 4294967295) or parameter
#include <fmt/format.h>

#include "zelkra/query/parser/parser.h"

namespace zelkra::query::parser {
namespace {

// Reads path patterns as a start node followed by segments of one relationship and one node, and
// also the SET items and clause lists of subqueries. parse_path_pattern adds the variable and the
// shortest-path form around parse_pattern_element, which the expression rules also call directly.
// Property maps and SET values lead back into the expression rules and so fall under their nesting
// limit. Segments are gathered by a loop and take no nesting level; a long chain is bounded by the
// nodes charged for each node and relationship.
bool is_literal_bound(const RangeBound& b) {
  return std::holds_alternative<RangeBound::Literal>(b.value);
}
// Valid only for a literal bound. For a parameter std::get throws std::bad_variant_access, so
// is_literal_bound has to be asked first.
uint32_t hops(const RangeBound& b) { return std::get<RangeBound::Literal>(b.value).hops; }

}  // namespace

PathPattern Parser::parse_path_pattern() {
  PathPattern path;
  const uint64_t start = current_span().start;
  // This test comes before the shortest-path words, so a name followed by `=` is the path's
  // variable even if it is spelled `shortestPath`.
  if (check_identifier() && check(TokenKind::Eq, 1)) {
    path.variable = expect_identifier();
    cursor_.advance();
  }
  if (check_word("allShortestPaths") || check_word("shortestPath")) {
    // The word must be read before the advance, since check_word looks at the current token.
    path.shortest =
        check_word("shortestPath") ? ShortestPathKind::Shortest : ShortestPathKind::AllShortest;
    cursor_.advance();
    expect(TokenKind::LParen);
  }
  path.element = parse_pattern_element();
  if (path.shortest != ShortestPathKind::None) expect(TokenKind::RParen);
  // The span ends with the element, so the `)` that closes a shortest-path form lies outside it.
  path.span = Span{start, path.element.span.end};
  return path;
}

PatternElement Parser::parse_pattern_element() {
  PatternElement element;
  element.start = parse_node_pattern();
  // Every `-` or `<-` after a node commits to a further segment, so a missing relationship or node
  // behind it is an error and not the end of the pattern.
  while (check(TokenKind::Minus) || check(TokenKind::ArrowLeft)) {
    const Token arrow = *next_token();
    PatternSegment segment;
    segment.relationship = parse_relationship(arrow.kind == TokenKind::ArrowLeft, arrow.span.start);
    segment.node = parse_node_pattern();
    element.segments.push_back(std::move(segment));
  }
  const Span last =
      element.segments.empty() ? element.start.span : element.segments.back().node.span;
  element.span = Span{element.start.span.start, last.end};
  return element;
}

// The direction comes from both ends: `<-` then `-` is Left, `-` then `->` is Right, and `-` then
// `-` is Undirected. The caller has consumed the first token and passes its start for the span.
// The bracketed part is optional, so `(a)-->(b)` is `-` followed directly by `->`.
RelationshipPattern Parser::parse_relationship(bool left_arrow, uint64_t start) {
  charge_nodes(1);
  RelationshipPattern rel;
  if (cursor_.accept(TokenKind::LBracket)) {
    // A keyword is sent to expect_identifier as well, so that the name rule decides about it and
    // not the later check for `]`.
    if (check_identifier() || (peek() != nullptr && is_keyword(peek()->kind))) {
      rel.variable = expect_identifier();
    }
    if (cursor_.accept(TokenKind::Colon)) {
      rel.types.push_back(expect_identifier());
      while (cursor_.accept(TokenKind::Pipe)) {
        // The colon after a pipe is optional, so `:A|:B` and `:A|B` give the same two types.
        cursor_.accept(TokenKind::Colon);
        rel.types.push_back(expect_identifier());
      }
    }
    if (check(TokenKind::Star)) {
      const Span star = peek()->span;
      cursor_.advance();
      rel.length = parse_length_range(star);
    }
    rel.properties = parse_pattern_properties();
    expect_in(TokenKind::RBracket, "relationship pattern");
  }
  if (check(TokenKind::ArrowRight)) {
    const Span right = peek()->span;
    if (left_arrow) {
      fail(ParseErrorKind::UnexpectedToken, "relationship cannot be both `<-` and `->`",
           Span{start, right.end});
    }
    cursor_.advance();
    rel.direction = Direction::Right;
  } else {
    expect(TokenKind::Minus);
    rel.direction = left_arrow ? Direction::Left : Direction::Undirected;
  }
  rel.span = Span{start, last_end()};
  return rel;
}

// A lone `*` means 1 to unbounded, `*3` exactly 3, `*2..` 2 to unbounded and `*..4` 1 to 4. `star`
// is used only to place the error.
LengthRange Parser::parse_length_range(Span star) {
  const std::optional<RangeBound> min = parse_range_bound();
  LengthRange range;
  range.min = min.value_or(RangeBound::hops(1));
  if (!cursor_.accept(TokenKind::DotDot)) {
    range.max = min.value_or(RangeBound::hops(RangeBound::kUnbounded));
    return range;
  }
  const std::optional<RangeBound> max = parse_range_bound();
  range.max = max.value_or(RangeBound::hops(RangeBound::kUnbounded));
  // Bounds can be compared only if both are literals, since a parameter has no value yet. `*3..1`
  // is refused, and so is `*..0`, because its omitted minimum has become 1; `*2..2` passes.
  if (max && is_literal_bound(range.min) && is_literal_bound(range.max) &&
      hops(range.max) < hops(range.min)) {
    fail(ParseErrorKind::InvalidNumber,
         fmt::format("invalid variable-length range *{}..{}", hops(range.min), hops(range.max)),
         star);
  }
  return range;
}

// A hop count is unsigned 32-bit; a larger literal is refused rather than cut to its low bits.
std::optional<RangeBound> Parser::parse_range_bound() {
  const Token* t = peek();
  if (t == nullptr) return std::nullopt;
  if (t->kind == TokenKind::Parameter) {
    RangeBound bound = RangeBound::parameter(t->text());
    cursor_.advance();
    return bound;
  }
  // Nothing is consumed when no bound is present, so the caller can apply its default and still
  // find `..` or the next part of the pattern.
  if (t->kind != TokenKind::Integer) return std::nullopt;
  const int64_t value = t->integer_value();
  // The sign is tested first, which makes the cast to unsigned exact. A literal equal to
  // kUnbounded passes and gives the same bound as an omitted maximum.
  if (value < 0 || static_cast<uint64_t>(value) > RangeBound::kUnbounded) {
    fail(ParseErrorKind::InvalidNumber,
         fmt::format("variable-length bound {} exceeds the largest hop count {}", value,
                     RangeBound::kUnbounded),
         t->span);
  }
  cursor_.advance();
  return RangeBound::hops(static_cast<uint32_t>(value));
}

// Everything between the parentheses is optional, so `()` is valid, but the order is fixed:
// variable, labels, properties.
NodePattern Parser::parse_node_pattern() {
  charge_nodes(1);
  NodePattern node;
  const uint64_t start = expect(TokenKind::LParen).span.start;
  if (check_identifier() || (peek() != nullptr && is_keyword(peek()->kind))) {
    node.variable = expect_identifier();
  }
  auto [labels, any_of] = parse_label_expression(true);
  node.labels = std::move(labels);
  node.labels_any_of = any_of;
  node.properties = parse_pattern_properties();
  const Span close = expect_in(TokenKind::RParen, "node pattern").span;
  node.span = Span{start, close.end};
  return node;
}

// The flag is true only if a pipe was used: `:A|B` gives true, while `:A:B` and a single `:A` give
// false. With `allow_pipe` false a pipe ends the list and is left for the caller.
std::pair<std::vector<Identifier>, bool> Parser::parse_label_expression(bool allow_pipe) {
  std::vector<Identifier> labels;
  if (!cursor_.accept(TokenKind::Colon)) return {std::move(labels), false};
  labels.push_back(expect_identifier());
  bool used_colon = false;
  bool used_pipe = false;
  while (true) {
    if (allow_pipe && check(TokenKind::Pipe)) {
      // The check runs before the separator is consumed, so the error points at the one that
      // breaks the pattern, such as the `|` in `:A:B|C`.
      if (used_colon) {
        fail(ParseErrorKind::UnexpectedToken,
             "cannot mix ':' (all-of) and '|' (any-of) label separators", current_span());
      }
      cursor_.advance();
      labels.push_back(expect_identifier());
      used_pipe = true;
    } else if (check(TokenKind::Colon)) {
      if (used_pipe) {
        fail(ParseErrorKind::UnexpectedToken,
             "cannot mix '|' (any-of) and ':' (all-of) label separators", current_span());
      }
      cursor_.advance();
      labels.push_back(expect_identifier());
      used_colon = true;
    } else {
      break;
    }
  }
  return {std::move(labels), used_pipe};
}

// nullopt means that no properties were written; `{}` yields a Map with no entries instead.
std::optional<PatternProperties> Parser::parse_pattern_properties() {
  if (check(TokenKind::Parameter)) {
    const Token t = *next_token();
    return PatternProperties{PatternProperties::Parameter{t.text(), t.span}};
  }
  if (!check(TokenKind::LBrace)) return std::nullopt;
  auto [entries, span] = parse_map_literal();
  return PatternProperties{PatternProperties::Map{std::move(entries), span}};
}

std::vector<SetClauseItem> Parser::parse_set_items() {
  std::vector<SetClauseItem> items;
  items.push_back(parse_set_item());
  while (cursor_.accept(TokenKind::Comma)) items.push_back(parse_set_item());
  return items;
}

SetClauseItem Parser::parse_set_item() {
  charge_nodes(1);
  Identifier variable = expect_identifier();
  // Saved now because `variable` is moved into the item before the item's span is set.
  const uint64_t start = variable.span.start;
  // `+=` arrives as two tokens, so both are checked before either is consumed.
  if (check(TokenKind::Plus) && check(TokenKind::Eq, 1)) {
    cursor_.advance();
    cursor_.advance();
    SetClauseItem::Merge m{std::move(variable), enter_nesting(), {}};
    m.span = Span{start, m.value->span.end};
    return SetClauseItem{std::move(m)};
  }
  if (cursor_.accept(TokenKind::Eq)) {
    SetClauseItem::Replace r{std::move(variable), nested(), {}};
    r.span = Span{start, r.value->span.end};
    return SetClauseItem{std::move(r)};
  }
  if (cursor_.accept(TokenKind::Dot)) {
    Identifier key = expect_key();
    // Only one key is allowed in the target: `n.a.b = 1` fails here on the second dot.
    expect(TokenKind::Eq);
    const Span target_span{start, key.span.end};
    // Copied out first, so that the call which moves `variable` does not also read from it; C++
    // leaves the order in which arguments are evaluated open.
    const Span variable_span = variable.span;
    SetClauseItem::Property p;
    p.target =
        PropertyAccess{make(std::move(variable), variable_span), std::move(key), target_span};
    p.value = enter_nesting();
    p.span = Span{start, p.value->span.end};
    return SetClauseItem{std::move(p)};
  }
  if (check(TokenKind::Colon)) {
    SetClauseItem::Labels l;
    while (cursor_.accept(TokenKind::Colon)) l.labels.push_back(expect_identifier());
    l.span = Span{start, l.labels.back().span.end};
    l.variable = std::move(variable);
    return SetClauseItem{std::move(l)};
  }
  fail(ParseErrorKind::UnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item",
       current_span());
}

// Stops in front of UNION or `}` without consuming it, so the caller can tell whether another
// branch follows or the subquery ends.
ClauseList Parser::parse_subquery_body() {
  ClauseList clauses;
  while (true) {
    if (at_end()) {
      fail(ParseErrorKind::UnexpectedEof, "unterminated CALL subquery: expected `}`",
           cursor_.end_span());
    }
    if (check(TokenKind::Union) || check(TokenKind::RBrace)) {
      // Every branch needs a clause, so `CALL { }` is refused. The span is empty and sits just
      // before the token that ended the body.
      if (clauses.empty()) {
        const uint64_t at = peek()->span.start;
        fail(ParseErrorKind::UnexpectedToken, "CALL subquery body must contain at least one clause",
             Span{at, at});
      }
      return clauses;
    }
    clauses.push_back(parse_clause());
  }
}

}  // namespace zelkra::query::parser
