// The text form of expressions and patterns: Cypher-like text, fully parenthesised around
// operators so that it never depends on precedence. Column names of unaliased projections,
// EXPLAIN and some error messages show expressions this way; it is a pure function of the tree.
//
// The writer never recurses with the tree's depth: expanding a node yields its text as a
// sequence of pieces (literal text, or a child expression still to write), and one loop writes
// the pieces from an explicit stack.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/parser/expr.h"

namespace zelkra::query::parser {
namespace {

// One step of the output. `expr` points into the tree being written and owns nothing, so the tree
// must stay unchanged until write_pieces returns.
struct Piece {
  const Expr* expr = nullptr;  // null: `text` is written as it is
  std::string text;
};

// Collects the pieces of one node in writing order.
class Pieces {
 public:
  explicit Pieces(std::vector<Piece>& out) : out_(out) {}

  // Text that follows text is appended to the last piece, so a new piece starts only after a child
  // expression. `a + 1` becomes five pieces: "(", a, " + ", 1, ")". The view is copied, so
  // temporaries may be passed.
  Pieces& operator<<(std::string_view text) {
    if (!out_.empty() && out_.back().expr == nullptr) {
      out_.back().text += text;
    } else {
      out_.push_back(Piece{nullptr, std::string(text)});
    }
    return *this;
  }
  Pieces& operator<<(const ExprBox& e) {
    if (e) out_.push_back(Piece{e.get(), {}});  // a malformed empty child writes nothing
    return *this;
  }
  Pieces& operator<<(const Identifier& id) { return *this << id.to_text(); }

 private:
  std::vector<Piece>& out_;
};

std::string_view binary_op_text(BinaryOp op) {
  // Indexed by the enum's value, so the order must be that of BinaryOp: Ne is 10 and finds "<>".
  // An operator inserted in the enum needs its text at the same place.
  static constexpr std::string_view kTexts[] = {"+",   "-", "*",  "/", "%", "^",  "AND", "OR",
                                                "XOR", "=", "<>", "<", ">", "<=", ">=",  "=~"};
  return kTexts[static_cast<size_t>(op)];
}

std::string_view string_match_text(StringMatchOp op) {
  static constexpr std::string_view kTexts[] = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
  return kTexts[static_cast<size_t>(op)];
}

std::string_view quantifier_text(QuantifierKind kind) {
  static constexpr std::string_view kTexts[] = {"all", "any", "none", "single"};
  return kTexts[static_cast<size_t>(kind)];
}

template <typename List, typename Write>
void join(Pieces& p, const List& items, std::string_view separator, Write write) {
  // The separator goes before each item but the first, so an empty list writes nothing.
  bool first = true;
  for (const auto& item : items) {
    if (!first) p << separator;
    first = false;
    write(item);
  }
}

void expand_map(Pieces& p, const std::vector<MapEntry>& entries) {
  p << "{";
  join(p, entries, ", ", [&](const MapEntry& e) { p << e.key << ": " << e.value; });
  p << "}";
}

void expand(Pieces& p, const PatternProperties& props) {
  if (const auto* map = std::get_if<PatternProperties::Map>(&props.value)) {
    expand_map(p, map->entries);
  } else {
    p << "$" << std::get<PatternProperties::Parameter>(props.value).name;
  }
}

void expand(Pieces& p, const NodePattern& node) {
  p << "(";
  if (node.variable) p << *node.variable;
  for (size_t i = 0; i < node.labels.size(); ++i) {
    // The first label takes a colon in both forms; only the later ones differ, as in `(n:A:B)` and
    // `(n:A|B)`.
    p << (i > 0 && node.labels_any_of ? "|" : ":") << node.labels[i];
  }
  if (node.properties) {
    p << " ";
    expand(p, *node.properties);
  }
  p << ")";
}

std::string bound_text(const RangeBound& bound) {
  if (const auto* param = std::get_if<RangeBound::Parameter>(&bound.value)) {
    return "$" + param->name;
  }
  return std::to_string(std::get<RangeBound::Literal>(bound.value).hops);
}

bool is_unbounded(const RangeBound& bound) {
  const auto* lit = std::get_if<RangeBound::Literal>(&bound.value);
  return lit != nullptr && lit->hops == RangeBound::kUnbounded;
}

std::string length_text(const LengthRange& range) {
  // A null pointer here means that the bound is a parameter, whose value is unknown, so the forms
  // that compare hop counts come only after both parameter cases. Examples: 1 to unbounded gives
  // `*..`, 2 to 2 gives `*2`, 2 to 5 gives `*2..5`, 3 to unbounded gives `*3..`, and 1 to $n gives
  // `*1..$n`.
  const auto* min = std::get_if<RangeBound::Literal>(&range.min.value);
  const auto* max = std::get_if<RangeBound::Literal>(&range.max.value);
  std::string out = "*";
  if (min == nullptr) {  // a parameter lower bound
    out += bound_text(range.min) + "..";
    if (!is_unbounded(range.max)) out += bound_text(range.max);
  } else if (max == nullptr) {
    out += bound_text(range.min) + ".." + bound_text(range.max);
  } else if (min->hops == 1 && max->hops == RangeBound::kUnbounded) {
    out += "..";
  } else if (min->hops == max->hops) {
    out += bound_text(range.min);
  } else {
    out += bound_text(range.min) + "..";
    if (!is_unbounded(range.max)) out += bound_text(range.max);
  }
  return out;
}

void expand(Pieces& p, const RelationshipPattern& rel) {
  const std::string_view left = rel.direction == Direction::Left ? "<-" : "-";
  const std::string_view right = rel.direction == Direction::Right ? "->" : "-";
  // With nothing to put in brackets the two halves join into a bare arrow: `-->`, `<--` or `--`.
  // One written part is enough to need the brackets.
  if (!rel.variable && rel.types.empty() && !rel.length && !rel.properties) {
    p << left << right;
    return;
  }
  p << left << "[";
  if (rel.variable) p << *rel.variable;
  for (size_t i = 0; i < rel.types.size(); ++i) p << (i == 0 ? ":" : "|") << rel.types[i];
  if (rel.length) p << length_text(*rel.length);
  if (rel.properties) {
    p << " ";
    expand(p, *rel.properties);
  }
  p << "]" << right;
}

// The calls nest only as far as element, segment and property map. Values in the maps become
// pieces for the loop, so a deep expression inside a pattern adds no call depth here.
void expand(Pieces& p, const PatternElement& element) {
  expand(p, element.start);
  for (const PatternSegment& s : element.segments) {
    expand(p, s.relationship);
    expand(p, s.node);
  }
}

void expand(Pieces& p, const PathPattern& path) {
  if (path.variable) p << *path.variable << " = ";
  expand(p, path.element);
}

void expand_match_body(Pieces& p, const MatchClause& body) {
  p << (body.optional ? "OPTIONAL MATCH " : "MATCH ");
  join(p, body.patterns, ", ", [&](const PathPattern& path) { expand(p, path); });
  if (body.where_clause) p << " WHERE " << body.where_clause;
}

// Turns one node into pieces without descending into its children. std::visit needs an overload
// for each type in Expr::Node, so a variant added there does not compile until it has one here.
struct ExprExpander {
  Pieces& p;

  void operator()(const Literal& v) { p << v.to_text(); }
  void operator()(const Identifier& v) { p << v; }
  void operator()(const Expr::Parameter& v) { p << "$" << v.name; }
  void operator()(const PropertyAccess& v) { p << v.base << "." << v.key; }
  void operator()(const Expr::Index& v) { p << v.base << "[" << v.index << "]"; }
  void operator()(const Expr::Slice& v) { p << v.base << "[" << v.from << ".." << v.to << "]"; }
  void operator()(const Expr::Unary& v) {
    // The parentheses keep a negated literal apart from a negative one: negating 3 gives `-(3)`,
    // while the integer -3 gives `-3`.
    p << (v.op == UnaryOp::Not ? "NOT (" : "-(") << v.operand << ")";
  }
  void operator()(const Expr::Binary& v) {
    p << "(" << v.lhs << " " << binary_op_text(v.op) << " " << v.rhs << ")";
  }
  void operator()(const Expr::In& v) { p << "(" << v.lhs << " IN " << v.list << ")"; }
  void operator()(const Expr::StringMatch& v) {
    p << "(" << v.lhs << " " << string_match_text(v.op) << " " << v.rhs << ")";
  }
  void operator()(const Expr::IsNull& v) {
    p << "(" << v.operand << (v.negated ? " IS NOT NULL)" : " IS NULL)");
  }
  void operator()(const Expr::FunctionCall& v) {
    // Name parts are written raw, without the back-quotes that other identifiers get when they
    // were quoted in the query.
    join(p, v.name, ".", [&](const Identifier& part) { p << part.name; });
    p << "(" << (v.distinct ? "DISTINCT " : "");
    join(p, v.args, ", ", [&](const ExprBox& arg) { p << arg; });
    p << ")";
  }
  void operator()(const Expr::Case& v) {
    p << "CASE";
    // An empty box writes nothing by itself, but the keyword before it would remain, so optional
    // parts are tested first here and in the comprehensions.
    if (v.operand) p << " " << v.operand;
    for (const CaseBranch& b : v.branches) p << " WHEN " << b.when << " THEN " << b.then;
    if (v.else_expr) p << " ELSE " << v.else_expr;
    p << " END";
  }
  void operator()(const Expr::PatternPredicate& v) {
    p << "exists(";
    expand(p, v.pattern);
    p << ")";
  }
  void operator()(const Expr::ExistsSubquery& v) {
    p << "EXISTS { ";
    expand_match_body(p, v.body);
    p << " }";
  }
  void operator()(const Expr::List& v) {
    p << "[";
    join(p, v.items, ", ", [&](const ExprBox& item) { p << item; });
    p << "]";
  }
  void operator()(const Expr::Map& v) { expand_map(p, v.entries); }
  void operator()(const Expr::ListComprehension& v) {
    p << "[" << v.variable << " IN " << v.list;
    if (v.predicate) p << " WHERE " << v.predicate;
    if (v.projection) p << " | " << v.projection;
    p << "]";
  }
  void operator()(const Expr::PatternComprehension& v) {
    p << "[";
    expand(p, v.pattern);
    if (v.predicate) p << " WHERE " << v.predicate;
    p << " | " << v.projection << "]";
  }
  void operator()(const Expr::Quantifier& v) {
    p << quantifier_text(v.kind) << "(" << v.variable << " IN " << v.list << " WHERE "
      << v.predicate << ")";
  }
  void operator()(const Expr::Reduce& v) {
    p << "reduce(" << v.accumulator << " = " << v.init << ", " << v.variable << " IN " << v.list
      << " | " << v.expression << ")";
  }
  void operator()(const Expr::CountStar&) { p << "*"; }
};

// Writes the pieces, expanding each child expression in place, from an explicit stack.
void write_pieces(std::vector<Piece> pieces, std::string& out) {
  // The stack's top is its end, so the pieces go in reversed and the first one is popped first.
  // Each expansion is pushed the same way, on top of what is left, so a child's whole text comes
  // out before the text that follows it in its parent.
  std::vector<Piece> stack(std::make_move_iterator(pieces.rbegin()),
                           std::make_move_iterator(pieces.rend()));
  std::vector<Piece> expansion;
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the stack.
    Piece piece = std::move(stack.back());
    stack.pop_back();
    if (piece.expr == nullptr) {
      out += piece.text;
      continue;
    }
    // One buffer serves all nodes. It must be cleared, since it still holds the moved-from pieces
    // of the last node.
    expansion.clear();
    Pieces p(expansion);
    std::visit(ExprExpander{p}, piece.expr->node);
    for (auto it = expansion.rbegin(); it != expansion.rend(); ++it) {
      stack.push_back(std::move(*it));
    }
  }
}

template <typename Node>
void write_node(const Node& node, std::string& out) {
  std::vector<Piece> pieces;
  Pieces p(pieces);
  expand(p, node);
  write_pieces(std::move(pieces), out);
}

// Shortest round-trip digits of a finite non-zero |value|, as d.ddd x 10^exponent.
struct Digits {
  std::string digits;
  int exponent = 0;
};

Digits shortest_digits(double magnitude) {
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double: 1200
  // becomes "1.2e+03", so digits "12" and exponent 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  Digits d;
  for (const char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // from_chars takes a minus sign but rejects a plus, so the plus is skipped.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                  d.exponent);
  return d;
}

// Finite floats are written without exponent; an integral value ends in ".0".
void append_float(std::string& out, double value) {
  // NaN and the infinities have no digits or exponent to split, so they must return before
  // shortest_digits is called.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += "0.0";  // negative zero too
    return;
  }
  if (value < 0) out += '-';
  const Digits d = shortest_digits(std::fabs(value));
  const int count = static_cast<int>(d.digits.size());
  // 0.00125 has digits "125" and exponent -3: two zeros follow the point, then the digits.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (count <= d.exponent + 1) {
    // All digits lie left of the point, and zeros fill the rest: "12" with exponent 3 gives
    // `1200.0`. The ".0" keeps the text apart from an integer's.
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent + 1 - count), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: "125" with exponent 1 splits after two of them, giving
    // `12.5`.
    out.append(d.digits, 0, static_cast<size_t>(d.exponent + 1));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.exponent + 1));
  }
}

void append_string_literal(std::string& out, const std::string& text) {
  out += '\'';
  // Going byte by byte leaves UTF-8 intact, since no byte of a multi-byte character equals an
  // ASCII one. Control characters without a case are copied as they are.
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
}

}  // namespace

void Identifier::fmt(std::string& out) const {
  // The flag alone decides, not the characters of the name. Inside the quotes a back-quote is
  // doubled, so the name a`b is written `a``b`.
  if (!quoted) {
    out += name;
    return;
  }
  out += '`';
  for (const char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
}

void Literal::fmt(std::string& out) const {
  // kind() is the variant's index, so each std::get matches its case only while Kind and the
  // variant list their types in the same order.
  switch (kind()) {
    case Kind::Integer:
      out += std::to_string(std::get<int64_t>(value));
      break;
    case Kind::Float:
      append_float(out, std::get<double>(value));
      break;
    case Kind::String:
      append_string_literal(out, std::get<std::string>(value));
      break;
    case Kind::Bool:
      out += std::get<bool>(value) ? "TRUE" : "FALSE";
      break;
    case Kind::Null:
      out += "NULL";
      break;
  }
}

void Expr::fmt(std::string& out) const {
  std::vector<Piece> pieces;
  // The whole expression starts as a single unexpanded piece. Like the other fmt methods this one
  // appends, so text already in `out` stays.
  pieces.push_back(Piece{this, {}});
  write_pieces(std::move(pieces), out);
}

// write_node picks the expand overload by the type of the record.
void PatternProperties::fmt(std::string& out) const { write_node(*this, out); }
void NodePattern::fmt(std::string& out) const { write_node(*this, out); }
void RelationshipPattern::fmt(std::string& out) const { write_node(*this, out); }
void PatternElement::fmt(std::string& out) const { write_node(*this, out); }
void PathPattern::fmt(std::string& out) const { write_node(*this, out); }

// Each to_text is fmt into a fresh string, so a type listed below must declare both methods.
#define ZELKRA_TO_TEXT(Type)          \
  std::string Type::to_text() const { \
    std::string out;                  \
    fmt(out);                         \
    return out;                       \
  }
ZELKRA_TO_TEXT(Identifier)
ZELKRA_TO_TEXT(Literal)
ZELKRA_TO_TEXT(Expr)
ZELKRA_TO_TEXT(PatternProperties)
ZELKRA_TO_TEXT(NodePattern)
ZELKRA_TO_TEXT(RelationshipPattern)
ZELKRA_TO_TEXT(PatternElement)
ZELKRA_TO_TEXT(PathPattern)
#undef ZELKRA_TO_TEXT

}  // namespace zelkra::query::parser
