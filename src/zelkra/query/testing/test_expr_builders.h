// Small builders of syntax trees for the parser's unit tests.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/parser/expr.h"

namespace zelkra::query::parser::testing {

// Base of the name builders: unquoted with an empty span unless told otherwise. Names that other
// builders make from plain strings come through here, so they carry no position of their own; a
// test that checks spans passes them in explicitly.
inline Identifier id(std::string name, Span span = {}, bool quoted = false) {
  return Identifier{std::move(name), span, quoted};
}
inline Identifier quoted_id(std::string name, Span span = {}) {
  return id(std::move(name), span, true);
}
// The literal builders put the span on the box around the literal, since the literal itself takes
// none here.
inline ExprBox int_lit(int64_t v, Span span = {}) { return box(Literal::integer(v), span); }
inline ExprBox float_lit(double v, Span span = {}) { return box(Literal::floating(v), span); }
inline ExprBox str_lit(std::string v, Span span = {}) { return box(Literal::string(v), span); }
// The one span is used twice, on the identifier and on the expression around it.
inline ExprBox var(std::string name, Span span = {}) {
  return box(id(std::move(name), span), span);
}
// Takes a ready identifier, so its quoted flag is kept: var(quoted_id("a b")) is a quoted
// variable, which the string overload cannot build.
inline ExprBox var(Identifier name) {
  // Copied out before the move, because the order in which the arguments of box() are evaluated is
  // not fixed.
  const Span span = name.span;
  return box(std::move(name), span);
}
inline ExprBox param(std::string name, Span span = {}) {
  return box(Expr::Parameter{std::move(name)}, span);
}
inline ExprBox binary(BinaryOp op, ExprBox lhs, ExprBox rhs, Span span = {}) {
  return box(Expr::Binary{op, std::move(lhs), std::move(rhs)}, span);
}
inline ExprBox unary(UnaryOp op, ExprBox operand, Span span = {}) {
  return box(Expr::Unary{op, std::move(operand)}, span);
}
// The span covers the whole access and goes on both the PropertyAccess and its box; the key keeps
// the span it came with.
inline ExprBox prop(ExprBox base, Identifier key, Span span = {}) {
  return box(PropertyAccess{std::move(base), std::move(key), span}, span);
}
// Shorthand for an unquoted key without a span; use the Identifier overload when either matters.
inline ExprBox prop(ExprBox base, std::string key, Span span = {}) {
  return prop(std::move(base), id(std::move(key)), span);
}
// Each element of `name` is one part of a dotted name, so {"a", "b"} gives a two-part name. The
// parts get empty spans; only `name_span` places the name as a whole.
inline ExprBox call(std::vector<std::string> name, std::vector<ExprBox> args, bool distinct = false,
                    Span span = {}, Span name_span = {}) {
  Expr::FunctionCall c;
  for (std::string& part : name) c.name.push_back(id(std::move(part)));
  c.name_span = name_span;
  c.args = std::move(args);
  c.distinct = distinct;
  return box(std::move(c), span);
}
inline ExprBox list(std::vector<ExprBox> items, Span span = {}) {
  return box(Expr::List{std::move(items)}, span);
}
inline MapEntry entry(Identifier key, ExprBox value) {
  return MapEntry{std::move(key), std::move(value)};
}
// Without a variable the pattern is anonymous. `any_of` is stored as given, even when there are no
// labels.
inline NodePattern node(std::optional<std::string> variable, std::vector<std::string> labels = {},
                        bool any_of = false, std::optional<PatternProperties> props = {},
                        Span span = {}) {
  NodePattern n;
  if (variable) n.variable = id(*variable);
  for (std::string& l : labels) n.labels.push_back(id(std::move(l)));
  n.labels_any_of = any_of;
  n.properties = std::move(props);
  n.span = span;
  return n;
}
inline PatternProperties props_map(std::vector<MapEntry> entries, Span span = {}) {
  return PatternProperties{PatternProperties::Map{std::move(entries), span}};
}
// Sets no span. Without a length the pattern's length stays unset, which differs from passing a
// LengthRange with open ends.
inline RelationshipPattern rel(Direction direction, std::optional<std::string> variable = {},
                               std::vector<std::string> types = {},
                               std::optional<LengthRange> length = {},
                               std::optional<PatternProperties> props = {}) {
  RelationshipPattern r;
  if (variable) r.variable = id(*variable);
  for (std::string& t : types) r.types.push_back(id(std::move(t)));
  r.length = std::move(length);
  r.properties = std::move(props);
  r.direction = direction;
  return r;
}
// Each step pairs a relationship with the node it leads to: element(node("a"),
// {{rel(Direction::Right, "r"), node("b")}}) is (a)-[r]->(b). Without steps the element is the
// start node alone.
inline PatternElement element(NodePattern start,
                              std::vector<std::pair<RelationshipPattern, NodePattern>> steps = {},
                              Span span = {}) {
  PatternElement e{std::move(start), {}, span};
  // Binds by reference so that the moves empty the by-value `steps` and do not copy the patterns.
  for (auto& [r, n] : steps) e.segments.push_back(PatternSegment{std::move(r), std::move(n)});
  return e;
}

}  // namespace zelkra::query::parser::testing
