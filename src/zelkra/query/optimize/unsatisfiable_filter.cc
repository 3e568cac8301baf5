/*
 * Sets a filter's predicate to the literal false when its conjuncts on one property contradict
 * each other, as in `n.age > 5 AND n.age < 3`. The plan is walked from the inputs up; for each
 * filter the pattern variables below it are collected, and each compared property is tested
 * against a finite set of candidate values. A contradiction alone is not enough: the filter's
 * predicate and those below it must also be unable to raise an error, since folding could hide
 * one. Terms the test cannot read are ignored, which can miss a contradiction but not invent one.
 */
#include "zelkra/query/optimize/unsatisfiable_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/rewrite/normalize.h"
#include "zelkra/query/plan/rels_distinct.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::BinaryOp;
using parser::Expr;
using parser::Literal;

// On unless set to exactly 0.
bool unsatisfiable_fold_enabled() {
  // Other settings such as `false` or `00` leave the fold on.
  const char* value = core::env_value("ZELKRA_UNSATISFIABLE_FILTER");
  return value == nullptr || std::string(value) != "0";
}

// A property value as the test models it: a number (integers and floats within 2^52 are exact
// as long doubles and compare as numbers), a string or a boolean.
using Value = std::variant<long double, std::string, bool>;

// Within this range a half between two neighbouring integers, and one beyond the limit itself, are
// exact even where long double is no wider than double, so such a candidate does not collapse into
// a constant.
constexpr long double kExactLimit = 4503599627370496.0L;  // 2^52

// The literal as a Value; none for Null, and for a number a float could not place exactly.
std::optional<Value> value_of(const Literal& literal) {
  switch (literal.kind()) {
    case Literal::Kind::Integer: {
      const auto v = static_cast<long double>(std::get<int64_t>(literal.value));
      if (std::fabs(v) > kExactLimit) return std::nullopt;
      return Value{v};
    }
    case Literal::Kind::Float: {
      const double v = std::get<double>(literal.value);
      // NaN is turned away here, so the comparisons in holds() do not meet an unordered pair.
      if (!std::isfinite(v) || std::fabs(v) > kExactLimit) return std::nullopt;
      return Value{static_cast<long double>(v)};
    }
    case Literal::Kind::String:
      return Value{std::get<std::string>(literal.value)};
    case Literal::Kind::Bool:
      return Value{std::get<bool>(literal.value)};
    case Literal::Kind::Null:
      break;
  }
  return std::nullopt;
}

// One conjunct on the property: `x <op> value` or `x IN values` (op Eq, any of them).
struct Constraint {
  BinaryOp op = BinaryOp::Eq;
  std::vector<Value> values;
};

// What the readable conjuncts say about one property. They are joined by AND, so every flag and
// constraint applies at once.
struct PropertyTerms {
  bool never = false;  // a comparison with Null, or IN a list without a non-null element
  bool is_null = false;
  bool is_not_null = false;
  std::vector<Constraint> constraints;
};

// Matches only a property read directly off the variable: for variable `a`, `a.b` matches but
// `a.b.c` does not.
bool reads(const Expr& e, const std::string& variable, const std::string& property) {
  const auto* p = e.as<Expr::Property>();
  if (p == nullptr || p->key.name != property) return false;
  const auto* v = p->base->as<Expr::Variable>();
  return v != nullptr && v->name == variable;
}

// Adds what `term` says about `variable.property` to `terms`; a term it cannot read adds nothing.
void add_term(const Expr& term, const std::string& variable, const std::string& property,
              PropertyTerms& terms) {
  if (const auto* n = term.as<Expr::IsNull>()) {
    if (reads(*n->operand, variable, property))
      (n->negated ? terms.is_not_null : terms.is_null) = true;
    return;
  }
  if (const auto* in = term.as<Expr::In>()) {
    const auto* list = in->list->as<Expr::List>();
    if (list == nullptr || !reads(*in->lhs, variable, property)) return;
    Constraint c;
    for (const parser::ExprBox& item : list->items) {
      const auto* literal = item->as<Literal>();
      // One unreadable element drops the whole term. Keeping just the 1 of `x IN [1, y]` would
      // rule out values that y may allow and make a satisfiable filter look contradictory.
      if (literal == nullptr) return;
      if (literal->kind() == Literal::Kind::Null) continue;  // never equal
      std::optional<Value> v = value_of(*literal);
      if (!v) return;
      c.values.push_back(std::move(*v));
    }
    // An empty list or one of only nulls, as in `x IN [null]`, can match no value.
    if (c.values.empty()) terms.never = true;
    terms.constraints.push_back(std::move(c));
    return;
  }
  const auto* b = term.as<Expr::Binary>();
  // `<>` is left out of the test.
  if (b == nullptr || !is_comparison(b->op) || b->op == BinaryOp::Ne) return;
  BinaryOp op = b->op;
  const Literal* literal = nullptr;
  if (reads(*b->lhs, variable, property)) {
    literal = b->rhs->as<Literal>();
  } else if (reads(*b->rhs, variable, property)) {
    literal = b->lhs->as<Literal>();
    // The constraint is kept with the property on the left, so `5 < x` is stored as `x > 5`.
    op = mirrored(op);
  }
  if (literal == nullptr) return;
  if (literal->kind() == Literal::Kind::Null) {
    // Comparing with Null yields Null, which does not pass a filter.
    terms.never = true;
    return;
  }
  std::optional<Value> v = value_of(*literal);
  if (!v) return;
  // Booleans are ordered too, but the test keeps to their equality.
  if (op != BinaryOp::Eq && std::holds_alternative<bool>(*v)) return;
  terms.constraints.push_back(Constraint{op, {std::move(*v)}});
}

// True when `x` meets the operator against at least one of the values, so a constraint with no
// values holds for nothing.
bool holds(const Constraint& c, const Value& x) {
  for (const Value& v : c.values) {
    // Values of different kinds are neither equal nor ordered here. Integers and floats share one
    // alternative, so 3 and 3.0 do compare. The check also makes the std::get below valid.
    if (x.index() != v.index()) continue;
    const std::partial_ordering order = std::visit(
        [&](const auto& a) -> std::partial_ordering {
          using T = std::decay_t<decltype(a)>;
          return a <=> std::get<T>(v);
        },
        x);
    switch (c.op) {
      case BinaryOp::Eq:
        if (order == 0) return true;
        break;
      case BinaryOp::Lt:
        if (order < 0) return true;
        break;
      case BinaryOp::Le:
        if (order <= 0) return true;
        break;
      case BinaryOp::Gt:
        if (order > 0) return true;
        break;
      // Reached for `>=`, since add_term() drops `<>` and the other comparisons have their own
      // case.
      default:
        if (order >= 0) return true;
        break;
    }
  }
  return false;
}

// Values among which one satisfies the constraints whenever any value does: every constant,
// for numbers the midpoints between neighbouring constants and one beyond each end, for strings
// the empty string and each constant's successor (itself followed by a zero byte), both booleans.
std::vector<Value> witnesses(const std::vector<Constraint>& constraints) {
  // The sets drop repeats and sort, so that neighbouring constants follow each other in the loop
  // that takes midpoints.
  std::set<long double> numbers;
  std::set<std::string> strings{std::string()};
  for (const Constraint& c : constraints) {
    for (const Value& v : c.values) {
      if (const auto* n = std::get_if<long double>(&v)) numbers.insert(*n);
      if (const auto* s = std::get_if<std::string>(&v)) {
        strings.insert(*s);
        // No string lies between s and s followed by a zero byte, so this stands for everything
        // just above s: `x > "a" AND x < "b"` is met by it.
        strings.insert(*s + std::string(1, '\0'));
      }
    }
  }
  std::vector<Value> out{Value{true}, Value{false}};
  if (!numbers.empty()) {
    out.emplace_back(*numbers.begin() - 1);
    out.emplace_back(*numbers.rbegin() + 1);
    std::optional<long double> previous;
    // For `x > 3 AND x < 4` the candidates are 2, 5, 3, 3.5 and 4, and 3.5 passes. For `x > 5 AND
    // x < 3` they are 2, 6, 3, 5 and 4, and none does. Numbers are treated as reals, so the first
    // pair counts as satisfiable even if the property holds only integers.
    for (long double n : numbers) {
      out.emplace_back(n);
      if (previous) out.emplace_back((*previous + n) / 2);
      previous = n;
    }
  }
  for (const std::string& s : strings) out.emplace_back(s);
  return out;
}

bool satisfiable(const PropertyTerms& terms) {
  if (terms.never) return false;
  // A null value makes each comparison Null, so IS NULL is compatible only with itself.
  if (terms.is_null) return !terms.is_not_null && terms.constraints.empty();
  if (terms.constraints.empty()) return true;
  // The candidates are all non-null, so IS NOT NULL needs no check of its own from here on.
  for (const Value& x : witnesses(terms.constraints)) {
    if (std::all_of(terms.constraints.begin(), terms.constraints.end(),
                    [&](const Constraint& c) { return holds(c, x); })) {
      return true;
    }
  }
  return false;
}

// The (variable, property) pairs the conjuncts compare, in first-use order.
std::vector<std::pair<std::string, std::string>> compared_properties(
    const std::vector<Expr>& conjuncts) {
  std::vector<std::pair<std::string, std::string>> out;
  auto note = [&](const Expr& e) {
    const auto* p = e.as<Expr::Property>();
    if (p == nullptr) return;
    const auto* v = p->base->as<Expr::Variable>();
    if (v == nullptr) return;
    std::pair<std::string, std::string> key{v->name, p->key.name};
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  };
  for (const Expr& term : conjuncts) {
    if (const auto* n = term.as<Expr::IsNull>()) note(*n->operand);
    if (const auto* in = term.as<Expr::In>()) note(*in->lhs);
    if (const auto* b = term.as<Expr::Binary>();
        b != nullptr && is_comparison(b->op) && b->op != BinaryOp::Ne) {
      // Both sides are noted, so `a.x < b.y` yields two pairs. add_term() reads only comparisons
      // with a literal, so such a term adds no constraint for either.
      note(*b->lhs);
      note(*b->rhs);
    }
  }
  return out;
}

using Names = std::set<std::string>;

// Whether evaluating `e` on any row binding `pattern` to nodes, relationships or Null can raise
// no error.
bool cannot_fail(const Expr& e, const Names& pattern) {
  // A list of accepted forms: whatever is not recognised below counts as able to fail. Reading a
  // literal or a variable raises nothing.
  if (e.as<Literal>() != nullptr || e.as<Expr::Variable>() != nullptr) return true;
  if (const auto* p = e.as<Expr::Property>()) {
    const auto* v = p->base->as<Expr::Variable>();
    // Properties are accepted only on pattern variables, because another variable may hold a value
    // that cannot be read this way.
    return v != nullptr && pattern.count(v->name) != 0;
  }
  if (const auto* u = e.as<Expr::Unary>()) {
    return u->op == parser::UnaryOp::Not && cannot_fail(*u->operand, pattern);
  }
  if (const auto* b = e.as<Expr::Binary>()) {
    const bool logical = b->op == BinaryOp::And || b->op == BinaryOp::Or || b->op == BinaryOp::Xor;
    // Arithmetic is refused, so `n.a / n.b > 1` blocks the fold through its left operand.
    if (!logical && !is_comparison(b->op)) return false;
    return cannot_fail(*b->lhs, pattern) && cannot_fail(*b->rhs, pattern);
  }
  if (const auto* n = e.as<Expr::IsNull>()) return cannot_fail(*n->operand, pattern);
  if (const auto* s = e.as<Expr::StringMatch>()) {
    return cannot_fail(*s->lhs, pattern) && cannot_fail(*s->rhs, pattern);
  }
  if (const auto* in = e.as<Expr::In>()) {
    const auto* list = in->list->as<Expr::List>();
    if (list == nullptr || !cannot_fail(*in->lhs, pattern)) return false;
    return std::all_of(list->items.begin(), list->items.end(),
                       [&](const parser::ExprBox& item) { return cannot_fail(*item, pattern); });
  }
  if (const std::optional<std::vector<std::string>> rels = plan::rels_distinct_names(e)) {
    return std::all_of(rels->begin(), rels->end(),
                       [&](const std::string& name) { return pattern.count(name) != 0; });
  }
  if (const auto* call = e.as<Expr::FunctionCall>()) {
    // The only function call accepted is the unqualified `__label_eq` without DISTINCT, and its
    // arguments are checked as well.
    if (call->name.size() != 1 || call->name[0].name != "__label_eq" || call->distinct)
      return false;
    return std::all_of(call->args.begin(), call->args.end(),
                       [&](const parser::ExprBox& arg) { return cannot_fail(*arg, pattern); });
  }
  return false;
}

// Collects the pattern variables `plan` binds into `pattern`; false when an operator below could
// raise an error or is not a plain pattern read (its predicates are checked after the walk).
bool pattern_below(const LogicalPlan& plan, Names& pattern, std::vector<const Expr*>& predicates) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan& p = *stack.back();
    stack.pop_back();
    if (const auto* s = p.as<LP::NodeScan>()) {
      pattern.insert(s->variable);
    } else if (const auto* e = p.as<LP::Expand>()) {
      // Variable-length expansions, shortest paths and path variables end the walk, so a filter
      // above them is left alone.
      if (e->var_length || e->shortest_path != plan::ShortestPathKind::None || e->path_variable) {
        return false;
      }
      pattern.insert(e->target);
      if (e->rel_variable) pattern.insert(*e->rel_variable);
    } else if (const auto* f = p.as<LP::Filter>()) {
      // These pointers lead into the plan itself, so the plan must not change until they have been
      // checked.
      predicates.push_back(&f->predicate);
    } else if (const auto* j = p.as<LP::HashJoin>()) {
      if (j->residual) predicates.push_back(&*j->residual);
    } else if (p.as<LP::CrossProduct>() == nullptr && p.as<LP::Argument>() == nullptr &&
               p.as<LP::Empty>() == nullptr) {
      // An operator outside the accepted kinds stops the fold for the whole filter.
      return false;
    }
    for (const LogicalPlan* child : p.children()) stack.push_back(child);
  }
  return true;
}

bool never_true(const LP::Filter& filter) {
  std::vector<Expr> conjuncts;
  split_conjuncts(filter.predicate, conjuncts);
  Names pattern;
  std::vector<const Expr*> predicates;
  // The walk must finish before predicates are judged: a filter is visited ahead of the scans
  // below it, which bind the variables it names.
  if (!filter.input || !pattern_below(*filter.input, pattern, predicates)) return false;
  bool unsatisfiable = false;
  for (const auto& [variable, property] : compared_properties(conjuncts)) {
    // A variable bound by something other than the pattern is skipped, though its terms still go
    // through the failure check below.
    if (pattern.count(variable) == 0) continue;
    if (!property_conjuncts_satisfiable(conjuncts, variable, property)) {
      unsatisfiable = true;
      break;
    }
  }
  if (!unsatisfiable) return false;
  // The filter's own predicate is checked too: its other conjuncts might raise an error that a
  // literal false would suppress.
  predicates.push_back(&filter.predicate);
  return std::all_of(predicates.begin(), predicates.end(),
                     [&](const Expr* e) { return cannot_fail(*e, pattern); });
}

bool is_false(const Expr& e) {
  const auto* literal = e.as<Literal>();
  return literal != nullptr && literal->value == Literal::boolean(false).value;
}

// Inputs are folded first, so a lower filter may already be the literal false when the one above
// is tested; a literal cannot fail, so it does not block the upper fold.
LogicalPlan fold(LogicalPlan plan) {
  rewrite_inputs(plan, InputScope::AllButForeachBody, fold);
  // The is_false() test leaves an already folded filter as it is.
  if (auto* f = plan.as<LP::Filter>(); f != nullptr && !is_false(f->predicate) && never_true(*f)) {
    // Only the predicate changes: the filter keeps its input, and the new literal takes over the
    // old span, which is read before the assignment replaces it.
    f->predicate = Expr{Expr::Node(Literal::boolean(false)), f->predicate.span};
  }
  return plan;
}

}  // namespace

bool pattern_term_cannot_fail(const parser::Expr& e, const std::set<std::string>& pattern) {
  return cannot_fail(e, pattern);
}

// False means that no value of the property can pass all the conjuncts; true may just mean that
// some terms were not readable. Possible evaluation errors are not considered, so a caller that
// drops work on a false result must check for them itself.
bool property_conjuncts_satisfiable(const std::vector<parser::Expr>& conjuncts,
                                    const std::string& variable, const std::string& property) {
  PropertyTerms terms;
  for (const Expr& term : conjuncts) add_term(term, variable, property, terms);
  return satisfiable(terms);
}

// The environment switch is read on each call and governs only this entry point; the two functions
// above ignore it.
LogicalPlan fold_unsatisfiable_filters(LogicalPlan plan) {
  if (!unsatisfiable_fold_enabled()) return plan;
  return fold(std::move(plan));
}

}  // namespace zelkra::query::optimize
