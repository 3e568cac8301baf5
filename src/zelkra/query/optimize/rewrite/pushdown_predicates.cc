/*
 * Sinks filter terms through a plan by recursion. pushdown_predicates picks one rule by operator
 * kind; the rule divides the pending terms into those its inputs can evaluate and those that must
 * stay, recurses with the first group and has place_above wrap the second in a new Filter. Filters
 * met on the way only add their conjuncts to the pending list and disappear, and a NodeScan
 * absorbs what scan_predicate can translate. Each rule owns the plan it is given: it takes an
 * input out, stores the rewritten one back, and only then moves the plan on. The per-row subplans
 * of Apply and SemiApply go through the narrower push_scan_terms instead.
 */
#include "zelkra/query/optimize/rewrite/pushdown_predicates.h"

#include <map>
#include <optional>
#include <string>

#include "zelkra/query/optimize/analysis/expression_variables.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/rewrite/normalize.h"
#include "zelkra/query/plan/substitute_variables.h"

namespace zelkra::query::optimize {

namespace {

// The rules are kept out of line so that each level of the recursion costs only the frames of
// the dispatch and of one rule (sanitizer builds give every inlined local its own stack slot).
using LP = LogicalPlan;
using parser::BinaryOp;
using parser::Expr;
using plan::PropertyPredicate;
using Terms = std::vector<Expr>;
using catalog::StatScalar;

// With no terms left the plan comes back bare, so a Filter whose terms all moved leaves nothing
// behind.
LogicalPlan place_above(LogicalPlan plan, Terms terms) {
  std::optional<Expr> predicate = join_conjuncts(std::move(terms));
  if (!predicate) return plan;
  return LogicalPlan{LP::Filter{PlanBox(std::move(plan)), std::move(*predicate)}};
}

// An empty `a` is a subset of every `b`, so a term that reads no variable passes this test: a
// Union, for example, takes it into both branches.
bool subset(const NameSet& a, const NameSet& b) {
  for (const std::string& x : a) {
    if (b.count(x) == 0) return false;
  }
  return true;
}

// An empty set intersects nothing, the opposite outcome to subset for a term without variables;
// join_rule therefore keeps such a term above the join.
bool intersects(const NameSet& a, const NameSet& b) {
  for (const std::string& x : a) {
    if (b.count(x) != 0) return true;
  }
  return false;
}

// ---- scan predicates ----

// The key k of `v.k` written directly on the variable `v`.
const std::string* own_property(const parser::ExprBox& e, const std::string& v) {
  // For n.address.city the base of the outer Property is another Property, not a Variable, so the
  // result is null and the term stays in a Filter. The returned pointer points into the expression
  // and must be used before the term is moved or destroyed.
  const auto* p = e ? e->as<Expr::Property>() : nullptr;
  const auto* base = p != nullptr && p->base ? p->base->as<Expr::Variable>() : nullptr;
  if (base == nullptr || base->name != v) return nullptr;
  return &p->key.name;
}

// A Null literal and an operand that is no literal both give nullopt, which callers read as "not a
// scan predicate". Where the two must be told apart, as in an IN list, is_null_literal is asked
// first.
std::optional<StatScalar> scalar(const parser::ExprBox& e) {
  const auto* lit = e ? e->as<Expr::Literal>() : nullptr;
  if (lit == nullptr) return std::nullopt;
  switch (lit->kind()) {
    case parser::Literal::Kind::Integer:
      return StatScalar::of<StatScalar::Type::Int64>(std::get<int64_t>(lit->value));
    case parser::Literal::Kind::Float:
      return StatScalar::of<StatScalar::Type::Float64>(std::get<double>(lit->value));
    case parser::Literal::Kind::String:
      return StatScalar::of<StatScalar::Type::Utf8>(std::get<std::string>(lit->value));
    case parser::Literal::Kind::Bool:
      return StatScalar::of<StatScalar::Type::Bool>(std::get<bool>(lit->value));
    case parser::Literal::Kind::Null:
      return std::nullopt;
  }
  return std::nullopt;
}

// The name of a parameter operand, resolved by the executor once per query.
const std::string* parameter_name(const parser::ExprBox& e) {
  const auto* p = e ? e->as<Expr::Parameter>() : nullptr;
  return p == nullptr ? nullptr : &p->name;
}

// Only the parameter's name is stored and no value is set here, so the plan does not depend on
// what the query is run with.
PropertyPredicate with_parameter(PropertyPredicate::Op op, const std::string& property,
                                 const std::string& parameter) {
  PropertyPredicate p;
  p.op = op;
  p.property = property;
  p.parameter = parameter;
  return p;
}

bool is_null_literal(const parser::ExprBox& e) {
  const auto* lit = e ? e->as<Expr::Literal>() : nullptr;
  return lit != nullptr && lit->kind() == parser::Literal::Kind::Null;
}

PropertyPredicate::Op string_match_op(parser::StringMatchOp op) {
  switch (op) {
    case parser::StringMatchOp::StartsWith:
      return PropertyPredicate::Op::StartsWith;
    case parser::StringMatchOp::EndsWith:
      return PropertyPredicate::Op::EndsWith;
    case parser::StringMatchOp::Contains:
      break;
  }
  return PropertyPredicate::Op::Contains;
}

// With the property on the right the comparison is mirrored: 30 < n.age arrives as Lt and becomes
// Gt, that is n.age > 30. Eq reads the same both ways. `<>` has no entry because scan_tree turns
// it into NOT of Eq, and the remaining operators give nullopt.
std::optional<PropertyPredicate::Op> compare_op(BinaryOp op, bool property_on_left) {
  using Op = PropertyPredicate::Op;
  switch (op) {
    case BinaryOp::Eq:
      return Op::Eq;
    case BinaryOp::Lt:
      return property_on_left ? Op::Lt : Op::Gt;
    case BinaryOp::Le:
      return property_on_left ? Op::Le : Op::Ge;
    case BinaryOp::Gt:
      return property_on_left ? Op::Gt : Op::Lt;
    case BinaryOp::Ge:
      return property_on_left ? Op::Ge : Op::Le;
    default:
      return std::nullopt;
  }
}

// Declared ahead because scan_tree and scan_predicate call each other, one level of the expression
// at a time. The default for in_tree belongs to this declaration: callers outside the tree omit
// it, and scan_tree passes true.
std::optional<PropertyPredicate> scan_predicate(const Expr& term, const std::string& v,
                                                bool in_tree = false);

// AND, OR, XOR and NOT over terms that are scan predicates themselves, as one boolean tree
// (nested ANDs, ORs and XORs flattened); `<>` as the NOT of `=`, which it is under Null too.
std::optional<PropertyPredicate> scan_tree(const Expr& term, const std::string& v) {
  using Op = PropertyPredicate::Op;
  if (const auto* u = term.as<Expr::Unary>()) {
    if (u->op != parser::UnaryOp::Not || !u->operand) return std::nullopt;
    std::optional<PropertyPredicate> inner = scan_predicate(*u->operand, v, true);
    if (!inner) return std::nullopt;
    std::vector<PropertyPredicate> terms;
    terms.push_back(std::move(*inner));
    return PropertyPredicate::combine(Op::Not, std::move(terms));
  }
  const auto* b = term.as<Expr::Binary>();
  if (b == nullptr || !b->lhs || !b->rhs) return std::nullopt;
  if (b->op == BinaryOp::Ne) {
    // n.x <> 3 is rebuilt as n.x = 3 and sent through the ordinary comparison path, so literals,
    // parameters and swapped sides need no handling of their own here.
    Expr eq{Expr::Binary{BinaryOp::Eq, b->lhs, b->rhs}, term.span};
    std::optional<PropertyPredicate> inner = scan_predicate(eq, v, true);
    if (!inner) return std::nullopt;
    std::vector<PropertyPredicate> terms;
    terms.push_back(std::move(*inner));
    return PropertyPredicate::combine(Op::Not, std::move(terms));
  }
  // Xor is also what any other operator gets at this point; the check that follows returns before
  // the value is used for one of those.
  const Op op = b->op == BinaryOp::And ? Op::And : b->op == BinaryOp::Or ? Op::Or : Op::Xor;
  if (b->op != BinaryOp::And && b->op != BinaryOp::Or && b->op != BinaryOp::Xor) {
    return std::nullopt;
  }
  std::vector<PropertyPredicate> terms;
  for (const parser::ExprBox* side : {&b->lhs, &b->rhs}) {
    std::optional<PropertyPredicate> p = scan_predicate(**side, v, true);
    // The translation is all or nothing. In n.a = 1 OR n.b = m.c the right side has no scan form,
    // so the whole OR stays in the Filter; keeping only the left side would drop nodes that the
    // right side accepts.
    if (!p) return std::nullopt;
    // (a OR b) OR c yields Or[a, b] for the left side; its terms are spliced in, then c is added,
    // giving Or[a, b, c]. A child with a different operator stays one nested term.
    if (p->op == op) {
      for (PropertyPredicate& t : p->terms) terms.push_back(std::move(t));
    } else {
      terms.push_back(std::move(*p));
    }
  }
  return PropertyPredicate::combine(op, std::move(terms));
}

// The scan predicate that `term` is on the scanned variable `v`, if it has one of the shapes.
// Inside a boolean tree (`in_tree`) an IN list keeps its Nulls, which make a miss Null.
std::optional<PropertyPredicate> scan_predicate(const Expr& term, const std::string& v,
                                                bool in_tree) {
  // A plain comparison such as n.x = 3 is no tree, so nullopt here means trying the simple shapes
  // below. An AND or OR that failed to translate comes through as well and is turned away by
  // compare_op.
  if (std::optional<PropertyPredicate> tree = scan_tree(term, v)) return tree;
  if (const auto* n = term.as<Expr::IsNull>()) {
    if (const std::string* k = own_property(n->operand, v)) {
      return PropertyPredicate::is_null(*k, n->negated);
    }
    return std::nullopt;
  }
  if (const auto* in = term.as<Expr::In>()) {
    const std::string* k = own_property(in->lhs, v);
    // The list can be a parameter as a whole, as in n.x IN $ids. A parameter inside a literal list
    // is no scalar and makes the term fail below.
    if (const std::string* name = parameter_name(in->list); k != nullptr && name != nullptr) {
      return with_parameter(PropertyPredicate::Op::In, *k, *name);
    }
    const auto* items = in->list ? in->list->as<Expr::List>() : nullptr;
    if (k == nullptr || items == nullptr) return std::nullopt;
    std::vector<StatScalar> values;
    bool has_null = false;
    for (const parser::ExprBox& item : items->items) {
      // A Null element makes no node's test true, so a scan's own list leaves it out.
      if (is_null_literal(item)) {
        // Under a NOT the difference shows: for n.x = 2, NOT n.x IN [1, null] is NOT Null, which
        // is Null and rejects the node. With the Null forgotten, the miss would be false, the NOT
        // true and the node kept. At the top level false and Null both reject it.
        has_null = in_tree;
        continue;
      }
      std::optional<StatScalar> value = scalar(item);
      // One element that is not a literal, as in n.x IN [1, m.y], gives up the whole list, since a
      // shorter list would miss matches.
      if (!value) return std::nullopt;
      values.push_back(std::move(*value));
    }
    PropertyPredicate p = PropertyPredicate::in(*k, std::move(values));
    p.has_null = has_null;
    return p;
  }
  if (const auto* m = term.as<Expr::StringMatch>()) {
    // Only a String operand: any other gives Null on every node, which the Filter keeps doing.
    const std::string* k = own_property(m->lhs, v);
    if (const std::string* name = parameter_name(m->rhs); k != nullptr && name != nullptr) {
      return with_parameter(string_match_op(m->op), *k, *name);
    }
    std::optional<StatScalar> value = scalar(m->rhs);
    if (k == nullptr || !value || value->type() != StatScalar::Type::Utf8) return std::nullopt;
    return PropertyPredicate::compare(string_match_op(m->op), *k, std::move(*value));
  }
  if (const auto* b = term.as<Expr::Binary>()) {
    const std::string* left = own_property(b->lhs, v);
    // If both sides are properties of v, as in n.a = n.b, the left one is chosen and the right one
    // is neither parameter nor literal, so the term ends as nullopt.
    const std::string* k = left != nullptr ? left : own_property(b->rhs, v);
    if (k == nullptr) return std::nullopt;
    const parser::ExprBox& other = left != nullptr ? b->rhs : b->lhs;
    std::optional<PropertyPredicate::Op> op = compare_op(b->op, left != nullptr);
    if (const std::string* name = parameter_name(other); op && name != nullptr) {
      return with_parameter(*op, *k, *name);
    }
    std::optional<StatScalar> value = scalar(other);
    // This also covers n.x = null, since scalar gives nothing for a Null literal, and operators
    // that compare_op does not know.
    if (!value || !op) return std::nullopt;
    return PropertyPredicate::compare(*op, *k, std::move(*value));
  }
  return std::nullopt;
}

// The conjuncts join the terms from above and the Filter node itself is dropped. Pending [n.x = 1]
// meeting Filter(n.y > 2 AND m.z = 3) continues as [n.x = 1, n.y > 2, m.z = 3].
[[gnu::noinline]] LogicalPlan filter_rule(LogicalPlan plan, Terms pending) {
  auto& f = *plan.as<LP::Filter>();
  split_conjuncts(f.predicate, pending);
  return pushdown_predicates(take(f.input), std::move(pending));
}

// New predicates are added to those the scan already holds, and a node must pass them all. A term
// is moved only when no predicate came of it, and `scan` refers into `plan`, so the plan is moved
// last.
[[gnu::noinline]] LogicalPlan scan_rule(LogicalPlan plan, Terms pending) {
  auto& scan = *plan.as<LP::NodeScan>();
  Terms rest;
  for (Expr& term : pending) {
    if (auto p = scan_predicate(term, scan.variable)) {
      scan.predicates.push_back(std::move(*p));
    } else {
      rest.push_back(std::move(term));
    }
  }
  return place_above(std::move(plan), std::move(rest));
}

// ---- operators that introduce names ----

NameSet introduced_names(const LogicalPlan& plan) {
  // Reads names from the six kinds that are sent to introducing_rule; for any other kind the set
  // is empty and no term would be held back.
  NameSet out;
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, LP::NodeById> ||
                      std::is_same_v<N, LP::NodeByPropertyValue> ||
                      std::is_same_v<N, LP::NodeByPropertyTuple>) {
          out.insert(n.variable);
        } else if constexpr (std::is_same_v<N, LP::Expand>) {
          // A bound target (a pattern closing on a node of its own) is no new name.
          if (!n.target_bound) out.insert(n.target);
          if (n.rel_variable) out.insert(*n.rel_variable);
          if (n.path_variable) out.insert(*n.path_variable);
        } else if constexpr (std::is_same_v<N, LP::Unwind> || std::is_same_v<N, LP::PatternList>) {
          out.insert(n.alias);
        }
      },
      plan.node);
  return out;
}

// The input of a one-input operator, the `left` of Apply (only called on those).
PlanBox& first_input(LogicalPlan& plan) {
  if (auto* apply = plan.as<LP::Apply>()) return apply->left;
  // A node without an `input` member gives null, which is dereferenced at once. A kind newly sent
  // to introducing_rule or barrier_rule therefore needs an `input`, or a case of its own like
  // Apply.
  return *std::visit(
      [](auto& n) -> PlanBox* {
        if constexpr (requires { n.input; }) {
          return &n.input;
        } else {
          return nullptr;
        }
      },
      plan.node);
}

// For an Expand from a to an unbound b, pending [a.x = 1, b.y = 2] splits in two: the first term
// goes on down, while the second waits above because b does not exist below. If b is already
// bound, both go down.
[[gnu::noinline]] LogicalPlan introducing_rule(LogicalPlan plan, Terms pending) {
  auto [untouched, touching] = partition_by_variables(std::move(pending), introduced_names(plan));
  PlanBox& input = first_input(plan);
  input = PlanBox(pushdown_predicates(take(input), std::move(untouched)));
  return place_above(std::move(plan), std::move(touching));
}

// Inside a subplan run per row only the terms a scan takes move, into a scan right below their
// Filter (or a side of the CrossProduct below it); every other term stays where it is, so the
// subplan keeps the shape that decorrelation looks for.
//
//   Filter(n.s CONTAINS 'x' AND n.k = m.k)        Filter(n.k = m.k)
//     CrossProduct(Argument(m), NodeScan(n:T)) =>   CrossProduct(Argument(m),
//                                                     NodeScan(n:T, [n.s CONTAINS "x"]))
LogicalPlan push_scan_terms(LogicalPlan plan) {
  // Inputs are rewritten first, so Filters deeper in the subplan have handed over their terms
  // before this one is looked at.
  rewrite_inputs(plan, InputScope::AllButForeachBody, push_scan_terms);
  auto* f = plan.as<LP::Filter>();
  if (f == nullptr) return plan;
  // These pointers lead into the Filter's input, which stays in place until every term has been
  // offered.
  std::vector<LP::NodeScan*> scans;
  if (auto* scan = f->input->as<LP::NodeScan>()) scans.push_back(scan);
  if (auto* cross = f->input->as<LP::CrossProduct>()) {
    if (auto* scan = cross->left->as<LP::NodeScan>()) scans.push_back(scan);
    if (auto* scan = cross->right->as<LP::NodeScan>()) scans.push_back(scan);
  }
  if (scans.empty()) return plan;
  Terms terms, rest;
  split_conjuncts(f->predicate, terms);
  const size_t count = terms.size();
  for (Expr& term : terms) {
    bool taken = false;
    for (LP::NodeScan* scan : scans) {
      // The first scan that accepts a term gets it and the search stops, so a term is never stored
      // twice.
      if (std::optional<PropertyPredicate> p = scan_predicate(term, scan->variable)) {
        scan->predicates.push_back(std::move(*p));
        taken = true;
        break;
      }
    }
    if (!taken) rest.push_back(std::move(term));
  }
  // No scan took a term, so the Filter keeps its predicate without being rebuilt.
  if (rest.size() == count) return plan;
  // Every term was taken, so the Filter goes and its input takes its place. Past this line `rest`
  // has at least one term, which is why the result of join_conjuncts can be dereferenced.
  if (rest.empty()) return take(f->input);
  f->predicate = std::move(*join_conjuncts(std::move(rest)));
  return plan;
}

// The subplan run per row of an Apply or a SemiApply (an OPTIONAL MATCH's among them) gives the
// scan terms of its own Filters to its scans; it takes none from above.
void push_into_subplan(LogicalPlan& plan) {
  // Stays null for the other barrier kinds, so barrier_rule can call this on any plan it handles.
  PlanBox* right = nullptr;
  if (auto* apply = plan.as<LP::Apply>()) right = &apply->right;
  if (auto* semi = plan.as<LP::SemiApply>()) right = &semi->right;
  if (right != nullptr && *right) *right = PlanBox(push_scan_terms(take(*right)));
}

// Nothing pending crosses, but the input is still walked with an empty list so that Filters
// beneath the barrier sink within it. Moving a term below a TopN of 10 would pick ten rows among
// the matching ones instead of testing the ten picked.
[[gnu::noinline]] LogicalPlan barrier_rule(LogicalPlan plan, Terms pending) {
  PlanBox& input = first_input(plan);
  input = PlanBox(pushdown_predicates(take(input), {}));
  push_into_subplan(plan);
  return place_above(std::move(plan), std::move(pending));
}

// True for n AS n, where the name means the same above and below. n AS m is a rename, and n.x AS n
// is neither a variable nor a pass-through.
bool is_pass_through(const plan::ProjectItem& item) {
  const auto* v = item.expr.as<Expr::Variable>();
  return v != nullptr && v->name == item.alias;
}

// Terms reading only pass-through names go down unchanged, through a DISTINCT Project too:
// duplicates agree on those columns, so they pass or fail together. The others go to
// split_projection_predicates, which may rewrite them in the input's names.
[[gnu::noinline]] LogicalPlan projection_rule(LogicalPlan plan, Terms pending) {
  auto& project = *plan.as<LP::Project>();
  NameSet pass;
  for (const plan::ProjectItem& item : project.items) {
    if (is_pass_through(item)) pass.insert(item.alias);
  }
  Terms below, rest;
  for (Expr& term : pending) {
    (subset(expr_variables(term), pass) ? below : rest).push_back(std::move(term));
  }
  auto [moving, staying] =
      split_projection_predicates(std::move(rest), project.items, project.distinct);
  for (Expr& term : moving) below.push_back(std::move(term));
  project.input = PlanBox(pushdown_predicates(take(project.input), std::move(below)));
  return place_above(std::move(plan), std::move(staying));
}

// In WITH n, count(*) AS c, the term n.x > 1 goes below because it keeps or drops whole groups,
// while c > 5 waits for the count. A key such as n.x AS x is not pass-through, so x > 1 stays
// above.
[[gnu::noinline]] LogicalPlan aggregation_rule(LogicalPlan plan, Terms pending) {
  auto& agg = *plan.as<LP::Aggregate>();
  NameSet keys, aggregates;
  for (const plan::GroupKey& key : agg.group_keys) {
    if (is_pass_through(key)) keys.insert(key.alias);
  }
  for (const plan::AggregateItem& item : agg.aggregates) aggregates.insert(item.alias);
  Terms below, above;
  for (Expr& term : pending) {
    const NameSet vars = expr_variables(term);
    // The second test keeps a term above when a name it reads is an aggregate's alias as well as a
    // key's.
    const bool moves = subset(vars, keys) && !intersects(vars, aggregates);
    (moves ? below : above).push_back(std::move(term));
  }
  agg.input = PlanBox(pushdown_predicates(take(agg.input), std::move(below)));
  return place_above(std::move(plan), std::move(above));
}

[[gnu::noinline]] LogicalPlan union_rule(LogicalPlan plan, Terms pending) {
  auto& u = *plan.as<LP::Union>();
  // Both name sets are read before the branches are taken out of their boxes.
  const NameSet left = u.left->bound_variables();
  const NameSet right = u.right->bound_variables();
  Terms to_left, to_right, above;
  for (Expr& term : pending) {
    const NameSet vars = expr_variables(term);
    if (subset(vars, left) && subset(vars, right)) {
      // The left branch gets a copy and the right one the original; the copy has to come first
      // because the move empties the term.
      to_left.push_back(term);
      to_right.push_back(std::move(term));
    } else {
      above.push_back(std::move(term));
    }
  }
  u.left = PlanBox(pushdown_predicates(take(u.left), std::move(to_left)));
  u.right = PlanBox(pushdown_predicates(take(u.right), std::move(to_right)));
  return place_above(std::move(plan), std::move(above));
}

template <typename Join>
[[gnu::noinline]] LogicalPlan join_rule(LogicalPlan plan, Terms pending) {
  auto& j = *plan.as<Join>();
  const NameSet left = j.left->bound_variables();
  const NameSet right = j.right->bound_variables();
  Terms to_left, to_right, above;
  for (Expr& term : pending) {
    const NameSet vars = expr_variables(term);
    // Each side is tested by overlap, not by subset, so a name that neither side binds does not
    // hold a term back. a.x = 1 goes to the side binding a, a.x = b.y stays above, and so does a
    // term on a name that both sides bind.
    const bool l = intersects(vars, left);
    const bool r = intersects(vars, right);
    (l && !r ? to_left : r && !l ? to_right : above).push_back(std::move(term));
  }
  j.left = PlanBox(pushdown_predicates(take(j.left), std::move(to_left)));
  j.right = PlanBox(pushdown_predicates(take(j.right), std::move(to_right)));
  return place_above(std::move(plan), std::move(above));
}

// The right input only decides which left rows survive, so terms go to the left or stay above. The
// right input is not walked.
[[gnu::noinline]] LogicalPlan semi_join_rule(LogicalPlan plan, Terms pending) {
  auto& j = *plan.as<LP::HashSemiJoin>();
  const NameSet left = j.left->bound_variables();
  Terms to_left, above;
  for (Expr& term : pending) {
    (subset(expr_variables(term), left) ? to_left : above).push_back(std::move(term));
  }
  j.left = PlanBox(pushdown_predicates(take(j.left), std::move(to_left)));
  return place_above(std::move(plan), std::move(above));
}

// It only removes rows: every term may act below it.
[[gnu::noinline]] LogicalPlan semi_apply_rule(LogicalPlan plan, Terms pending) {
  auto& s = *plan.as<LP::SemiApply>();
  // No term is left over, so this rule never makes a Filter of its own.
  s.left = PlanBox(pushdown_predicates(take(s.left), std::move(pending)));
  push_into_subplan(plan);
  return plan;
}

}  // namespace

std::pair<Terms, Terms> split_projection_predicates(Terms terms,
                                                    const std::vector<plan::ProjectItem>& items,
                                                    bool distinct) {
  std::pair<Terms, Terms> out;
  if (distinct) {
    out.second = std::move(terms);
    return out;
  }
  // `computed` gets every alias that is not pass-through, renames included; `rename` maps just the
  // aliases that can be replaced. n.x AS x enters both, n.x + 1 AS y only `computed`.
  NameSet computed, pass;
  std::map<std::string, Expr> rename;
  for (const plan::ProjectItem& item : items) {
    if (is_pass_through(item)) {
      pass.insert(item.alias);
      continue;
    }
    computed.insert(item.alias);
    // A variable or a property chain that ends in a variable renames; anything else computes.
    const Expr* e = &item.expr;
    // Walks n.address.city down to n. A chain that ends in anything but a variable, such as a
    // function call, gets no entry in `rename`.
    while (const auto* p = e->as<Expr::Property>()) {
      if (!p->base) break;
      e = p->base.get();
    }
    if (e->as<Expr::Variable>() != nullptr) rename.emplace(item.alias, item.expr);
  }
  for (Expr& term : terms) {
    bool renamable = true;
    for (const std::string& v : expr_variables(term)) {
      // One name that is neither passed through nor renamed keeps the whole term above, including
      // a name the Project does not mention.
      if (pass.count(v) == 0 && rename.count(v) == 0) renamable = false;
    }
    if (!renamable) {
      out.second.push_back(std::move(term));
      continue;
    }
    // With n.x AS x, the term x > 3 becomes n.x > 3. The original is left intact, since it is
    // still needed if the next test fails.
    Expr rewritten = plan::substitute_variables(term, rename, {});
    // With a.x AS a, the term a > 3 becomes a.x > 3 and still reads a, a name that means one thing
    // above the Project and another below. Such a term stays above in its original form.
    if (intersects(expr_variables(rewritten), computed)) {
      out.second.push_back(std::move(term));
    } else {
      out.first.push_back(std::move(rewritten));
    }
  }
  return out;
}

LogicalPlan pushdown_predicates(LogicalPlan plan, Terms pending) {
  switch (plan.kind()) {
    case plan::PlanKind::Filter:
      return filter_rule(std::move(plan), std::move(pending));
    case plan::PlanKind::NodeScan:
      return scan_rule(std::move(plan), std::move(pending));
    case plan::PlanKind::NodeById:
    case plan::PlanKind::NodeByPropertyValue:
    case plan::PlanKind::NodeByPropertyTuple:
    case plan::PlanKind::Expand:
    case plan::PlanKind::Unwind:
    case plan::PlanKind::PatternList:
      return introducing_rule(std::move(plan), std::move(pending));
    case plan::PlanKind::Project:
      return projection_rule(std::move(plan), std::move(pending));
    case plan::PlanKind::Aggregate:
      return aggregation_rule(std::move(plan), std::move(pending));
    case plan::PlanKind::Union:
      return union_rule(std::move(plan), std::move(pending));
    case plan::PlanKind::CrossProduct:
      return join_rule<LP::CrossProduct>(std::move(plan), std::move(pending));
    case plan::PlanKind::HashJoin:
      return join_rule<LP::HashJoin>(std::move(plan), std::move(pending));
    case plan::PlanKind::HashSemiJoin:
      return semi_join_rule(std::move(plan), std::move(pending));
    case plan::PlanKind::SemiApply:
      return semi_apply_rule(std::move(plan), std::move(pending));
    // These kinds let no pending term through, though barrier_rule still works on their first
    // input. For Apply that is the left side, and its right side gets the scan-term pass.
    case plan::PlanKind::Apply:
    case plan::PlanKind::TopN:
    case plan::PlanKind::Distinct:
    case plan::PlanKind::DiscardResult:
    case plan::PlanKind::Create:
    case plan::PlanKind::Merge:
    case plan::PlanKind::Set:
    case plan::PlanKind::Remove:
    case plan::PlanKind::Delete:
    case plan::PlanKind::Foreach:
      return barrier_rule(std::move(plan), std::move(pending));
    // No rule walks below these kinds: the terms end in a Filter directly above, and the operator
    // stays as it was.
    case plan::PlanKind::Empty:
    case plan::PlanKind::Argument:
    case plan::PlanKind::MultiwayJoin:
    case plan::PlanKind::EdgeTypeCount:
    case plan::PlanKind::VectorSearch:
    case plan::PlanKind::CallProcedure:
      return place_above(std::move(plan), std::move(pending));
  }
  return place_above(std::move(plan), std::move(pending));
}

}  // namespace zelkra::query::optimize
