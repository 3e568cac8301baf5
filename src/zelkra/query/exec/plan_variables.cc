/*
 * Works out how a logical plan reads each of its variables: whole, by property, by label, by
 * identity, or merely carried along under its own name. analyze_plan_variables walks the plan
 * several times with different Switches and compares the name sets it gets, so a narrower fact
 * such as count_only is the difference of two walks. Further walks over a write's input decide
 * whether the plan changes node state. The PlanVariables methods at the end answer from the
 * finished sets. Names are plain strings without scopes, so one whole read anywhere in the plan
 * counts for every binding of that name.
 */
#include "zelkra/query/exec/plan_variables.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/plan/rels_distinct.h"

namespace zelkra::query::exec {
namespace {

using plan::LogicalPlan;
using LP = LogicalPlan;
using Names = std::set<std::string>;

// What a walk with `reads` set notes beside the names read whole. A name may stand in several
// members at once: `RETURN v, v.k` makes v carried and also puts k among its properties.
struct PropertyReads {
  // Variable name to the property keys read straight from it.
  std::map<std::string, std::set<std::string>> properties;
  Names labels;   // read through labels(v)
  Names carried;  // a projection item or grouping key that is the bare variable, its own alias
  // Set once an expression holds a pattern form. Its inner reads are not descended into, so the
  // sets may lack names and the narrowing that relies on them is given up for the whole plan.
  bool patterns = false;
};

// Selects which weak reads a walk counts. The defaults leave out bare DELETE targets and keep
// count arguments; each set that analyze_plan_variables builds is one combination of these.
struct Switches {
  // Also covers the relationships of a uniqueness test, see filter_predicate.
  bool with_delete_targets = false;
  // Leaves out v in count(v) and count(id(v)), but not in a count of any other expression.
  bool skip_count_arguments = false;
  // Set: `v.k`, id(v) and labels(v) do not read v whole; their properties go here.
  PropertyReads* reads = nullptr;
};

// Hands each direct child expression of `e` to `push` (a null box for absent ones); the
// pattern forms, literals, parameters and variables have none here.
template <class Push>
void push_expr_children(const parser::Expr& e, Push&& push) {
  using E = parser::Expr;
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // A type that no branch names falls through and pushes nothing, so a new expression form
        // with children needs a branch here, or the variables below it go unseen.
        if constexpr (std::is_same_v<N, E::Property>) {
          push(n.base);
        } else if constexpr (std::is_same_v<N, E::Index>) {
          push(n.base);
          push(n.index);
        } else if constexpr (std::is_same_v<N, E::Slice>) {
          push(n.base);
          push(n.from);
          push(n.to);
        } else if constexpr (std::is_same_v<N, E::Unary> || std::is_same_v<N, E::IsNull>) {
          push(n.operand);
        } else if constexpr (std::is_same_v<N, E::Binary> || std::is_same_v<N, E::StringMatch>) {
          push(n.lhs);
          push(n.rhs);
        } else if constexpr (std::is_same_v<N, E::In>) {
          push(n.lhs);
          push(n.list);
        } else if constexpr (std::is_same_v<N, E::FunctionCall> || std::is_same_v<N, E::List>) {
          if constexpr (std::is_same_v<N, E::List>) {
            for (const parser::ExprBox& a : n.items) push(a);
          } else {
            for (const parser::ExprBox& a : n.args) push(a);
          }
        } else if constexpr (std::is_same_v<N, E::Case>) {
          push(n.operand);
          for (const parser::CaseBranch& b : n.branches) {
            push(b.when);
            push(b.then);
          }
          push(n.else_expr);
        } else if constexpr (std::is_same_v<N, E::Map>) {
          for (const parser::MapEntry& m : n.entries) push(m.value);
        } else if constexpr (std::is_same_v<N, E::ListComprehension>) {
          // A name bound inside the expression is not told apart from a plan variable: `[x IN xs |
          // x]` yields both xs and x. The same holds for quantifiers and reduce.
          push(n.list);
          push(n.predicate);
          push(n.projection);
        } else if constexpr (std::is_same_v<N, E::Quantifier>) {
          push(n.list);
          push(n.predicate);
        } else if constexpr (std::is_same_v<N, E::Reduce>) {
          push(n.init);
          push(n.list);
          push(n.expression);
        }
      },
      e.node);
}

// id(v), elementId(v) or labels(v): the v, else none. They read what every node value of v
// carries, whatever its properties.
const parser::Identifier* identity_or_labels_argument(const parser::Expr& e) {
  // Only an unqualified call with exactly one argument and no DISTINCT qualifies; anything else is
  // walked as an ordinary call.
  const auto* call = e.as<parser::Expr::FunctionCall>();
  if (call == nullptr || call->name.size() != 1 || call->args.size() != 1 || call->distinct) {
    return nullptr;
  }
  std::string name = call->name.front().name;
  // Folds ASCII letters only, on a copy, so `ID(v)` and `elementId(v)` match the lower-case names
  // below.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name != "id" && name != "elementid" && name != "labels") return nullptr;
  // Null when the argument is not a bare variable, as in labels(nodes[0]); the caller then
  // descends into the call and finds `nodes` read whole.
  return call->args.front()->as<parser::Expr::Variable>();
}

// collect_expr_variables without the variables read only through `v.k`, id(v), elementId(v) or
// labels(v); the `k`s go to `reads`.
void collect_expr_reads(const parser::Expr& root, Names& out, PropertyReads& reads) {
  using E = parser::Expr;
  // An explicit stack instead of recursion, so a deeply nested expression does not use up the call
  // stack. The visiting order does not matter, since the results are sets.
  std::vector<const E*> stack{&root};
  while (!stack.empty()) {
    const E& e = *stack.back();
    stack.pop_back();
    if (const parser::Identifier* v = identity_or_labels_argument(e)) {
      std::string name = e.as<E::FunctionCall>()->name.front().name;
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // id(v) and elementId(v) leave no trace at all. The `continue` below keeps v from being
      // pushed and then taken for a whole read.
      if (name == "labels") reads.labels.insert(v->name);
      continue;
    }
    if (const auto* p = e.as<E::Property>()) {
      // Only a property taken directly from a variable is split off. For v.a.b the base is itself
      // a property, so the outer step falls through to its children and the next one records key a
      // under v.
      if (const auto* base = p->base ? p->base->as<E::Variable>() : nullptr) {
        reads.properties[base->name].insert(p->key.name);
        continue;
      }
    }
    if (e.as<E::PatternPredicate>() != nullptr || e.as<E::ExistsSubquery>() != nullptr ||
        e.as<E::PatternComprehension>() != nullptr) {
      reads.patterns = true;
    }
    // The rest as collect_expr_variables reads it, one level at a time.
    if (const auto* v = e.as<E::Variable>()) {
      out.insert(v->name);
      continue;
    }
    push_expr_children(e, [&](const parser::ExprBox& box) {
      if (box) stack.push_back(box.get());
    });
  }
}

// For `v.k`, a walk with `reads` set leaves v out of `out` and notes k under v; a walk without it
// puts v in `out`.
void read_expr(const parser::Expr& e, const Switches& s, Names& out) {
  if (s.reads != nullptr) {
    collect_expr_reads(e, out, *s.reads);
  } else {
    collect_expr_variables(e, out);
  }
}

// count(v) or count(id(v)): the v, else none.
const parser::Identifier* counted_variable(const parser::Expr& argument) {
  // Narrower than identity_or_labels_argument: elementId(v) and labels(v) are not accepted here,
  // so a count of them stays an ordinary read of v.
  if (const auto* v = argument.as<parser::Expr::Variable>()) return v;
  const auto* call = argument.as<parser::Expr::FunctionCall>();
  if (call == nullptr || call->name.size() != 1 || call->args.size() != 1 || call->distinct) {
    return nullptr;
  }
  const std::string& name = call->name.front().name;
  // Setting bit 0x20 lower-cases an ASCII letter: 'I' is 0x49 and becomes 0x69, which is 'i'. No
  // bytes other than those two give 0x69, so exactly id, Id, iD and ID pass.
  if (name.size() != 2 || (name[0] | 0x20) != 'i' || (name[1] | 0x20) != 'd') return nullptr;
  return call->args.front()->as<parser::Expr::Variable>();
}

void collect_aggregate(const plan::AggregateCall& call, const Switches& s, Names& out) {
  using AC = plan::AggregateCall;
  if (const auto* c = std::get_if<AC::Count>(&call.call)) {
    // count(*) has no argument and reads no variable.
    if (!c->argument) return;
    if (s.skip_count_arguments && counted_variable(*c->argument) != nullptr) return;
    read_expr(*c->argument, s, out);
    return;
  }
  // Handled apart because it has two expressions, and the generic visit below would read just
  // `argument`.
  if (const auto* p = std::get_if<AC::Percentile>(&call.call)) {
    read_expr(p->argument, s, out);
    read_expr(p->percentile, s, out);
    return;
  }
  std::visit(
      [&](const auto& c) {
        // Tests for a plain expression by its `span` member, so that an alternative without one
        // still compiles and reads nothing.
        if constexpr (requires { c.argument.span; }) read_expr(c.argument, s, out);
      },
      call.call);
}

void collect_set_item(const plan::SetItem& item, const Switches& s, Names& out) {
  std::visit(
      [&](const auto& i) {
        // The variable being set goes straight to `out`, whatever the switches say. `SET v.k = 1`
        // therefore makes v read whole even in the walk that splits off property reads.
        out.insert(i.variable);
        if constexpr (requires { i.value.span; }) read_expr(i.value, s, out);
      },
      item.item);
}

// Reads just the property values of the parts. For `CREATE (a)-[:R {w: b.k}]->(c)` the ends a and
// c are not added here, while b.k is read like any expression.
void collect_parts(const std::vector<plan::CreatePatternPart>& parts, const Switches& s,
                   Names& out) {
  for (const plan::CreatePatternPart& part : parts) {
    std::visit(
        [&](const auto& p) {
          for (const plan::PropertyEntry& e : p.properties.entries) {
            read_expr(e.value, s, out);
          }
        },
        part.part);
  }
}

// The names a Filter's predicate reads. The relationships of a pattern's uniqueness test
// (__rels_distinct) are compared by identity alone: like plain DELETE targets they count as
// read only `with_delete_targets`, and, like id(v), never as read whole (`reads`).
void filter_predicate(const parser::Expr& predicate, const Switches& s, Names& out) {
  // Splitting at AND keeps a uniqueness test apart from its neighbours: in a test over r and q
  // joined with `r.w > 1`, the second term still counts as a read of r.
  for (const parser::Expr* term : plan::and_terms(predicate)) {
    const std::optional<std::vector<std::string>> identities = plan::rels_distinct_names(*term);
    if (!identities) {
      read_expr(*term, s, out);
    } else if (s.with_delete_targets && s.reads == nullptr) {
      out.insert(identities->begin(), identities->end());
    }
  }
}

// The names one node's own fields read.
void collect_node(const LogicalPlan& node, const Switches& s, Names& out) {
  // Covers the operator's own fields and not its inputs, which walk_plan visits. A node has one
  // kind, so at most one of the tests below matches it.
  auto expr = [&](const parser::Expr& e) { read_expr(e, s, out); };
  if (const auto* n = node.as<LP::NodeById>()) expr(n->id);
  if (const auto* n = node.as<LP::NodeByPropertyValue>()) expr(n->value);
  if (const auto* n = node.as<LP::NodeByPropertyTuple>()) {
    for (const parser::Expr& e : n->values) expr(e);
  }
  if (const auto* n = node.as<LP::Filter>()) filter_predicate(n->predicate, s, out);
  // With `reads`, `WITH v` and grouping on `v` under its own name carry v rather than read it.
  auto item = [&](const plan::ProjectItem& i) {
    const auto* v = i.expr.as<parser::Expr::Variable>();
    // `WITH v AS w` fails this test and reads v whole: later reads of w are not traced back to v,
    // so nothing would tell which properties of v they need.
    if (s.reads != nullptr && v != nullptr && v->name == i.alias) {
      s.reads->carried.insert(v->name);
    } else {
      expr(i.expr);
    }
  };
  if (const auto* n = node.as<LP::Project>()) {
    for (const plan::ProjectItem& i : n->items) item(i);
  }
  if (const auto* n = node.as<LP::Aggregate>()) {
    for (const plan::GroupKey& k : n->group_keys) item(k);
    for (const plan::AggregateItem& a : n->aggregates) collect_aggregate(a.call, s, out);
  }
  if (const auto* n = node.as<LP::TopN>()) {
    for (const plan::SortKey& k : n->keys) expr(k.expr);
  }
  if (const auto* n = node.as<LP::Unwind>()) expr(n->list);
  if (const auto* n = node.as<LP::PatternList>()) expr(n->projection);
  // Both sides of every key count, and so does the residual condition, so a name used merely to
  // match rows is still seen as read.
  auto join = [&](const std::vector<plan::JoinKey>& keys, const std::optional<parser::Expr>& r) {
    for (const plan::JoinKey& k : keys) {
      expr(k.left);
      expr(k.right);
    }
    if (r) expr(*r);
  };
  if (const auto* n = node.as<LP::HashJoin>()) join(n->keys, n->residual);
  if (const auto* n = node.as<LP::HashSemiJoin>()) join(n->keys, n->residual);
  if (const auto* n = node.as<LP::Create>()) collect_parts(n->parts, s, out);
  if (const auto* n = node.as<LP::Merge>()) {
    collect_parts(n->parts, s, out);
    for (const plan::SetItem& i : n->on_create) collect_set_item(i, s, out);
    for (const plan::SetItem& i : n->on_match) collect_set_item(i, s, out);
  }
  if (const auto* n = node.as<LP::Set>()) {
    for (const plan::SetItem& i : n->items) collect_set_item(i, s, out);
  }
  if (const auto* n = node.as<LP::Remove>()) {
    for (const plan::RemoveItem& i : n->items) {
      // As with SET, the variable counts as read in every walk.
      std::visit([&](const auto& r) { out.insert(r.variable); }, i.item);
    }
  }
  if (const auto* n = node.as<LP::Delete>()) {
    for (const parser::Expr& e : n->expressions) {
      // `DELETE v` is counted when the switch asks for it, while a computed target such as `DELETE
      // m.node` is counted in every walk, because its expression must be evaluated.
      if (s.with_delete_targets || e.as<parser::Expr::Variable>() == nullptr) expr(e);
    }
  }
  if (const auto* n = node.as<LP::Foreach>()) expr(n->list);
  if (const auto* n = node.as<LP::VectorSearch>()) expr(n->query);
  if (const auto* n = node.as<LP::CallProcedure>()) {
    for (const parser::Expr& e : n->arguments) expr(e);
  }
}

// Visits every node, each before its inputs, inputs in children order.
template <typename Visit>
void walk_plan(const LogicalPlan& root, Visit&& visit) {
  std::vector<const LogicalPlan*> stack{&root};
  while (!stack.empty()) {
    const LogicalPlan* node = stack.back();
    stack.pop_back();
    visit(*node);
    const plan::PlanChildren children = node->children();
    // Pushed last to first, so the first child is popped first: with two children, index 1 goes on
    // the stack, then index 0. The test runs before the decrement takes effect, so a node without
    // children pushes nothing.
    for (size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
  }
}

// Gathers the names of all operators into one set, which tells neither where a name was read nor
// how often.
Names collect_plan_variables(const LogicalPlan& plan, Switches s) {
  Names out;
  walk_plan(plan, [&](const LogicalPlan& node) { collect_node(node, s, out); });
  return out;
}

// The relationship and node variables bound below a write, for the relationship-only test.
struct BoundKinds {
  Names relationships;
  Names nodes;

  void add_parts(const std::vector<plan::CreatePatternPart>& parts) {
    for (const plan::CreatePatternPart& part : parts) {
      if (const auto* n = std::get_if<plan::CreatePatternPart::Node>(&part.part)) {
        nodes.insert(n->variable);
      } else {
        // Relies on a part being either a Node or a Relationship; std::get would throw for a third
        // kind.
        const auto& r = std::get<plan::CreatePatternPart::Relationship>(part.part);
        if (r.variable) relationships.insert(*r.variable);
        // The ends of a relationship are nodes even when an operator further down bound them.
        nodes.insert(r.left);
        nodes.insert(r.right);
      }
    }
  }
  // True just for names known as a relationship and not also seen as a node. An unknown name, such
  // as x from `WITH r AS x`, fails, so callers lean towards reporting a node write.
  bool passes(const std::string& name) const {
    return relationships.count(name) != 0 && nodes.count(name) == 0;
  }
};

// Operators that are not listed add no names. A variable bound by one of them is in neither set,
// and passes() then rejects it.
BoundKinds bound_kinds(const LogicalPlan& input) {
  BoundKinds b;
  walk_plan(input, [&](const LogicalPlan& node) {
    if (const auto* n = node.as<LP::NodeScan>()) b.nodes.insert(n->variable);
    if (const auto* n = node.as<LP::NodeById>()) b.nodes.insert(n->variable);
    if (const auto* n = node.as<LP::NodeByPropertyValue>()) b.nodes.insert(n->variable);
    if (const auto* n = node.as<LP::Expand>()) {
      if (n->rel_variable) b.relationships.insert(*n->rel_variable);
      b.nodes.insert(n->target);
    }
    if (const auto* n = node.as<LP::Create>()) b.add_parts(n->parts);
    if (const auto* n = node.as<LP::Merge>()) b.add_parts(n->parts);
    if (const auto* n = node.as<LP::MultiwayJoin>()) {
      for (const plan::MultiwayVar& v : n->vars) b.nodes.insert(v.name);
    }
    if (const auto* n = node.as<LP::VectorSearch>()) b.nodes.insert(n->alias);
  });
  return b;
}

// A CREATE or MERGE made of relationship parts alone gives false, since it adds no node.
bool has_node_part(const std::vector<plan::CreatePatternPart>& parts) {
  for (const plan::CreatePatternPart& p : parts) {
    if (std::holds_alternative<plan::CreatePatternPart::Node>(p.part)) return true;
  }
  return false;
}

bool set_items_touch_nodes(const std::vector<plan::SetItem>& items, const BoundKinds& b) {
  for (const plan::SetItem& item : items) {
    // Only nodes have labels, so the variable need not be looked up.
    if (std::holds_alternative<plan::SetItem::Labels>(item.item)) return true;
    const bool passes = std::visit([&](const auto& i) { return b.passes(i.variable); }, item.item);
    if (!passes) return true;
  }
  return false;
}

// The write operator's own rule; the flag of the whole plan is true when any node's rule is (a
// node without a rule defers to its inputs).
bool node_writes_node_state(const LogicalPlan& node) {
  const plan::PlanChildren children = node.children();
  // A lambda, so that the input is walked just for the rules that need it. Without an input the
  // sets are empty, and every target is treated as a possible node.
  auto input_kinds = [&] { return children.size() ? bound_kinds(*children[0]) : BoundKinds{}; };
  if (const auto* n = node.as<LP::Create>()) return has_node_part(n->parts);
  if (const auto* n = node.as<LP::Merge>()) {
    if (has_node_part(n->parts)) return true;
    BoundKinds b = input_kinds();
    // ON CREATE and ON MATCH may set what the MERGE itself binds. In `MERGE (a)-[r:R]->(b) ON
    // CREATE SET r.w = 1` with a and b bound before, r is known as a relationship only through
    // this line.
    b.add_parts(n->parts);
    return set_items_touch_nodes(n->on_create, b) || set_items_touch_nodes(n->on_match, b);
  }
  if (const auto* n = node.as<LP::Set>()) return set_items_touch_nodes(n->items, input_kinds());
  if (const auto* n = node.as<LP::Remove>()) {
    const BoundKinds b = input_kinds();
    for (const plan::RemoveItem& item : n->items) {
      if (std::holds_alternative<plan::RemoveItem::Labels>(item.item)) return true;
      const auto& p = std::get<plan::RemoveItem::Property>(item.item);
      if (!b.passes(p.variable)) return true;
    }
    return false;
  }
  if (const auto* n = node.as<LP::Delete>()) {
    // Detaching is meant for nodes, so the targets are not examined.
    if (n->detach) return true;
    const BoundKinds b = input_kinds();
    for (const parser::Expr& e : n->expressions) {
      const auto* v = e.as<parser::Expr::Variable>();
      // The kind of a computed target is not known from the plan, so it counts as a node.
      if (v == nullptr || !b.passes(v->name)) return true;
    }
    return false;
  }
  return false;
}

// Whether the plan's rows pass a LIMIT on their way out: from the root down through
// projections, filters and DISTINCT to a TopN with a limit.
bool rows_bounded_by_limit(const LogicalPlan& root) {
  const LogicalPlan* node = &root;
  for (;;) {
    if (const auto* t = node->as<LP::TopN>()) {
      // as_literal() gives null for a limit that is not a literal. Its value is unknown here, yet
      // the rows do pass a limit, so that case counts as bounded. A literal kNoLimit bounds
      // nothing, and the search goes on below.
      const uint64_t* literal = t->limit.as_literal();
      if (literal == nullptr || *literal != plan::CountValue::kNoLimit) return true;
      node = t->input.get();
    } else if (const auto* p = node->as<LP::Project>()) {
      node = p->input.get();
    } else if (const auto* f = node->as<LP::Filter>()) {
      node = f->input.get();
    } else if (const auto* d = node->as<LP::Distinct>()) {
      node = d->input.get();
    } else {
      // Any other operator, an Aggregate or a join for example, ends the search: a LIMIT below it
      // says nothing definite about the number of rows above it.
      return false;
    }
  }
}

// The names of the rows the plan returns, when its root projects or groups them; none when they
// are not known (a UNION, a projection that keeps its input's bindings).
std::optional<Names> returned_names(const LogicalPlan& root) {
  const LogicalPlan* node = &root;
  for (;;) {
    // TopN, Filter and Distinct pass rows on under the same names, so the names are decided
    // further down.
    if (const auto* t = node->as<LP::TopN>()) {
      node = t->input.get();
    } else if (const auto* f = node->as<LP::Filter>()) {
      node = f->input.get();
    } else if (const auto* d = node->as<LP::Distinct>()) {
      node = d->input.get();
    } else if (const auto* p = node->as<LP::Project>()) {
      // Such a projection also returns names that its items do not list, so the set would be
      // incomplete.
      if (!p->drop_input_bindings) return std::nullopt;
      Names names;
      for (const plan::ProjectItem& item : p->items) names.insert(item.alias);
      return names;
    } else if (const auto* a = node->as<LP::Aggregate>()) {
      Names names;
      for (const plan::GroupKey& key : a->group_keys) names.insert(key.alias);
      for (const plan::AggregateItem& item : a->aggregates) names.insert(item.alias);
      return names;
    } else {
      return std::nullopt;
    }
  }
}

bool writes_node_state(const LogicalPlan& plan) {
  bool any = false;
  // Once `any` is true the rule is no longer evaluated, though the walk itself runs to the end.
  walk_plan(plan, [&](const LogicalPlan& node) { any = any || node_writes_node_state(node); });
  return any;
}

}  // namespace

// Adds to `out` without clearing it, so callers can gather several expressions in one set. Unlike
// collect_expr_reads it counts v for `v.k` as well: `a.x + size(b)` gives a and b.
void collect_expr_variables(const parser::Expr& root, std::set<std::string>& out) {
  using E = parser::Expr;
  std::vector<const E*> stack{&root};
  while (!stack.empty()) {
    const E& e = *stack.back();
    stack.pop_back();
    if (const auto* v = e.as<E::Variable>()) {
      out.insert(v->name);
      continue;
    }
    push_expr_children(e, [&](const parser::ExprBox& box) {
      if (box) stack.push_back(box.get());
    });
  }
}

// Takes no Switches: the variable in count(v) is included, and so is a grouping key that is a bare
// variable.
void collect_aggregate_variables(const plan::LogicalPlan::Aggregate& a,
                                 std::set<std::string>& names) {
  for (const plan::GroupKey& k : a.group_keys) collect_expr_variables(k.expr, names);
  for (const plan::AggregateItem& item : a.aggregates) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            if (c.argument) collect_expr_variables(*c.argument, names);
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Percentile>) {
            collect_expr_variables(c.argument, names);
            collect_expr_variables(c.percentile, names);
          } else {
            // Every remaining alternative must have a plain expression named `argument`, or this
            // does not compile.
            collect_expr_variables(c.argument, names);
          }
        },
        item.call.call);
  }
}

PlanVariables analyze_plan_variables(const LogicalPlan& plan) {
  PlanVariables v;
  // The widest set. value_referenced below differs by leaving out names that are merely deleted or
  // compared for uniqueness, so it is a subset of this one.
  v.referenced = collect_plan_variables(plan, {true, false});
  v.value_referenced = collect_plan_variables(plan, {false, false});
  // Same switches as `referenced` except for count arguments, so a name missing here but present
  // there is read by counts alone.
  const Names all_but_count = collect_plan_variables(plan, {true, true});
  Names count_candidates;
  walk_plan(plan, [&](const LogicalPlan& node) {
    if (const auto* e = node.as<LP::Expand>()) {
      // `(a)-[*0..2]->(b)` can bind b to a itself, so a's value may be needed under the name b,
      // even where nothing reads a.
      if (e->var_length && e->var_length->min == 0) v.zero_hop_sources.insert(e->source);
      // A lower bound given by a parameter may resolve to 0.
      if (e->var_length && e->var_length->min_parameter) v.zero_hop_sources.insert(e->source);
      // A path carries its end nodes whole, so whoever binds them first must read them.
      if (e->path_variable) {
        v.path_nodes.insert(e->source);
        v.path_nodes.insert(e->target);
      }
    }
    if (const auto* a = node.as<LP::Aggregate>()) {
      for (const plan::AggregateItem& item : a->aggregates) {
        const auto* c = std::get_if<plan::AggregateCall::Count>(&item.call.call);
        if (c == nullptr || !c->argument) continue;
        if (const parser::Identifier* id = counted_variable(*c->argument)) {
          count_candidates.insert(id->name);
        }
      }
    }
  });
  for (const std::string& name : count_candidates) {
    // For `RETURN count(n)`, n is in `referenced` and not in `all_but_count`, so it is count-only.
    // With `RETURN count(n), n.age` it is in both and is left out.
    if (v.referenced.count(name) != 0 && all_but_count.count(name) == 0) {
      v.count_only.insert(name);
    }
  }
  v.writes_node_state = writes_node_state(plan);
  PropertyReads reads;
  // Fills `reads` as it goes, so it must run before the members of `reads` are moved out below.
  v.whole_reads = collect_plan_variables(plan, {true, true, &reads});
  v.properties_read = std::move(reads.properties);
  v.reads_patterns = reads.patterns;
  v.carried = std::move(reads.carried);
  // With pattern forms in the plan, deferred_whole, label_reads and identity_only all stay empty.
  if (!v.reads_patterns) {
    // A name the plan does not return is never read whole; one it returns is read whole again
    // for the returned rows, which pays when a LIMIT bounds them.
    const bool bounded = rows_bounded_by_limit(plan);
    // A plan that writes gets no `returned` names, so a LIMIT is then the only ground for
    // deferring a whole read.
    bool writes = false;
    walk_plan(plan, [&](const LogicalPlan& node) { writes = writes || node.is_write_operator(); });
    const std::optional<Names> returned = !writes && core::env_cache_switch("ZELKRA_GROUP_BY_ID")
                                              ? returned_names(plan)
                                              : std::nullopt;
    for (const std::string& name : v.carried) {
      // Example: in `MATCH (a)-->(m) WITH m, count(*) AS c RETURN c`, m is carried as a grouping
      // key, is read whole nowhere and is not returned. It is deferred even without a LIMIT,
      // provided the switch is on.
      if (v.whole_reads.count(name) == 0 && v.zero_hop_sources.count(name) == 0 &&
          v.path_nodes.count(name) == 0 && (bounded || (returned && returned->count(name) == 0))) {
        v.deferred_whole.insert(name);
      }
    }
    v.label_reads = std::move(reads.labels);
    // A bound target's labels are tested on its value; a labelled scan or join of a name counts
    // too, in case it meets the name bound before.
    walk_plan(plan, [&](const LogicalPlan& node) {
      const auto* e = node.as<LP::Expand>();
      if (e != nullptr && e->target_bound && !e->target_labels.empty()) {
        v.label_reads.insert(e->target);
      }
      if (const auto* n = node.as<LP::NodeScan>(); n != nullptr && n->label) {
        v.label_reads.insert(n->variable);
      }
      if (const auto* n = node.as<LP::NodeById>(); n != nullptr && n->label) {
        v.label_reads.insert(n->variable);
      }
      // The label is a plain string here, where empty means none, while the other operators hold
      // an optional.
      if (const auto* n = node.as<LP::NodeByPropertyValue>(); n != nullptr && !n->label.empty()) {
        v.label_reads.insert(n->variable);
      }
      if (const auto* n = node.as<LP::MultiwayJoin>()) {
        for (const plan::MultiwayVar& var : n->vars) {
          if (var.label) v.label_reads.insert(var.name);
        }
      }
    });
    if (returned && core::env_cache_switch("ZELKRA_CARRIED_IDENTITY")) {
      for (const std::string& name : v.deferred_whole) {
        // Of the deferred names, those with no label test, no property read and no place in the
        // result need nothing but their id. This must follow the walk above, which completes
        // label_reads.
        if (returned->count(name) == 0 && v.label_reads.count(name) == 0 &&
            v.properties_read.count(name) == 0) {
          v.identity_only.insert(name);
        }
      }
    }
  }
  return v;
}

// Gives 0 when nothing refers to the relationship, 1 when its value is read or a path holds it,
// and 2 when it is referenced without its value, as by `DELETE r`. The value test comes first
// because a name in value_referenced is in `referenced` too.
uint8_t PlanVariables::relationship_mode(const std::optional<std::string>& rel,
                                         const std::optional<std::string>& path) const {
  if (path) return 1;
  if (!rel) return 0;
  if (value_referenced.count(*rel) != 0) return 1;
  if (referenced.count(*rel) != 0) return 2;
  return 0;
}

// Whether the target can be bound without reading its node: nothing refers to it, it is only
// counted, or only its identity is carried. An absent max_hops is accepted like a maximum of 1.
bool PlanVariables::target_can_be_stub(const std::string& target,
                                       const std::optional<std::string>& path,
                                       std::optional<uint32_t> max_hops, bool target_bound) const {
  if (path || target_bound) return false;
  if (referenced.count(target) != 0 && count_only.count(target) == 0) {
    // This branch need not test zero_hop_sources or path_nodes as the code below does:
    // identity_only is drawn from deferred_whole, which already excludes both.
    if (identity_only.count(target) == 0) return false;
    if (max_hops && *max_hops != 1) return false;
    core::profile::record("Expand.carried_identity", 0);
    return true;
  }
  if (zero_hop_sources.count(target) != 0) return false;
  if (path_nodes.count(target) != 0) return false;
  return !max_hops || *max_hops == 1;
}

// None means the node must be read whole, while an empty list means that no property is needed. A
// target that is only counted gets the empty list, since the walk behind whole_reads skips count
// arguments.
std::optional<std::vector<std::string>> PlanVariables::target_projection(
    const std::string& target, const std::optional<std::string>& path, bool target_bound) const {
  if (path || target_bound || reads_patterns) return std::nullopt;
  // A zero-hop walk from the target binds its value to another name, which may be read whole.
  if (whole_reads.count(target) != 0 || carried.count(target) != 0 ||
      path_nodes.count(target) != 0 || zero_hop_sources.count(target) != 0) {
    return std::nullopt;
  }
  return read_properties(target);
}

// The keys come from a std::set, so they are sorted and free of duplicates. A name read whole with
// no `v.k` gives an empty list too, so whole_reads has to be checked before relying on it, as
// target_projection does.
std::vector<std::string> PlanVariables::read_properties(const std::string& name) const {
  const auto it = properties_read.find(name);
  if (it == properties_read.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

}  // namespace zelkra::query::exec
