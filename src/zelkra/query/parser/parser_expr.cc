// The expression rules of the Cypher parser: precedence climbing over the binding powers below,
// atoms with their postfix operators, and the bracketed forms (comprehensions, quantifiers,
// reduce, CASE, EXISTS). Every descent into a sub-expression takes one nesting level
// (parser_nesting.h); a left-associative chain (a + b + c ...) is built by a loop and takes none.
//
//   tokens                                   lbp  rbp
//   OR                                         1    2
//   XOR                                        3    4
//   AND                                        5    6
//   = <> < > <= >= =~ IN STARTS ENDS CONTAINS  7    8
//   IS [NOT] NULL (postfix)                    7    -
//   + -                                        9   10
//   * / %                                     11   12
//   ^                                         13   13   (right-associative)
//   prefix -: operand at 13; prefix NOT: operand at 7
#include <fmt/format.h>

#include <algorithm>

#include "zelkra/query/parser/parser.h"
#include "zelkra/query/parser/parser_nesting.h"

namespace zelkra::query::parser {
namespace {

// Turns tokens into expression trees by mutual recursion. parse_expr_bp reads a prefix operator or
// an atom, then keeps wrapping the result as the left operand of whatever operator follows, while
// parse_atom picks a rule by the next token and passes its result through parse_postfix. The
// bracketed rules come back to parse_expr_bp through nested, so depth is counted there. All rules
// share the cursor and the node counter: each consumes exactly its own tokens, and make charges a
// node as it is built. Spans are worked out before the operands they are read from are moved into
// the new node.
struct InfixOp {
  BinaryOp op;
  uint8_t lbp;
  uint8_t rbp;
};

// The left power decides whether an operator may join the expression being read, the right power
// is the minimum for its right operand. A right power one above the left groups to the left; equal
// powers, as for `^`, group to the right. IN, IS, STARTS, ENDS and CONTAINS yield nullopt because
// they build other node types, so parse_expr_bp handles them itself.
std::optional<InfixOp> binary_infix(TokenKind kind) {
  switch (kind) {
    case TokenKind::Or:
      return InfixOp{BinaryOp::Or, 1, 2};
    case TokenKind::Xor:
      return InfixOp{BinaryOp::Xor, 3, 4};
    case TokenKind::And:
      return InfixOp{BinaryOp::And, 5, 6};
    case TokenKind::Eq:
      return InfixOp{BinaryOp::Eq, 7, 8};
    case TokenKind::Neq:
      return InfixOp{BinaryOp::Ne, 7, 8};
    case TokenKind::Lt:
      return InfixOp{BinaryOp::Lt, 7, 8};
    case TokenKind::Gt:
      return InfixOp{BinaryOp::Gt, 7, 8};
    case TokenKind::Le:
      return InfixOp{BinaryOp::Le, 7, 8};
    case TokenKind::Ge:
      return InfixOp{BinaryOp::Ge, 7, 8};
    case TokenKind::RegexMatch:
      return InfixOp{BinaryOp::RegexMatch, 7, 8};
    case TokenKind::Plus:
      return InfixOp{BinaryOp::Add, 9, 10};
    case TokenKind::Minus:
      return InfixOp{BinaryOp::Sub, 9, 10};
    case TokenKind::Star:
      return InfixOp{BinaryOp::Mul, 11, 12};
    case TokenKind::Slash:
      return InfixOp{BinaryOp::Div, 11, 12};
    case TokenKind::Percent:
      return InfixOp{BinaryOp::Mod, 11, 12};
    case TokenKind::Caret:
      return InfixOp{BinaryOp::Pow, 13, 13};
    default:
      return std::nullopt;
  }
}

// These must stay equal to the powers of `=` and `<` in the table above, so that the word
// operators and the symbolic comparisons chain left to right with each other.
constexpr uint8_t kComparisonLbp = 7;
constexpr uint8_t kComparisonRbp = 8;

// Both operands must still be in place when this is called; after a move into the new node their
// spans can no longer be read through them. Parentheses are in no operand's span, so the span of
// `(a + b) * c` begins at `a`.
Span cover(const ExprBox& a, const ExprBox& b) {
  return Span{std::min(a->span.start, b->span.start), std::max(a->span.end, b->span.end)};
}

}  // namespace

// Minimum power 0 admits every infix operator, OR at 1 included, so the expression runs on until a
// token that is no operator, such as a comma, WHERE or `|`.
ExprBox Parser::enter_nesting() { return nested(0); }

// Reads the longest expression whose operators bind at least as tightly as `min_bp`, and leaves
// the first token that does not fit for the caller. In `a + b * c` the right side of `+` is read
// at 10, so `*` at 11 joins it and gives a + (b * c). In `a - b - c` the second `-` at 9 is below
// 10, so the inner call returns `b` and the loop here builds (a - b) - c.
ExprBox Parser::parse_expr_bp(uint8_t min_bp) {
  ExprBox lhs;
  if (check(TokenKind::Minus) || check(TokenKind::Not)) {
    const Token op = *next_token();
    const bool is_not = op.kind == TokenKind::Not;
    // The operand's minimum comes from the prefix operator and not from `min_bp`. At 13 the minus
    // still lets `^` in, so `-a ^ b` is -(a ^ b) while `-a * b` is (-a) * b. At 7 NOT takes in a
    // comparison but not AND, so `NOT a = b AND c` is (NOT (a = b)) AND c.
    ExprBox operand = nested(is_not ? 7 : 13);
    const Span span{op.span.start, operand->span.end};
    lhs = make(Expr::Unary{is_not ? UnaryOp::Not : UnaryOp::Neg, std::move(operand)}, span);
  } else {
    lhs = parse_atom();
  }
  while (const Token* t = peek()) {
    if (const std::optional<InfixOp> infix = binary_infix(t->kind)) {
      // The operator is not consumed here, so the enclosing call finds it again and can take it at
      // its own lower minimum.
      if (infix->lbp < min_bp) break;
      cursor_.advance();
      // For `^` the minimum is 13 again, so in `a ^ b ^ c` the inner call also takes the second
      // `^`, which gives a ^ (b ^ c) and costs one nesting level per operator.
      ExprBox rhs = nested(infix->rbp);
      const Span span = cover(lhs, rhs);
      lhs = make(Expr::Binary{infix->op, std::move(lhs), std::move(rhs)}, span);
      continue;
    }
    // One test serves all the word operators below, since they share power 7. The right side of a
    // comparison is read at 8 and stops here, which makes `a = b IS NULL` mean (a = b) IS NULL.
    if (min_bp > kComparisonLbp) break;
    if (t->kind == TokenKind::In) {
      cursor_.advance();
      ExprBox list = nested(kComparisonRbp);
      const Span span = cover(lhs, list);
      lhs = make(Expr::In{std::move(lhs), std::move(list)}, span);
    } else if (t->kind == TokenKind::Is) {
      cursor_.advance();
      // IS has no right operand to parse, so it takes no nesting level. The optional NOT ends up
      // in the node's flag instead of a Unary node around it.
      const bool negated = cursor_.accept(TokenKind::Not);
      const Span null_span = expect(TokenKind::Null).span;
      const Span span{lhs->span.start, null_span.end};
      lhs = make(Expr::IsNull{std::move(lhs), negated}, span);
    } else if (t->kind == TokenKind::Starts || t->kind == TokenKind::Ends ||
               t->kind == TokenKind::Contains) {
      const TokenKind kind = t->kind;
      cursor_.advance();
      // STARTS and ENDS need WITH as a second token, CONTAINS stands alone.
      if (kind != TokenKind::Contains) expect(TokenKind::With);
      const StringMatchOp op = kind == TokenKind::Starts ? StringMatchOp::StartsWith
                               : kind == TokenKind::Ends ? StringMatchOp::EndsWith
                                                         : StringMatchOp::Contains;
      ExprBox rhs = nested(kComparisonRbp);
      const Span span = cover(lhs, rhs);
      lhs = make(Expr::StringMatch{op, std::move(lhs), std::move(rhs)}, span);
    } else {
      break;
    }
  }
  return lhs;
}

// Each case must leave the cursor just past the atom, because parse_postfix goes on from there.
// Postfix operators therefore apply to every kind of atom, as in `[1, 2][0]` or `{a: 1}.a`, and
// bind tighter than any prefix or infix operator.
ExprBox Parser::parse_atom() {
  const Token* t = peek();
  if (t == nullptr) {
    fail(ParseErrorKind::UnexpectedEof, "expected expression", cursor_.end_span());
  }
  // Taken before the atom is built, so that the difference from the later counter value is the
  // number of nodes charged for the atom and its postfix operators. parse_postfix needs that
  // figure when a label test copies the base.
  const uint64_t nodes_before = tree_nodes_;
  const Span span = t->span;
  ExprBox atom;
  switch (t->kind) {
    case TokenKind::Integer:
      atom = make(Literal::integer(t->integer_value()), span);
      cursor_.advance();
      break;
    case TokenKind::Float:
      atom = make(Literal::floating(t->float_value()), span);
      cursor_.advance();
      break;
    case TokenKind::String:
      atom = make(Literal::string(t->text()), span);
      cursor_.advance();
      break;
    case TokenKind::True:
    case TokenKind::False:
      atom = make(Literal::boolean(t->kind == TokenKind::True), span);
      cursor_.advance();
      break;
    case TokenKind::Null:
      atom = make(Literal::null(), span);
      cursor_.advance();
      break;
    case TokenKind::Parameter:
      atom = make(Expr::Parameter{t->text()}, span);
      cursor_.advance();
      break;
    case TokenKind::Star:
      atom = make(Expr::CountStar{}, span);
      cursor_.advance();
      break;
    case TokenKind::Identifier:
    case TokenKind::QuotedIdentifier:
      atom = parse_name_atom();
      break;
    case TokenKind::All:
      // ALL is a keyword token of its own, so it cannot reach parse_name_atom as a plain name.
      // Without a `(` behind it there is no quantifier to read.
      if (!check(TokenKind::LParen, 1)) {
        fail(ParseErrorKind::UnexpectedToken, "expected expression, found `ALL`", span);
      }
      cursor_.advance();
      if (!looks_like_list_quantifier()) {
        // The cursor is already past the word here, so the saved span is what keeps the diagnostic
        // pointing at ALL.
        fail(ParseErrorKind::UnexpectedToken,
             "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`", span);
      }
      atom = parse_list_quantifier(QuantifierKind::All, span.start);
      break;
    case TokenKind::Case:
      atom = parse_case();
      break;
    case TokenKind::LParen:
      atom = parse_paren_atom();
      break;
    case TokenKind::LBracket:
      atom = parse_bracket_atom();
      break;
    case TokenKind::LBrace: {
      auto [entries, map_span] = parse_map_literal();
      atom = make(Expr::Map{std::move(entries)}, map_span);
      break;
    }
    default:
      fail(ParseErrorKind::UnexpectedToken,
           fmt::format("expected expression, found `{}`", t->display_name()), span);
  }
  return parse_postfix(std::move(atom), nodes_before);
}

// Wraps `base` once per operator in a loop, so a chain such as `f(x).a.b[0]` uses no nesting level
// except inside the brackets. `nodes_before` is the counter's value from before the atom and not a
// size: if it was 10 and `n.x` raised the counter to 12, a label test on `n.x` is told that its
// base has 2 nodes.
ExprBox Parser::parse_postfix(ExprBox base, uint64_t nodes_before) {
  while (true) {
    if (cursor_.accept(TokenKind::Dot)) {
      Identifier key = expect_key();
      const Span span{base->span.start, key.span.end};
      base = make(PropertyAccess{std::move(base), std::move(key), span}, span);
    } else if (check(TokenKind::Colon)) {
      base = label_test(base, tree_nodes_ - nodes_before);
    } else if (cursor_.accept(TokenKind::LBracket)) {
      ExprBox from;
      // The start is left out only if `..` comes next, and then the accept below succeeds, so an
      // Index node always has its operand. A Slice may lack either bound: `xs[..3]` has a null
      // `from`, `xs[1..]` a null `to`, and `xs[..]` has both null.
      if (!check(TokenKind::DotDot)) from = nested();
      if (!cursor_.accept(TokenKind::DotDot)) {
        const Span span{base->span.start, expect(TokenKind::RBracket).span.end};
        base = make(Expr::Index{std::move(base), std::move(from)}, span);
        continue;
      }
      ExprBox to;
      if (!check(TokenKind::RBracket)) to = nested();
      const Span span{base->span.start, expect(TokenKind::RBracket).span.end};
      base = make(Expr::Slice{std::move(base), std::move(from), std::move(to)}, span);
    } else {
      return base;
    }
  }
}

// n:A:B is __label_eq(n, 'A') AND __label_eq(n, 'B'), each call holding its own copy of n.
ExprBox Parser::label_test(const ExprBox& base, uint64_t base_nodes) {
  // Pipes are refused here so that in `[x IN xs WHERE x:A | x.name]` the `|` stays in place for
  // the comprehension. The caller has seen a `:`, so at least one label comes back and the result
  // is never null.
  auto [labels, any_of] = parse_label_expression(false);
  ExprBox result;
  for (Identifier& label : labels) {
    // Charging comes before the copy, so a base that would break the budget is not duplicated
    // first. The whole base has to count, because `n:A:B.x:C:D` copies a base that already holds
    // two copies of `n`, and such growth multiplies with each further step.
    charge_nodes(base_nodes + 2);  // the copy of the base, the call and the label literal
    const Span span{base->span.start, label.span.end};
    Expr::FunctionCall call;
    call.name.push_back(Identifier{"__label_eq", label.span, false});
    call.name_span = label.span;
    call.args.push_back(base);
    call.args.push_back(make(Literal::string(label.name), label.span));
    ExprBox test = make(std::move(call), span);
    if (!result) {
      result = std::move(test);
    } else {
      const Span joined = cover(result, test);
      result = make(Expr::Binary{BinaryOp::And, std::move(result), std::move(test)}, joined);
    }
  }
  return result;
}

// A dotted name can be a function name or a chain of property reads, and only the token after it
// tells which. All parts are therefore collected first: with a `(` behind it `a.b.c` becomes one
// call, otherwise two PropertyAccess nodes around the variable `a`.
ExprBox Parser::parse_name_atom() {
  Identifier first = expect_identifier();
  // Without `(` or `{` behind it, `exists` falls through and is treated like any other name.
  if (equals_ignoring_ascii_case(first.name, "exists")) {
    if (check(TokenKind::LParen)) return parse_exists_pattern(first);
    if (check(TokenKind::LBrace)) return parse_exists_subquery(first);
  }
  std::vector<Identifier> parts;
  parts.push_back(std::move(first));
  while (cursor_.accept(TokenKind::Dot)) parts.push_back(expect_key());
  const Identifier& head = parts.front();
  if (parts.size() == 1) {
    static constexpr std::pair<std::string_view, QuantifierKind> kQuantifiers[] = {
        {"all", QuantifierKind::All},
        {"any", QuantifierKind::Any},
        {"none", QuantifierKind::None},
        {"single", QuantifierKind::Single}};
    for (const auto& [word, kind] : kQuantifiers) {
      // The word alone is not enough: `any(x IN xs WHERE x > 0)` is a quantifier, while `any(x)`
      // goes on to become an ordinary function call.
      if (equals_ignoring_ascii_case(head.name, word) && looks_like_list_quantifier()) {
        return parse_list_quantifier(kind, head.span.start);
      }
    }
    // Three tokens ahead are checked because `reduce(acc = ...` would otherwise be read as a call
    // whose first argument is an equality test.
    if (equals_ignoring_ascii_case(head.name, "reduce") && check(TokenKind::LParen) &&
        check_identifier(1) && check(TokenKind::Eq, 2)) {
      return parse_reduce(head);
    }
  }
  if (cursor_.accept(TokenKind::LParen)) {
    Expr::FunctionCall call;
    call.name_span = Span{parts.front().span.start, parts.back().span.end};
    call.distinct = cursor_.accept(TokenKind::Distinct);
    // The star is taken as the sole argument only when `)` follows directly. The function's name
    // is not looked at, so this rule holds for every call.
    if (check(TokenKind::Star) && check(TokenKind::RParen, 1)) {
      call.args.push_back(make(Expr::CountStar{}, peek()->span));
      cursor_.advance();
    } else if (!check(TokenKind::RParen)) {
      call.args.push_back(nested());
      while (cursor_.accept(TokenKind::Comma)) call.args.push_back(nested());
    }
    const Span close = expect_in(TokenKind::RParen, "function call arguments").span;
    const Span span{call.name_span.start, close.end};
    call.name = std::move(parts);
    return make(std::move(call), span);
  }
  // The first part is copied and not moved, because the loop below still reads its span as the
  // start of every access in the chain.
  ExprBox expr = make(parts.front(), parts.front().span);
  for (size_t i = 1; i < parts.size(); ++i) {
    const Span span{parts.front().span.start, parts[i].span.end};
    expr = make(PropertyAccess{std::move(expr), std::move(parts[i]), span}, span);
  }
  return expr;
}

// Expects the cursor on the `(`, with the quantifier word already consumed, and only peeks, so on
// false the caller can still parse a function call from the same place.
bool Parser::looks_like_list_quantifier() const {
  return check(TokenKind::LParen) && check_identifier(1) && check(TokenKind::In, 2);
}

// `start` is the position of the quantifier word, which the caller has consumed, so that the
// node's span covers it. WHERE is compulsory: `any(x IN xs)` fails here and is not retried as a
// function call.
ExprBox Parser::parse_list_quantifier(QuantifierKind kind, uint64_t start) {
  expect(TokenKind::LParen);
  Expr::Quantifier q;
  q.kind = kind;
  q.variable = expect_identifier();
  expect(TokenKind::In);
  q.list = nested();
  expect_in(TokenKind::Where, "list quantifier requires a WHERE predicate");
  q.predicate = enter_nesting();
  const Span close = expect_in(TokenKind::RParen, "list quantifier").span;
  return make(std::move(q), Span{start, close.end});
}

ExprBox Parser::parse_reduce(const Identifier& name) {
  static constexpr std::string_view kContext = "reduce(acc = init, x IN list | expr)";
  expect(TokenKind::LParen);
  Expr::Reduce r;
  r.accumulator = expect_identifier();
  // The `=` is consumed as a separator, so the initial value is an expression of its own and not
  // the right side of a comparison.
  expect(TokenKind::Eq);
  r.init = enter_nesting();
  expect_in(TokenKind::Comma, kContext);
  r.variable = expect_identifier();
  expect(TokenKind::In);
  r.list = enter_nesting();
  expect_in(TokenKind::Pipe, kContext);
  r.expression = enter_nesting();
  const Span close = expect_in(TokenKind::RParen, kContext).span;
  return make(std::move(r), Span{name.span.start, close.end});
}

// The outer parentheses belong to `exists` and the pattern brings its own, as in
// `exists((a)-->(b))`.
ExprBox Parser::parse_exists_pattern(const Identifier& name) {
  expect(TokenKind::LParen);
  PatternElement element = parse_pattern_element();
  const Span close = expect(TokenKind::RParen).span;
  return make(Expr::PatternPredicate{std::move(element)}, Span{name.span.start, close.end});
}

ExprBox Parser::parse_exists_subquery(const Identifier& name) {
  expect(TokenKind::LBrace);
  Expr::ExistsSubquery exists;
  // Both forms fill the same Match body: either a whole MATCH clause, or bare patterns with an
  // optional WHERE. Code that reads the node therefore sees one shape whichever way it was
  // written.
  if (check(TokenKind::Match)) {
    exists.body = std::move(*parse_match(false).as<Clause::Match>());
  } else {
    const uint64_t start = current_span().start;
    exists.body.patterns.push_back(parse_path_pattern());
    while (cursor_.accept(TokenKind::Comma)) exists.body.patterns.push_back(parse_path_pattern());
    if (cursor_.accept(TokenKind::Where)) exists.body.where_clause = nested();
    const ExprBox& where = exists.body.where_clause;
    // With no WHERE the body ends at its last pattern. At least one was pushed above, so back() is
    // valid.
    exists.body.span = Span{start, where ? where->span.end : exists.body.patterns.back().span.end};
  }
  const Span close = expect(TokenKind::RBrace).span;
  return make(std::move(exists), Span{name.span.start, close.end});
}

ExprBox Parser::parse_case() {
  const Span case_span = expect(TokenKind::Case).span;
  Expr::Case c;
  // A null operand marks the form whose WHENs hold conditions; otherwise the operand is the value
  // placed between CASE and the first WHEN.
  if (!check(TokenKind::When)) c.operand = nested();
  while (cursor_.accept(TokenKind::When)) {
    CaseBranch branch;
    branch.when = nested();
    expect(TokenKind::Then);
    branch.then = nested();
    branch.span = Span{branch.when->span.start, branch.then->span.end};
    c.branches.push_back(std::move(branch));
  }
  // Reached for input such as `CASE x END`. With `CASE END` the operand is tried first and END is
  // refused there as an expression.
  if (c.branches.empty()) {
    fail(ParseErrorKind::UnexpectedToken, "CASE must have at least one WHEN branch", case_span);
  }
  if (cursor_.accept(TokenKind::Else)) c.else_expr = nested();
  const Span end = expect_in(TokenKind::End, "CASE expression").span;
  return make(std::move(c), Span{case_span.start, end.end});
}

// After `(`: a pattern predicate when the tokens ahead can only start a pattern, else a
// parenthesised expression (which is its inner expression, parentheses not in its span).
ExprBox Parser::parse_paren_atom() {
  const auto arrow = [&](size_t ahead) {
    return check(TokenKind::Minus, ahead) || check(TokenKind::ArrowLeft, ahead);
  };
  // With no backtracking, the choice has to be made by peeking up to three tokens past the `(`.
  // That parenthesis stays unconsumed, since parse_node_pattern expects it as the start of the
  // first node.
  const bool pattern =
      check(TokenKind::Colon, 1) ||
      (check_identifier(1) && (check(TokenKind::Colon, 2) || check(TokenKind::LBrace, 2))) ||
      (check_identifier(1) && check(TokenKind::RParen, 2) && arrow(3)) ||
      (check(TokenKind::RParen, 1) && arrow(2));
  if (pattern) {
    PatternElement element = parse_pattern_element();
    const Span span = element.span;
    return make(Expr::PatternPredicate{std::move(element)}, span);
  }
  expect(TokenKind::LParen);
  ExprBox inner = nested();
  expect(TokenKind::RParen);
  return inner;
}

ExprBox Parser::parse_bracket_atom() {
  const uint64_t start = expect(TokenKind::LBracket).span.start;
  if (check(TokenKind::LParen)) {
    Expr::PatternComprehension pc;
    pc.pattern = parse_pattern_element();
    if (cursor_.accept(TokenKind::Where)) pc.predicate = nested();
    expect(TokenKind::Pipe);
    pc.projection = nested();
    const Span close = expect(TokenKind::RBracket).span;
    return make(std::move(pc), Span{start, close.end});
  }
  // `[x IN xs]` is thus a comprehension with neither predicate nor projection, not a list holding
  // one membership test.
  if (check_identifier() && check(TokenKind::In, 1)) {
    Expr::ListComprehension lc;
    lc.variable = expect_identifier();
    expect(TokenKind::In);
    lc.list = enter_nesting();
    if (cursor_.accept(TokenKind::Where)) lc.predicate = enter_nesting();
    if (cursor_.accept(TokenKind::Pipe)) lc.projection = enter_nesting();
    const Span close = expect(TokenKind::RBracket).span;
    return make(std::move(lc), Span{start, close.end});
  }
  Expr::List list;
  // `[]` gives an empty list. After a comma another item is required, so `[1,]` fails on the `]`.
  if (!check(TokenKind::RBracket)) {
    list.items.push_back(nested());
    while (cursor_.accept(TokenKind::Comma)) list.items.push_back(nested());
  }
  const Span close = expect_in(TokenKind::RBracket, "list literal").span;
  return make(std::move(list), Span{start, close.end});
}

// The span is returned next to the entries because pattern properties use this rule too and build
// no Map expression from it. Entries keep their written order, and a repeated key is kept as a
// further entry.
std::pair<std::vector<MapEntry>, Span> Parser::parse_map_literal() {
  const uint64_t start = expect(TokenKind::LBrace).span.start;
  std::vector<MapEntry> entries;
  if (!check(TokenKind::RBrace)) {
    entries.push_back(parse_map_entry());
    while (cursor_.accept(TokenKind::Comma)) entries.push_back(parse_map_entry());
  }
  const Span close = expect_in(TokenKind::RBrace, "map literal").span;
  return {std::move(entries), Span{start, close.end}};
}

MapEntry Parser::parse_map_entry() {
  MapEntry entry;
  entry.key = expect_key();
  expect(TokenKind::Colon);
  entry.value = nested();
  return entry;
}

}  // namespace zelkra::query::parser
