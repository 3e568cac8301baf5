#include "zelkra/query/optimize/single_row_groups.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/unsatisfiable_filter.h"

namespace zelkra::query::optimize {

namespace {

using LP = LogicalPlan;
using parser::BinaryOp;
using parser::Expr;
using parser::Literal;

bool single_row_pass_on() {
  const char* value = core::env_value("ZELKRA_SINGLE_ROW_GROUPS");
  return value == nullptr || std::string(value) != "0";
}

// The NodeScan under the Filters that are `plan`, with the Filters' predicates; null when any
// other operator comes first.
const LP::NodeScan* scan_under_filters(const LP& plan, std::vector<const Expr*>& predicates) {
  const LP* p = &plan;
  while (const auto* f = p->as<LP::Filter>()) {
    predicates.push_back(&f->predicate);
    p = f->input.get();
    if (p == nullptr) return nullptr;
  }
  return p->as<LP::NodeScan>();
}

// A constant as the fold models it: Null, a boolean or a number.
using Constant = std::variant<std::monostate, bool, int64_t, double>;

std::optional<Constant> compare_constants(BinaryOp op, const Constant& l, const Constant& r) {
  if (std::holds_alternative<std::monostate>(l) || std::holds_alternative<std::monostate>(r)) {
    return Constant{};
  }
  int order = 0;
  if (const auto* a = std::get_if<int64_t>(&l), *b = std::get_if<int64_t>(&r); a && b) {
    order = *a < *b ? -1 : (*a > *b ? 1 : 0);
  } else {
    // Integers against floats compare as doubles, as the evaluator compares them; a NaN side
    // makes = false, <> true and the orderings false.
    const auto number = [](const Constant& c) -> std::optional<double> {
      if (const auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
      if (const auto* d = std::get_if<double>(&c)) return *d;
      return std::nullopt;
    };
    const std::optional<double> x = number(l);
    const std::optional<double> y = number(r);
    if (!x || !y) return std::nullopt;  // booleans: left to the evaluator
    if (*x != *x || *y != *y) return Constant{op == BinaryOp::Ne};
    order = *x < *y ? -1 : (*x > *y ? 1 : 0);
  }
  switch (op) {
    case BinaryOp::Eq:
      return Constant{order == 0};
    case BinaryOp::Ne:
      return Constant{order != 0};
    case BinaryOp::Lt:
      return Constant{order < 0};
    case BinaryOp::Le:
      return Constant{order <= 0};
    case BinaryOp::Gt:
      return Constant{order > 0};
    case BinaryOp::Ge:
      return Constant{order >= 0};
    default:
      return std::nullopt;
  }
}

// A boolean operand of AND / OR / XOR / NOT; a number is none of these (the evaluator raises
// its type error).
enum class Truth : uint8_t { False, True, Null, NotBoolean };

Truth truth_of(const Constant& c) {
  if (std::holds_alternative<std::monostate>(c)) return Truth::Null;
  if (const auto* b = std::get_if<bool>(&c)) return *b ? Truth::True : Truth::False;
  return Truth::NotBoolean;
}

// The value of `e` when every name in `ones` is the integer 1; none when `e` reads anything else
// or is not one of the forms the fold evaluates.
std::optional<Constant> count_constant_value(const Expr& e, const std::set<std::string>& ones) {
  if (const auto* v = e.as<Expr::Variable>()) {
    if (ones.count(v->name) == 0) return std::nullopt;
    return Constant{int64_t{1}};
  }
  if (const auto* literal = e.as<Literal>()) {
    switch (literal->kind()) {
      case Literal::Kind::Integer:
        return Constant{std::get<int64_t>(literal->value)};
      case Literal::Kind::Float:
        return Constant{std::get<double>(literal->value)};
      case Literal::Kind::Bool:
        return Constant{std::get<bool>(literal->value)};
      case Literal::Kind::Null:
        return Constant{};
      case Literal::Kind::String:
        return std::nullopt;
    }
    return std::nullopt;
  }
  if (const auto* n = e.as<Expr::IsNull>()) {
    const std::optional<Constant> operand = count_constant_value(*n->operand, ones);
    if (!operand) return std::nullopt;
    return Constant{std::holds_alternative<std::monostate>(*operand) != n->negated};
  }
  if (const auto* u = e.as<Expr::Unary>()) {
    if (u->op != parser::UnaryOp::Not) return std::nullopt;
    const std::optional<Constant> operand = count_constant_value(*u->operand, ones);
    if (!operand) return std::nullopt;
    const Truth t = truth_of(*operand);
    if (t == Truth::NotBoolean) return std::nullopt;
    if (t == Truth::Null) return Constant{};
    return Constant{t == Truth::False};
  }
  const auto* b = e.as<Expr::Binary>();
  if (b == nullptr) return std::nullopt;
  const std::optional<Constant> l = count_constant_value(*b->lhs, ones);
  if (!l) return std::nullopt;
  const std::optional<Constant> r = count_constant_value(*b->rhs, ones);
  if (!r) return std::nullopt;
  if (parser::is_comparison(b->op)) return compare_constants(b->op, *l, *r);
  if (b->op != BinaryOp::And && b->op != BinaryOp::Or && b->op != BinaryOp::Xor) {
    return std::nullopt;
  }
  const Truth x = truth_of(*l);
  const Truth y = truth_of(*r);
  if (x == Truth::NotBoolean || y == Truth::NotBoolean) return std::nullopt;
  // Three-valued: false AND Null is false, true OR Null is true, Null XOR anything is Null.
  if (b->op == BinaryOp::And) {
    if (x == Truth::False || y == Truth::False) return Constant{false};
    if (x == Truth::Null || y == Truth::Null) return Constant{};
    return Constant{true};
  }
  if (b->op == BinaryOp::Or) {
    if (x == Truth::True || y == Truth::True) return Constant{true};
    if (x == Truth::Null || y == Truth::Null) return Constant{};
    return Constant{false};
  }
  if (x == Truth::Null || y == Truth::Null) return Constant{};
  return Constant{x != y};
}

// The aliases of the counts that are 1 in every group of `aggregate`, a group being the one row
// that binds `variable`.
std::set<std::string> counts_of_one(const LP::Aggregate& aggregate, const std::string& variable) {
  std::set<std::string> out;
  for (const plan::AggregateItem& item : aggregate.aggregates) {
    const auto* count = std::get_if<plan::AggregateCall::Count>(&item.call.call);
    if (count == nullptr) continue;
    const auto* v = count->argument ? count->argument->as<Expr::Variable>() : nullptr;
    if (!count->argument || (v != nullptr && v->name == variable)) out.insert(item.alias);
  }
  return out;
}

// The fold of one Filter; the plan as it is when the fold does not apply.
LogicalPlan fold_group_filter(LogicalPlan plan) {
  rewrite_inputs(plan, InputScope::AllButForeachBody, fold_group_filter);
  auto* filter = plan.as<LP::Filter>();
  if (filter == nullptr || !filter->input) return plan;
  // The WITH's projection may stand between: its items that pass a count on are counts too.
  auto* project = filter->input->as<LP::Project>();
  if (project != nullptr && (project->distinct || !project->input)) return plan;
  PlanBox& grouped = project != nullptr ? project->input : filter->input;
  auto* aggregate = grouped->as<LP::Aggregate>();
  if (aggregate == nullptr || !aggregate->input) return plan;
  std::vector<const Expr*> predicates;
  const LP::NodeScan* scan = scan_under_filters(*aggregate->input, predicates);
  if (scan == nullptr) return plan;
  const bool keyed = std::any_of(aggregate->group_keys.begin(), aggregate->group_keys.end(),
                                 [&](const plan::GroupKey& key) {
                                   const auto* v = key.expr.as<Expr::Variable>();
                                   return v != nullptr && v->name == scan->variable;
                                 });
  if (!keyed) return plan;
  std::set<std::string> ones = counts_of_one(*aggregate, scan->variable);
  if (project != nullptr) {
    std::set<std::string> passed;
    for (const plan::ProjectItem& item : project->items) {
      const auto* v = item.expr.as<Expr::Variable>();
      if (v != nullptr && ones.count(v->name) != 0) passed.insert(item.alias);
    }
    if (!project->drop_input_bindings) {
      for (const plan::ProjectItem& item : project->items) ones.erase(item.alias);
      passed.insert(ones.begin(), ones.end());
    }
    ones = std::move(passed);
  }
  const std::optional<Constant> value = count_constant_value(filter->predicate, ones);
  if (!value) return plan;
  const Truth t = truth_of(*value);
  if (t == Truth::NotBoolean) return plan;
  if (t == Truth::True) return take(filter->input);
  // No group passes: the input need not run, if running it could raise no error.
  const std::set<std::string> pattern{scan->variable};
  for (const Expr* predicate : predicates) {
    if (!pattern_term_cannot_fail(*predicate, pattern)) return plan;
  }
  aggregate->input = PlanBox(
      LogicalPlan{LP::Filter{PlanBox(LogicalPlan{LP::NodeScan(*scan)}),
                             Expr{Expr::Node(Literal::boolean(false)), filter->predicate.span}}});
  return take(filter->input);
}

}  // namespace

LogicalPlan fold_single_row_group_filters(LogicalPlan plan) {
  if (!single_row_pass_on()) return plan;
  return fold_group_filter(std::move(plan));
}

}  // namespace zelkra::query::optimize
