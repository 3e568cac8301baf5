// The statement level of the Cypher syntax tree: the parsed statement (Query) with its UNION
// branches, the clauses and their items. Plain owned values built once by the parser; copy,
// equality and destruction are member-wise and, through TreeBox, never recurse with the nesting
// of FOREACH bodies and CALL subqueries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/query/parser/expr.h"
#include "zelkra/query/parser/identifier.h"
#include "zelkra/query/parser/span.h"
#include "zelkra/query/parser/tree_box.h"

namespace zelkra::query::parser {

// One assignment of SET or of ON CREATE SET / ON MATCH SET, as written. The span runs from the
// variable to the end of the value, or to the end of the last label.
struct SetClauseItem {
  struct Property {
    PropertyAccess target;  // its base is always a Variable
    ExprBox value;
    Span span;
    bool operator==(const Property&) const = default;
  };
  struct Replace {  // n = {...}
    Identifier variable;
    ExprBox value;
    Span span;
    bool operator==(const Replace&) const = default;
  };
  struct Merge {  // n += {...}
    Identifier variable;
    ExprBox value;
    Span span;
    bool operator==(const Merge&) const = default;
  };
  struct Labels {  // n:A:B
    Identifier variable;
    std::vector<Identifier> labels;  // at least one
    Span span;
    bool operator==(const Labels&) const = default;
  };
  std::variant<Property, Replace, Merge, Labels> item;
  bool operator==(const SetClauseItem&) const = default;
};

struct ProjectionItem {
  ExprBox expr;  // the `*` of RETURN * / WITH * is CountStar
  std::optional<Identifier> alias;
  Span span;
  bool operator==(const ProjectionItem&) const = default;
};

struct SortItem {
  ExprBox expr;
  bool descending = false;
  Span span;
  bool operator==(const SortItem&) const = default;
};

struct MergeAction {
  bool on_create = false;  // ON CREATE; false for ON MATCH
  std::vector<SetClauseItem> items;
  Span span;  // the MATCH or CREATE word after ON to the end of the last item
  bool operator==(const MergeAction&) const = default;
};

struct RemoveClauseItem {
  struct Property {
    ExprBox target;  // a Variable whose span covers the whole item
    Identifier key;
    Span span;
    bool operator==(const Property&) const = default;
  };
  struct Labels {
    Identifier variable;
    std::vector<Identifier> labels;  // one or more
    Span span;
    bool operator==(const Labels&) const = default;
  };
  std::variant<Property, Labels> item;
  bool operator==(const RemoveClauseItem&) const = default;
};

struct YieldItem {
  Identifier name;
  std::optional<Identifier> alias;
  Span span;
  bool operator==(const YieldItem&) const = default;
};

enum class ShowKind : uint8_t { Indexes, Constraints };
enum class VectorMetric : uint8_t { Cosine, Dot, Euclidean };
enum class VectorQuantization : uint8_t { None, Int8 };

struct Clause;
struct Query;
using ClauseList = std::vector<Clause>;

enum class ClauseKind : uint8_t {
  Match,
  Return,
  With,
  Unwind,
  Create,
  Merge,
  Set,
  Remove,
  Delete,
  CreateVectorIndex,
  CreateFulltextIndex,
  DropVectorIndex,
  DropIndex,
  CreateConstraint,
  CreateIndex,
  Show,
  Foreach,
  CallSubquery,
  CallProcedure,
};

struct Clause {
  using Match = MatchClause;
  struct Return {
    bool distinct = false;
    std::vector<ProjectionItem> items;  // one or more
    std::vector<SortItem> order_by;
    ExprBox skip;   // may be empty
    ExprBox limit;  // may be empty
    Span span;
    bool operator==(const Return&) const = default;
  };
  struct With {
    bool distinct = false;
    std::vector<ProjectionItem> items;
    std::vector<SortItem> order_by;
    ExprBox skip;          // may be empty
    ExprBox limit;         // may be empty
    ExprBox where_clause;  // may be empty
    Span span;
    bool operator==(const With&) const = default;
  };
  struct Unwind {
    ExprBox expr;
    Identifier alias;
    Span span;
    bool operator==(const Unwind&) const = default;
  };
  struct Create {
    std::vector<PathPattern> patterns;
    Span span;
    bool operator==(const Create&) const = default;
  };
  struct Merge {
    PathPattern pattern;
    std::vector<MergeAction> actions;
    Span span;
    bool operator==(const Merge&) const = default;
  };
  struct Set {
    std::vector<SetClauseItem> items;
    Span span;
    bool operator==(const Set&) const = default;
  };
  struct Remove {
    std::vector<RemoveClauseItem> items;
    Span span;
    bool operator==(const Remove&) const = default;
  };
  struct Delete {
    std::vector<ExprBox> exprs;
    bool detach = false;
    Span span;
    bool operator==(const Delete&) const = default;
  };
  struct CreateVectorIndex {
    Identifier name;
    Identifier label;
    Identifier property;
    VectorMetric metric = VectorMetric::Cosine;
    uint32_t dimension = 0;
    std::optional<uint64_t> r;
    std::optional<uint64_t> l_build;
    std::optional<float> alpha;
    VectorQuantization quantization = VectorQuantization::None;
    bool if_not_exists = false;
    Span span;
    bool operator==(const CreateVectorIndex&) const = default;
  };
  struct CreateFulltextIndex {
    Identifier name;
    Identifier label;
    std::vector<Identifier> properties;  // in written order, duplicates kept
    bool if_not_exists = false;
    Span span;
    bool operator==(const CreateFulltextIndex&) const = default;
  };
  struct DropVectorIndex {
    Identifier name;
    bool if_exists = false;
    Span span;
    bool operator==(const DropVectorIndex&) const = default;
  };
  struct DropIndex {
    Identifier name;
    bool if_exists = false;
    Span span;
    bool operator==(const DropIndex&) const = default;
  };
  struct CreateConstraint {  // uniqueness, the only constraint kind
    std::optional<Identifier> name;
    Identifier label;
    std::vector<Identifier> properties;
    bool if_not_exists = false;
    Span span;
    bool operator==(const CreateConstraint&) const = default;
  };
  struct CreateIndex {
    std::optional<Identifier> name;
    Identifier label;
    std::vector<Identifier> properties;
    bool if_not_exists = false;
    Span span;
    bool operator==(const CreateIndex&) const = default;
  };
  struct Show {
    ShowKind kind = ShowKind::Indexes;
    Span span;
    bool operator==(const Show&) const = default;
  };
  struct Foreach {
    Identifier variable;
    ExprBox list;
    TreeBox<ClauseList> body;  // one or more clauses
    Span span;
    bool operator==(const Foreach&) const = default;
  };
  struct CallSubquery {
    TreeBox<Query> query;  // its span runs from the first token after `{` to the start of `}`
    Span span;             // CALL to the closing brace
    bool operator==(const CallSubquery&) const = default;
  };
  struct CallProcedure {
    // a.b.c gives namespace_name "a.b" and name "c"; a single part has no namespace.
    std::optional<std::string> namespace_name;
    std::string name;
    std::vector<ExprBox> args;
    std::vector<YieldItem> yield_items;  // empty without YIELD
    Span span;
    bool operator==(const CallProcedure&) const = default;
  };

  // In ClauseKind's order. CreateVectorIndex to Show are the schema commands.
  using Node =
      std::variant<Match, Return, With, Unwind, Create, Merge, Set, Remove, Delete,
                   CreateVectorIndex, CreateFulltextIndex, DropVectorIndex, DropIndex,
                   CreateConstraint, CreateIndex, Show, Foreach, CallSubquery, CallProcedure>;
  Node node;

  ClauseKind kind() const { return static_cast<ClauseKind>(node.index()); }
  // From the start of the clause's first token to the end of what it consumed.
  Span span() const {
    return std::visit([](const auto& c) { return c.span; }, node);
  }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&node);
  }
  template <typename V>
  V* as() {
    return std::get_if<V>(&node);
  }
  bool operator==(const Clause&) const = default;
};

struct UnionPart {
  bool all = false;  // UNION ALL keeps duplicates
  ClauseList clauses;
  Span clauses_span;
  Span span;  // the UNION keyword to the end of the branch
  bool operator==(const UnionPart&) const = default;
};

struct Query {
  ClauseList clauses;  // the first branch
  Span clauses_span;
  std::vector<UnionPart> unions;  // further branches in text order
  Span span;                      // start of the statement (EXPLAIN included) to the last branch
  // Set by the driver, which strips EXPLAIN [RAW] [VERBOSE]; the parser leaves them false.
  bool explain = false;
  bool explain_verbose = false;
  bool explain_raw = false;
  bool operator==(const Query&) const = default;
};

}  // namespace zelkra::query::parser
