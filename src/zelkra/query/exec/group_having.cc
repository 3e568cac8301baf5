#include "zelkra/query/exec/group_having.h"

#include <algorithm>
#include <set>
#include <string>

#include "zelkra/query/exec/plan_variables.h"

namespace zelkra::query::exec {
namespace {

using parser::BinaryOp;
using parser::Expr;

// Whether `e` raises no error whatever values its names hold: names, literals, given
// parameters, comparisons, boolean operators, Null tests and IN a list of those.
bool raises_nothing(const Expr& e, const Params& params) {
  if (e.as<Expr::Literal>() != nullptr || e.as<Expr::Variable>() != nullptr) return true;
  if (const auto* p = e.as<Expr::Parameter>()) return params.contains(p->name);
  if (const auto* b = e.as<Expr::Binary>()) {
    switch (b->op) {
      case BinaryOp::And:
      case BinaryOp::Or:
      case BinaryOp::Xor:
      case BinaryOp::Eq:
      case BinaryOp::Ne:
      case BinaryOp::Lt:
      case BinaryOp::Le:
      case BinaryOp::Gt:
      case BinaryOp::Ge:
        return raises_nothing(*b->lhs, params) && raises_nothing(*b->rhs, params);
      default:
        return false;
    }
  }
  if (const auto* u = e.as<Expr::Unary>()) {
    return u->op == parser::UnaryOp::Not && raises_nothing(*u->operand, params);
  }
  if (const auto* n = e.as<Expr::IsNull>()) return raises_nothing(*n->operand, params);
  if (const auto* in = e.as<Expr::In>()) {
    const auto* list = in->list->as<Expr::List>();
    return list != nullptr && raises_nothing(*in->lhs, params) &&
           std::all_of(list->items.begin(), list->items.end(),
                       [&](const parser::ExprBox& item) { return raises_nothing(*item, params); });
  }
  return false;
}

// Whether the aggregate's value is known before its group's row is built.
bool known_early(const plan::AggregateCall& call) {
  using Call = plan::AggregateCall;
  return std::holds_alternative<Call::Count>(call.call) ||
         std::holds_alternative<Call::Sum>(call.call) ||
         std::holds_alternative<Call::Avg>(call.call) ||
         std::holds_alternative<Call::Min>(call.call) ||
         std::holds_alternative<Call::Max>(call.call);
}

}  // namespace

std::optional<GroupHaving> group_having(const plan::LogicalPlan::Filter& filter,
                                        const Params& params, const core::EnvLookup& env) {
  if (const std::optional<std::string> on = env("ZELKRA_GROUP_HAVING"); on && *on == "0") {
    return std::nullopt;
  }
  const auto* aggregate = filter.input->as<plan::LogicalPlan::Aggregate>();
  if (aggregate == nullptr || aggregate->group_keys.empty()) return std::nullopt;
  if (!std::all_of(aggregate->aggregates.begin(), aggregate->aggregates.end(),
                   [](const plan::AggregateItem& i) { return known_early(i.call); })) {
    return std::nullopt;
  }
  if (!raises_nothing(filter.predicate, params)) return std::nullopt;
  std::set<std::string> names;
  collect_expr_variables(filter.predicate, names);
  for (const std::string& name : names) {
    // A later binding of a name wins in the output row, so a name both a key and an aggregate
    // reads the aggregate; one only a key reads a key, which the test does not hold.
    const bool aggregate_name =
        std::any_of(aggregate->aggregates.begin(), aggregate->aggregates.end(),
                    [&](const plan::AggregateItem& i) { return i.alias == name; });
    if (!aggregate_name) return std::nullopt;
  }
  return GroupHaving{&filter.predicate};
}

HavingTest::HavingTest(const GroupHaving& having,
                       const std::vector<plan::AggregateItem>& aggregates, const Params& params)
    : aggregates_(aggregates), predicate_(*having.predicate, params) {
  std::set<std::string> names;
  collect_expr_variables(*having.predicate, names);
  for (size_t i = 0; i < aggregates.size(); ++i) {
    // The last aggregate of a name is the one its row binds.
    const std::string& alias = aggregates[i].alias;
    if (names.count(alias) == 0) continue;
    read_.erase(std::remove_if(read_.begin(), read_.end(),
                               [&](size_t j) { return aggregates[j].alias == alias; }),
                read_.end());
    read_.push_back(i);
  }
}

bool HavingTest::holds(const std::function<RuntimeValue(size_t)>& value) {
  for (const size_t i : read_) row_.insert_or_assign(aggregates_[i].alias, value(i));
  return predicate_.holds(row_);
}

}  // namespace zelkra::query::exec
