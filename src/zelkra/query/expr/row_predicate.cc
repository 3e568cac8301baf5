/*
 * Splits a filter predicate into its AND conjuncts at construction, then tests them row by row
 * without walking the expression tree. The constructor reduces each conjunct to a variable, a key,
 * an operator and an already evaluated constant; a conjunct of another shape ends it early and
 * leaves the whole predicate to evaluate. holds takes the short path only when compilation
 * finished and the row binds each variable named. Both paths pass their result through is_true, so
 * Null and non-Boolean results reject the row.
 */
#include "zelkra/query/expr/row_predicate.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/operators.h"

namespace zelkra::query::exec {
namespace {

using parser::BinaryOp;

bool is_true(const RuntimeValue& v) {
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}
using parser::Expr;

// `variable.key`, with a key the evaluator reads from the property map.
const Expr::Property* variable_property(const Expr& e) {
  const auto* p = e.as<Expr::Property>();
  if (p == nullptr || p->base->as<Expr::Variable>() == nullptr || p->key.name == "_id") {
    return nullptr;
  }
  return p;
}

// The value of a literal or a given parameter.
std::optional<RuntimeValue> constant_value(const Expr& e, const Params& params) {
  if (e.as<Expr::Literal>() != nullptr || e.as<Expr::Parameter>() != nullptr) {
    if (const auto* p = e.as<Expr::Parameter>(); p != nullptr && !params.contains(p->name)) {
      return std::nullopt;  // evaluate reports the missing parameter
    }
    // Neither a literal nor a parameter refers to a variable, so an empty row is enough here.
    return evaluate(e, Row{}, params);
  }
  return std::nullopt;
}

// The conjuncts of a left-leaning AND chain, innermost first.
std::vector<const Expr*> conjuncts_of(const Expr& predicate) {
  std::vector<const Expr*> out;
  const Expr* at = &predicate;
  std::vector<const Expr*> rights;
  // Walking down the left side meets the right operands last first: for `a AND b AND c`, rights
  // holds c, b and at stops on a, so the reversed insert gives a, b, c. A right operand that is
  // itself an AND stays whole as one conjunct.
  while (const auto* b = at->as<Expr::Binary>()) {
    if (b->op != BinaryOp::And) break;
    rights.push_back(b->rhs.get());
    at = b->lhs.get();
  }
  out.push_back(at);
  out.insert(out.end(), rights.rbegin(), rights.rend());
  return out;
}

}  // namespace

RowPredicate::RowPredicate(const Expr& predicate, const Params& params)
    : predicate_(predicate), params_(params) {
  for (const Expr* e : conjuncts_of(predicate)) {
    if (const Expr::Property* p = variable_property(*e)) {
      conjuncts_.push_back(Conjunct{p->base->as<Expr::Variable>()->name, p->key.name, true,
                                    BinaryOp::Eq, false, RuntimeValue(), e->span});
      continue;
    }
    const auto* b = e->as<Expr::Binary>();
    // Returning early leaves compiled_ false, so holds ignores the conjuncts collected so far.
    if (b == nullptr || !is_comparison(b->op)) return;
    const Expr::Property* p = variable_property(*b->lhs);
    const Expr* other = b->rhs.get();
    const bool constant_first = p == nullptr;
    if (constant_first) {
      p = variable_property(*b->rhs);
      other = b->lhs.get();
    }
    if (p == nullptr) return;
    std::optional<RuntimeValue> constant = constant_value(*other, params);
    if (!constant) return;
    conjuncts_.push_back(Conjunct{p->base->as<Expr::Variable>()->name, p->key.name, false, b->op,
                                  constant_first, std::move(*constant), e->span});
  }
  compiled_ = true;
}

bool RowPredicate::holds(const Row& row) const {
  // Every variable is checked before the first conjunct is tested; otherwise an early false
  // conjunct could settle a row that lacks a later variable.
  if (compiled_ && std::all_of(conjuncts_.begin(), conjuncts_.end(),
                               [&](const Conjunct& c) { return row.contains(c.variable); })) {
    static const RuntimeValue kNull;
    for (const Conjunct& c : conjuncts_) {
      const RuntimeValue& target = row.find(c.variable)->second;
      const RuntimeValue::Map* properties = nullptr;
      if (const auto* map = target.get_if<RuntimeValue::Map>()) {
        properties = map;
      } else if (const NodeValue* node = target.as_node()) {
        properties = &node->properties;
      } else if (const RelValue* rel = target.as_rel()) {
        properties = &rel->properties;
      }
      // A missing key, or a target without properties, is compared as Null.
      const RuntimeValue* value = &kNull;
      if (properties != nullptr) {
        const auto it = properties->find(c.key);
        if (it != properties->end()) value = &it->second;
      }
      if (c.bare) {
        if (!is_true(*value)) return false;
        continue;
      }
      // The operator is stored as written, so the operands must keep their sides: `30 < n.age`
      // with age 40 computes 30 < 40.
      const RuntimeValue result = c.constant_first
                                      ? apply_binary_op(c.op, c.constant, *value, c.span)
                                      : apply_binary_op(c.op, *value, c.constant, c.span);
      if (!is_true(result)) return false;
    }
    return true;
  }
  // Not compiled, or a variable is unbound: evaluate reports it.
  return is_true(evaluate(predicate_, row, params_));
}

}  // namespace zelkra::query::exec
