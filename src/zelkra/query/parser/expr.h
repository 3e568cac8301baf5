// The expression and pattern records of the Cypher syntax tree. Expr is the one representation of
// an expression in the whole query engine: the parser builds it, clauses and plans embed it, and
// every later stage reads it.
//
// Ownership: every node owns its children exclusively (TreeBox, owned lists); nothing is shared
// and there are no cycles. Copying is a deep copy, spans included. Equality is structural over
// every field, spans included (floats compare as IEEE numbers, so NaN is unequal to itself).
// Copy, equality and destruction never recurse with the tree's depth (tree_box.h); neither does
// the text form (expr_text.cc). Assigning a node's own child to the node must go through a
// temporary (Expr tmp = std::move(child); e = std::move(tmp)), as with any variant.
//
// Spans: each Expr has one span; the records of the Property, ListComprehension,
// PatternComprehension, Quantifier and Reduce variants use it (PropertyAccess keeps a copy
// because SET items hold one on its own). A field commented "may be empty" is an ExprBox that is
// empty when the part was not written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/query/parser/identifier.h"
#include "zelkra/query/parser/span.h"
#include "zelkra/query/parser/tree_box.h"

namespace zelkra::query::parser {

struct Expr;
using ExprBox = TreeBox<Expr>;

struct Literal {
  enum class Kind : uint8_t { Integer, Float, String, Bool, Null };
  // In Kind's order; std::monostate is NULL.
  std::variant<int64_t, double, std::string, bool, std::monostate> value;

  static Literal integer(int64_t v) { return {v}; }
  static Literal floating(double v) { return {v}; }
  static Literal string(std::string v) { return {std::move(v)}; }
  static Literal boolean(bool v) { return {v}; }
  static Literal null() { return {std::monostate{}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  bool operator==(const Literal&) const = default;
  void fmt(std::string& out) const;
  std::string to_text() const;
};

enum class UnaryOp : uint8_t { Neg, Not };

enum class BinaryOp : uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  And,
  Or,
  Xor,
  Eq,
  Ne,
  Lt,
  Gt,
  Le,
  Ge,
  RegexMatch,
};

// =, <>, <, >, <=, >=.
constexpr bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Ne || op == BinaryOp::Lt || op == BinaryOp::Gt ||
         op == BinaryOp::Le || op == BinaryOp::Ge;
}

// The comparison that holds with its sides swapped (`1 < x` is `x > 1`); other operators as
// they are.
constexpr BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt:
      return BinaryOp::Gt;
    case BinaryOp::Gt:
      return BinaryOp::Lt;
    case BinaryOp::Le:
      return BinaryOp::Ge;
    case BinaryOp::Ge:
      return BinaryOp::Le;
    default:
      return op;
  }
}

enum class StringMatchOp : uint8_t { StartsWith, EndsWith, Contains };

enum class QuantifierKind : uint8_t { All, Any, None, Single };

struct MapEntry {
  Identifier key;
  ExprBox value;
  bool operator==(const MapEntry&) const = default;
};

struct PropertyAccess {
  ExprBox base;
  Identifier key;
  Span span;
  bool operator==(const PropertyAccess&) const = default;
};

struct CaseBranch {
  ExprBox when;  // a value (simple form) or a condition (searched form)
  ExprBox then;
  Span span;  // start of `when` to end of `then`
  bool operator==(const CaseBranch&) const = default;
};

// ---- Patterns ----

struct PatternProperties {
  struct Map {
    std::vector<MapEntry> entries;
    Span span;  // `{` to `}`
    bool operator==(const Map&) const = default;
  };
  struct Parameter {
    std::string name;  // without the `$`
    Span span;
    bool operator==(const Parameter&) const = default;
  };
  std::variant<Map, Parameter> value;

  bool operator==(const PatternProperties&) const = default;
  void fmt(std::string& out) const;
  std::string to_text() const;
};

struct RangeBound {
  // The largest hop count, which stands for "no upper bound".
  static constexpr uint32_t kUnbounded = 4294967295u;
  struct Literal {
    uint32_t hops = 0;
    bool operator==(const Literal&) const = default;
  };
  struct Parameter {
    std::string name;  // resolved when the query runs
    bool operator==(const Parameter&) const = default;
  };
  std::variant<Literal, Parameter> value;

  static RangeBound hops(uint32_t n) { return {Literal{n}}; }
  static RangeBound parameter(std::string name) { return {Parameter{std::move(name)}}; }
  bool operator==(const RangeBound&) const = default;
};

// Present exactly when `*` was written; a bound not written gets its default.
struct LengthRange {
  RangeBound min = RangeBound::hops(1);
  RangeBound max = RangeBound::hops(RangeBound::kUnbounded);
  bool operator==(const LengthRange&) const = default;
};

enum class Direction : uint8_t { Right, Left, Undirected };

// The direction of the same hop walked from its other end.
constexpr Direction reversed(Direction d) {
  return d == Direction::Right ? Direction::Left : d == Direction::Left ? Direction::Right : d;
}

struct NodePattern {
  std::optional<Identifier> variable;
  std::vector<Identifier> labels;  // in written order
  bool labels_any_of = false;      // labels separated by `|`: at least one of them
  std::optional<PatternProperties> properties;
  Span span;  // `(` to `)`

  bool operator==(const NodePattern&) const = default;
  void fmt(std::string& out) const;
  std::string to_text() const;
};

struct RelationshipPattern {
  std::optional<Identifier> variable;
  std::vector<Identifier> types;  // alternatives written with `|`
  std::optional<PatternProperties> properties;
  std::optional<LengthRange> length;
  Direction direction = Direction::Right;
  Span span;

  bool operator==(const RelationshipPattern&) const = default;
  void fmt(std::string& out) const;
  std::string to_text() const;
};

struct PatternSegment {
  RelationshipPattern relationship;
  NodePattern node;  // the node the relationship leads to
  bool operator==(const PatternSegment&) const = default;
};

struct PatternElement {
  NodePattern start;
  std::vector<PatternSegment> segments;  // empty for a single node
  Span span;                             // the start node's `(` to the last node's `)`

  bool operator==(const PatternElement&) const = default;
  void fmt(std::string& out) const;
  std::string to_text() const;
};

enum class ShortestPathKind : uint8_t { Shortest, AllShortest, None };

struct PathPattern {
  PatternElement element;
  std::optional<Identifier> variable;  // the p of p = ...
  ShortestPathKind shortest = ShortestPathKind::None;
  Span span;  // first token of the path pattern to the end of its element

  bool operator==(const PathPattern&) const = default;
  void fmt(std::string& out) const;
  std::string to_text() const;
};

// The record of a MATCH clause; also the body of an EXISTS { ... } subquery.
struct MatchClause {
  std::vector<PathPattern> patterns;  // one or more
  ExprBox where_clause;               // may be empty
  bool optional = false;
  Span span;
  bool operator==(const MatchClause&) const = default;
};

// ---- Expressions ----

enum class ExprKind : uint8_t {
  Literal,
  Variable,
  Parameter,
  Property,
  Index,
  Slice,
  Unary,
  Binary,
  In,
  StringMatch,
  IsNull,
  FunctionCall,
  Case,
  PatternPredicate,
  ExistsSubquery,
  List,
  Map,
  ListComprehension,
  PatternComprehension,
  Quantifier,
  Reduce,
  CountStar,
};

struct Expr {
  using Literal = parser::Literal;
  using Variable = Identifier;
  struct Parameter {
    std::string name;  // without the `$`
    bool operator==(const Parameter&) const = default;
  };
  using Property = PropertyAccess;
  struct Index {
    ExprBox base;
    ExprBox index;
    bool operator==(const Index&) const = default;
  };
  struct Slice {
    ExprBox base;
    ExprBox from;  // may be empty
    ExprBox to;    // may be empty
    bool operator==(const Slice&) const = default;
  };
  struct Unary {
    UnaryOp op = UnaryOp::Neg;
    ExprBox operand;
    bool operator==(const Unary&) const = default;
  };
  struct Binary {
    BinaryOp op = BinaryOp::Add;
    ExprBox lhs;
    ExprBox rhs;
    bool operator==(const Binary&) const = default;
  };
  struct In {
    ExprBox lhs;
    ExprBox list;
    bool operator==(const In&) const = default;
  };
  struct StringMatch {
    StringMatchOp op = StringMatchOp::StartsWith;
    ExprBox lhs;
    ExprBox rhs;
    bool operator==(const StringMatch&) const = default;
  };
  struct IsNull {
    ExprBox operand;
    bool negated = false;
    bool operator==(const IsNull&) const = default;
  };
  struct FunctionCall {
    std::vector<Identifier> name;  // one per dotted part, at least one
    Span name_span;
    std::vector<ExprBox> args;
    bool distinct = false;
    bool operator==(const FunctionCall&) const = default;
  };
  struct Case {
    ExprBox operand;                   // may be empty: the searched form
    std::vector<CaseBranch> branches;  // at least one
    ExprBox else_expr;                 // may be empty
    bool operator==(const Case&) const = default;
  };
  struct PatternPredicate {
    PatternElement pattern;
    bool operator==(const PatternPredicate&) const = default;
  };
  struct ExistsSubquery {
    MatchClause body;
    bool operator==(const ExistsSubquery&) const = default;
  };
  struct List {
    std::vector<ExprBox> items;
    bool operator==(const List&) const = default;
  };
  struct Map {
    std::vector<MapEntry> entries;  // in written order
    bool operator==(const Map&) const = default;
  };
  struct ListComprehension {
    Identifier variable;
    ExprBox list;
    ExprBox predicate;   // may be empty
    ExprBox projection;  // may be empty
    bool operator==(const ListComprehension&) const = default;
  };
  struct PatternComprehension {
    PatternElement pattern;
    std::optional<Identifier> path_variable;  // the parser never sets one
    ExprBox predicate;                        // may be empty
    ExprBox projection;
    bool operator==(const PatternComprehension&) const = default;
  };
  struct Quantifier {
    QuantifierKind kind = QuantifierKind::All;
    Identifier variable;
    ExprBox list;
    ExprBox predicate;
    bool operator==(const Quantifier&) const = default;
  };
  struct Reduce {
    Identifier accumulator;
    ExprBox init;
    Identifier variable;
    ExprBox list;
    ExprBox expression;
    bool operator==(const Reduce&) const = default;
  };
  // The `*` of count(*) and of RETURN * / WITH *.
  struct CountStar {
    bool operator==(const CountStar&) const = default;
  };

  // In ExprKind's order.
  using Node =
      std::variant<Literal, Variable, Parameter, Property, Index, Slice, Unary, Binary, In,
                   StringMatch, IsNull, FunctionCall, Case, PatternPredicate, ExistsSubquery, List,
                   Map, ListComprehension, PatternComprehension, Quantifier, Reduce, CountStar>;

  Node node;
  Span span;

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&node);
  }
  template <typename V>
  V* as() {
    return std::get_if<V>(&node);
  }

  bool operator==(const Expr&) const = default;
  // The text form: Cypher-like, fully parenthesised around operators (expr_text.cc).
  void fmt(std::string& out) const;
  std::string to_text() const;
};

// A boxed expression of one variant: box(Expr::Binary{...}, span).
template <typename V>
ExprBox box(V variant, Span span) {
  return ExprBox(Expr{Expr::Node(std::move(variant)), span});
}

}  // namespace zelkra::query::parser
