// LogicalPlan: the one plan representation of the query engine. Lowering builds it from the
// syntax tree, the optimiser rewrites it by whole-tree passes and compares successive results for
// equality, the cost model and EXPLAIN walk it, and the executors interpret it operator by
// operator; there is no separate physical plan.
//
// A plan is a tree of 31 operators (NodeScan to CallProcedure, in the declaration order below,
// which is also the order of every enumeration of operators). Each operator owns its inputs
// (PlanBox, never empty in a well-formed plan) and its expressions (parser::Expr, each with the
// span of the query text it came from). Rows are ordered maps from binding name to value;
// operators refer to bindings by name only.
//
// Copy is a deep copy; equality is structural over every field of every node, spans included
// (the optimiser's fixed-point test): lists element by element in order, strings by bytes,
// floats as IEEE numbers (0.0 equals -0.0, NaN equals nothing), statistics values by
// StatScalar equality. Copy, equality and destruction run as loops over a work list (TreeBox),
// so no plan depth can overflow the stack; name, children, bound_variables and contains_write
// do not recurse either.
//
// Settled representation, where descriptions of the plan disagree:
// - Field names are those the optimiser, EXPLAIN and the executors use (`variable`,
//   `rel_variable`, `path_variable`, `shortest_path`, `drop_input_bindings`, `subplan`,
//   `expressions`, `ordering`, `arguments`); Apply's inputs are `left` and `right`.
// - `Expand::target_labels` is a conjunction: with more than one entry the target must carry
//   every label ((b:A:B) needs both). A label disjunction (b:A|B) is lowered into a Filter
//   above the Expand, never into this list.
// - `Union` binds the names bound by both sides (intersection): a name bound by one branch only
//   is missing from the rows of the other, so nothing above the union may rely on it.
// - Shortest-path codes of an Expand: 0 none, 1 shortestPath, 2 allShortestPaths
//   (ShortestPathKind below); the syntax tree's marker maps to them by name.
// - Variable-length bounds: VarLength holds both bounds as numbers plus, for a bound given as
//   a parameter, its name; a parameter bound keeps the default number of its side (min 1, max
//   4294967295 = no upper bound) until the query runs.
// - "No LIMIT" is the literal count 18446744073709551615 (CountValue::no_limit()), not an
//   absent value, so that one plan has one form and the fixed-point test sees no difference.
// - A procedure CALL without YIELD returns no known column list: the UNION column check skips
//   that branch (union_checks.h).
// - `NodeByPropertyValue::non_unique` and `MultiwayJoin::factorize_required` are plan fields.
// - Names the executors share with the plan: the plan-variable analysis flag is
//   `writes_node_state`; the expansion target view's forms are `Screened` (existence and label
//   flags), `Hydrated` (stored records) and `Unavailable`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/catalog/tables/stat_scalar.h"
#include "zelkra/query/parser/clause.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/parser/tree_box.h"

namespace zelkra::query::plan {

using parser::Direction;     // Right "->", Left "<-", Undirected "--" (codes 0, 1, 2)
using parser::Expr;          // every expression carries its span
using parser::VectorMetric;  // Cosine, Dot, Euclidean (codes 0, 1, 2)

struct LogicalPlan;
using PlanBox = parser::TreeBox<LogicalPlan>;

// The ordered set of binding names that rows carry (byte-wise order).
using NameSet = std::set<std::string>;

enum class ShortestPathKind : uint8_t { None = 0, Shortest = 1, AllShortest = 2 };

// The plan code of a path pattern's shortest-path marker.
ShortestPathKind shortest_path_kind(parser::ShortestPathKind marker);

// A pushed-down predicate on one property, evaluated by the node scan itself. Eq to Ge hold
// exactly one value, IsNull and IsNotNull none, In any number (possibly none), StartsWith,
// EndsWith and Contains one String. A scan keeps a node only where its predicates are true, so
// an In list may drop its Nulls (`x IN [null, 1]` is true exactly where `x = 1` is); inside a
// boolean tree, where Null and false differ, `has_null` records them.
//
// And, Or and Xor (two or more `terms`) and Not (one) combine such predicates under Cypher's
// three-valued logic, on properties of the same node; `property` is then empty.
//
// A `parameter` (its name, without `$`) stands for the operand instead of `values`: the
// executor resolves it once per query (resolve_scan_predicates) before the scan runs. An
// operand that is Null leaves `values` empty with `has_null` set: every comparison, IN and
// text match with it is Null.
struct PropertyPredicate {
  enum class Op : uint8_t {
    Eq,
    Lt,
    Le,
    Gt,
    Ge,
    IsNull,
    IsNotNull,
    In,
    StartsWith,
    EndsWith,
    Contains,
    And,
    Or,
    Xor,
    Not
  };
  Op op = Op::Eq;
  std::string property;
  std::vector<catalog::StatScalar> values;
  std::vector<PropertyPredicate> terms;
  bool has_null = false;
  std::string parameter;

  static PropertyPredicate compare(Op op, std::string property, catalog::StatScalar value);
  static PropertyPredicate is_null(std::string property, bool negated);
  static PropertyPredicate in(std::string property, std::vector<catalog::StatScalar> values);
  static PropertyPredicate combine(Op op, std::vector<PropertyPredicate> terms);
  bool is_tree() const { return op >= Op::And; }
  bool has_parameter() const;
  // Appends each property the predicate reads that `names` lacks, in first-use order.
  void add_properties(std::vector<std::string>& names) const;
  bool operator==(const PropertyPredicate&) const = default;
};

// SKIP, LIMIT and a vector search's k: a literal count or a parameter resolved at run time.
// A literal never equals a parameter, whatever the parameter's value.
struct CountValue {
  static constexpr uint64_t kNoLimit = 18446744073709551615ull;
  std::variant<uint64_t, std::string> value = uint64_t{0};

  static CountValue literal(uint64_t n) { return {n}; }
  static CountValue parameter(std::string name) { return {std::move(name)}; }
  static CountValue no_limit() { return {kNoLimit}; }
  const uint64_t* as_literal() const { return std::get_if<uint64_t>(&value); }
  const std::string* as_parameter() const { return std::get_if<std::string>(&value); }
  bool operator==(const CountValue&) const = default;
};

struct VarLength {
  static constexpr uint32_t kUnbounded = parser::RangeBound::kUnbounded;
  std::optional<std::string> min_parameter;
  std::optional<std::string> max_parameter;
  uint32_t min = 1;
  uint32_t max = kUnbounded;

  // The hop range of a relationship pattern written with `*`.
  static VarLength from_range(const parser::LengthRange& range);
  bool operator==(const VarLength&) const = default;
};

struct ProjectItem {
  Expr expr;
  std::string alias;
  bool operator==(const ProjectItem&) const = default;
};
using GroupKey = ProjectItem;

struct SortKey {
  Expr expr;
  bool descending = false;
  bool operator==(const SortKey&) const = default;
};

// Aggregate calls, in declaration order. Min, Max and Percentile have no DISTINCT form.
struct AggregateCall {
  struct Count {
    std::optional<Expr> argument;  // absent: count(*)
    bool distinct = false;
    bool operator==(const Count&) const = default;
  };
  struct Sum {
    Expr argument;
    bool distinct = false;
    bool operator==(const Sum&) const = default;
  };
  struct Avg {
    Expr argument;
    bool distinct = false;
    bool operator==(const Avg&) const = default;
  };
  struct Min {
    Expr argument;
    bool operator==(const Min&) const = default;
  };
  struct Max {
    Expr argument;
    bool operator==(const Max&) const = default;
  };
  struct Collect {
    Expr argument;
    bool distinct = false;
    bool operator==(const Collect&) const = default;
  };
  struct StDev {
    Expr argument;
    bool distinct = false;
    bool population = false;  // stdevp
    bool operator==(const StDev&) const = default;
  };
  struct Percentile {
    Expr argument;
    Expr percentile;
    bool continuous = false;  // percentileCont; percentileDisc when clear
    bool operator==(const Percentile&) const = default;
  };
  std::variant<Count, Sum, Avg, Min, Max, Collect, StDev, Percentile> call;
  bool operator==(const AggregateCall&) const = default;
};

struct AggregateItem {
  std::string alias;
  AggregateCall call;
  bool operator==(const AggregateItem&) const = default;
};

// The first expression is evaluated on rows of `left`, the second on rows of `right`.
struct JoinKey {
  Expr left;
  Expr right;
  bool operator==(const JoinKey&) const = default;
};

struct PropertyEntry {
  std::string key;
  Expr value;
  bool operator==(const PropertyEntry&) const = default;
};

// The properties of a CREATE or MERGE pattern part, in written order; `spread` is a
// `$parameter` whose map value supplies properties.
struct PropertyMap {
  std::vector<PropertyEntry> entries;
  std::optional<Expr> spread;
  bool operator==(const PropertyMap&) const = default;
};

struct CreatePatternPart {
  struct Node {
    std::string variable;
    std::vector<std::string> labels;
    PropertyMap properties;
    bool operator==(const Node&) const = default;
  };
  // `left` is the node written before the relationship, `right` the one written after it:
  // with direction Right the edge runs from left to right, with Left from right to left.
  struct Relationship {
    std::string edge_type;
    std::optional<std::string> variable;
    std::string left;
    std::string right;
    Direction direction = Direction::Right;
    PropertyMap properties;
    bool operator==(const Relationship&) const = default;
  };
  std::variant<Node, Relationship> part;
  bool operator==(const CreatePatternPart&) const = default;
};

struct SetItem {
  struct Property {  // variable.property = value
    std::string variable;
    std::string property;
    Expr value;
    bool operator==(const Property&) const = default;
  };
  struct Replace {  // variable = map
    std::string variable;
    Expr value;
    bool operator==(const Replace&) const = default;
  };
  struct Merge {  // variable += map
    std::string variable;
    Expr value;
    bool operator==(const Merge&) const = default;
  };
  struct Labels {  // variable:A:B
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const Labels&) const = default;
  };
  std::variant<Property, Replace, Merge, Labels> item;
  bool operator==(const SetItem&) const = default;
};

struct RemoveItem {
  struct Property {
    std::string variable;
    std::string property;
    bool operator==(const Property&) const = default;
  };
  struct Labels {
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const Labels&) const = default;
  };
  std::variant<Property, Labels> item;
  bool operator==(const RemoveItem&) const = default;
};

struct MultiwayVar {
  std::string name;
  std::optional<std::string> label;
  std::vector<PropertyPredicate> predicates;
  bool operator==(const MultiwayVar&) const = default;
};

struct MultiwayEdge {
  std::vector<std::string> edge_types;
  size_t from_idx = 0;  // index into the join's vars: the expansion's source
  size_t to_idx = 0;    // and its target
  Direction direction = Direction::Right;
  bool operator==(const MultiwayEdge&) const = default;
};

// One YIELD column of a procedure call: the procedure's output `column`, bound as `alias`
// (the YIELD alias, or the column name when there is none).
struct YieldColumn {
  std::string column;
  std::string alias;
  bool operator==(const YieldColumn&) const = default;
};

enum class PlanKind : uint8_t {
  NodeScan,
  NodeById,
  NodeByPropertyValue,
  NodeByPropertyTuple,
  Expand,
  Filter,
  Project,
  DiscardResult,
  Aggregate,
  TopN,
  Distinct,
  Union,
  Unwind,
  Empty,
  CrossProduct,
  HashJoin,
  HashSemiJoin,
  Argument,
  SemiApply,
  Apply,
  PatternList,
  Create,
  Merge,
  Set,
  Remove,
  Delete,
  Foreach,
  MultiwayJoin,
  EdgeTypeCount,
  VectorSearch,
  CallProcedure,
};

// The inputs of one node in their fixed order (at most two).
class PlanChildren {
 public:
  void push(const LogicalPlan* child) {
    if (child != nullptr) items_[size_++] = child;
  }
  size_t size() const { return size_; }
  const LogicalPlan* operator[](size_t i) const { return items_[i]; }
  const LogicalPlan* const* begin() const { return items_.data(); }
  const LogicalPlan* const* end() const { return items_.data() + size_; }

 private:
  std::array<const LogicalPlan*, 2> items_{};
  size_t size_ = 0;
};

struct LogicalPlan {
  struct NodeScan {
    std::optional<std::string> label;  // absent: every node
    std::string variable;
    std::vector<PropertyPredicate> predicates;           // all must hold
    std::optional<std::vector<std::string>> projection;  // absent: fetch every property
    bool operator==(const NodeScan&) const = default;
  };
  struct NodeById {
    PlanBox input;
    std::optional<std::string> label;
    std::string variable;
    Expr id;
    bool operator==(const NodeById&) const = default;
  };
  struct NodeByPropertyValue {
    PlanBox input;
    std::string label;  // empty: any label
    std::string variable;
    std::string property;
    Expr value;
    bool non_unique = false;  // set: an equality-index lookup; clear: at most one node
    std::optional<std::vector<std::string>> projection;  // absent: fetch every property
    bool operator==(const NodeByPropertyValue&) const = default;
  };
  struct NodeByPropertyTuple {
    PlanBox input;
    std::string label;  // empty: any label
    std::string variable;
    std::vector<std::string> properties;
    std::vector<Expr> values;  // pairwise with `properties`
    bool operator==(const NodeByPropertyTuple&) const = default;
  };
  struct Expand {
    PlanBox input;
    std::string source;                                  // bound by the input
    std::optional<std::vector<std::string>> edge_types;  // absent: any type
    Direction direction = Direction::Right;
    std::optional<std::string> rel_variable;
    std::string target;
    std::vector<std::string> target_labels;  // the target carries every one of them
    std::optional<VarLength> var_length;     // absent: one hop
    ShortestPathKind shortest_path = ShortestPathKind::None;
    std::optional<std::string> path_variable;
    bool optional = false;      // OPTIONAL MATCH
    bool target_bound = false;  // the target was bound before: check for an edge between both
    bool operator==(const Expand&) const = default;
  };
  struct Filter {
    PlanBox input;
    Expr predicate;
    bool operator==(const Filter&) const = default;
  };
  struct Project {
    PlanBox input;
    std::vector<ProjectItem> items;
    bool distinct = false;
    bool drop_input_bindings = false;  // clear: the items are added to the input's bindings
    bool operator==(const Project&) const = default;
  };
  struct DiscardResult {
    PlanBox input;
    bool operator==(const DiscardResult&) const = default;
  };
  struct Aggregate {
    PlanBox input;
    std::vector<GroupKey> group_keys;
    std::vector<AggregateItem> aggregates;
    bool operator==(const Aggregate&) const = default;
  };
  struct TopN {
    PlanBox input;
    std::vector<SortKey> keys;  // empty: a plain SKIP / LIMIT
    CountValue skip = CountValue::literal(0);
    CountValue limit = CountValue::no_limit();
    bool operator==(const TopN&) const = default;
  };
  struct Distinct {
    PlanBox input;
    bool operator==(const Distinct&) const = default;
  };
  struct Union {
    PlanBox left;
    PlanBox right;
    bool all = false;
    bool operator==(const Union&) const = default;
  };
  struct Unwind {
    PlanBox input;
    Expr list;
    std::string alias;
    bool operator==(const Unwind&) const = default;
  };
  struct Empty {  // one row with no bindings
    bool operator==(const Empty&) const = default;
  };
  struct CrossProduct {
    PlanBox left;
    PlanBox right;
    bool operator==(const CrossProduct&) const = default;
  };
  struct HashJoin {  // `left` is the build side
    PlanBox left;
    PlanBox right;
    std::vector<JoinKey> keys;
    std::optional<Expr> residual;
    bool operator==(const HashJoin&) const = default;
  };
  struct HashSemiJoin {
    PlanBox left;
    PlanBox right;
    std::vector<JoinKey> keys;
    std::optional<Expr> residual;
    bool anti = false;
    bool operator==(const HashSemiJoin&) const = default;
  };
  struct Argument {  // the outer row of a correlated subplan
    std::vector<std::string> variables;
    bool operator==(const Argument&) const = default;
  };
  struct SemiApply {
    PlanBox left;
    PlanBox right;  // run per left row
    bool anti = false;
    bool operator==(const SemiApply&) const = default;
  };
  struct Apply {
    PlanBox left;
    PlanBox right;  // run per left row, joined with it
    bool operator==(const Apply&) const = default;
  };
  struct PatternList {
    PlanBox input;
    PlanBox subplan;  // run per input row
    Expr projection;  // per row of the subplan
    std::string alias;
    bool operator==(const PatternList&) const = default;
  };
  struct Create {
    PlanBox input;
    std::vector<CreatePatternPart> parts;
    bool operator==(const Create&) const = default;
  };
  struct Merge {
    PlanBox input;
    std::vector<CreatePatternPart> parts;
    std::vector<SetItem> on_match;
    std::vector<SetItem> on_create;
    bool operator==(const Merge&) const = default;
  };
  struct Set {
    PlanBox input;
    std::vector<SetItem> items;
    bool operator==(const Set&) const = default;
  };
  struct Remove {
    PlanBox input;
    std::vector<RemoveItem> items;
    bool operator==(const Remove&) const = default;
  };
  struct Delete {
    PlanBox input;
    std::vector<Expr> expressions;
    bool detach = false;
    bool operator==(const Delete&) const = default;
  };
  struct Foreach {
    PlanBox input;
    std::string variable;
    Expr list;
    PlanBox body;  // starts from an Argument; run per list element
    bool operator==(const Foreach&) const = default;
  };
  struct MultiwayJoin {
    std::vector<MultiwayVar> vars;
    std::vector<MultiwayEdge> edges;
    std::vector<size_t> ordering;  // indices into `vars`: the join's variable order
    bool factorize_required = false;
    // Pairs of indices into `edges` whose relationships must differ (hops of one MATCH).
    std::vector<std::pair<size_t, size_t>> distinct_edges;
    bool operator==(const MultiwayJoin&) const = default;
  };
  struct EdgeTypeCount {
    std::vector<std::string> edge_types;
    std::string alias;  // bound to the count
    // Labels the stored start and end node carry (every one; none: any node).
    std::vector<std::string> source_labels;
    std::vector<std::string> target_labels;
    bool scans_targets = false;  // the match scans the end nodes (an incoming hop)
    bool operator==(const EdgeTypeCount&) const = default;
  };
  struct VectorSearch {
    std::optional<std::string> label;
    std::string alias;  // the node variable
    std::string property;
    Expr query;
    CountValue k;
    std::string score_alias;
    std::optional<Expr> filter;
    VectorMetric metric = VectorMetric::Cosine;
    bool operator==(const VectorSearch&) const = default;
  };
  struct CallProcedure {
    std::optional<std::string> namespace_name;  // the dotted prefix; absent for one part
    std::string name;
    std::vector<Expr> arguments;
    std::vector<YieldColumn> yields;
    // The properties the plan reads of the node a search procedure yields (names ascending, each
    // once); absent: every property. Set by the property-projection pass.
    std::optional<std::vector<std::string>> node_projection;
    bool operator==(const CallProcedure&) const = default;
  };

  // In PlanKind's order.
  using Node = std::variant<NodeScan, NodeById, NodeByPropertyValue, NodeByPropertyTuple, Expand,
                            Filter, Project, DiscardResult, Aggregate, TopN, Distinct, Union,
                            Unwind, Empty, CrossProduct, HashJoin, HashSemiJoin, Argument,
                            SemiApply, Apply, PatternList, Create, Merge, Set, Remove, Delete,
                            Foreach, MultiwayJoin, EdgeTypeCount, VectorSearch, CallProcedure>;
  Node node;

  PlanKind kind() const { return static_cast<PlanKind>(node.index()); }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&node);
  }
  template <typename V>
  V* as() {
    return std::get_if<V>(&node);
  }

  // The display name; the flag of the node chooses between the two names of an operator.
  std::string_view name() const;
  // The inputs in their fixed order: (left, right), (input, subplan), (input, body), the input
  // of a unary operator, or none.
  PlanChildren children() const;
  // Inserts the names that rows produced by this plan carry.
  void bound_variables(NameSet& out) const;
  NameSet bound_variables() const;
  // Whether this node or any node below it is a Create, Merge, Set, Remove, Delete or Foreach.
  bool contains_write() const;
  bool is_write_operator() const;

  LogicalPlan clone() const { return *this; }
  bool operator==(const LogicalPlan&) const = default;
};

// A boxed plan node of one operator: box(LogicalPlan::Empty{}).
template <typename V>
PlanBox box(V op) {
  return PlanBox(LogicalPlan{LogicalPlan::Node(std::move(op))});
}

// An OPTIONAL MATCH as lowering writes it, Apply(input, Union all(M, Project[names = NULL]
// (AntiSemiApply(Argument, M)))): the matches M and the names set to null on a row without a
// match. None for any other Apply.
struct OptionalMatchForm {
  const LogicalPlan* matches = nullptr;
  std::vector<std::string> padded;
};
std::optional<OptionalMatchForm> optional_match_form(const LogicalPlan::Apply& apply);

// "db.index.vector.queryNodes" from the parts of a qualified name.
std::string join_qualified_name(const std::vector<parser::Identifier>& parts);

}  // namespace zelkra::query::plan
