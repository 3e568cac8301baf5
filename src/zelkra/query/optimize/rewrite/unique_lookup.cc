#include "zelkra/query/optimize/rewrite/unique_lookup.h"

#include <optional>
#include <utility>
#include <vector>

#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/analysis/property_lookup_match.h"
#include "zelkra/query/optimize/analysis/scan_terms.h"
#include "zelkra/query/optimize/rewrite/normalize.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::Expr;

// The Filter predicate (none for a bare scan) with the scan's own predicates appended as terms.
std::optional<Expr> predicate_with_scan_terms(const Expr* predicate, const LP::NodeScan& scan) {
  if (is_plain_scan(scan)) {
    return predicate != nullptr ? std::optional<Expr>(*predicate) : std::nullopt;
  }
  std::vector<Expr> terms;
  if (predicate != nullptr) split_conjuncts(*predicate, terms);
  for (Expr& t : scan_predicate_terms(scan)) terms.push_back(std::move(t));
  return join_conjuncts(std::move(terms));
}

LogicalPlan filtered(LogicalPlan plan, std::optional<Expr> residual) {
  if (!residual) return plan;
  return LogicalPlan{LP::Filter{PlanBox(std::move(plan)), std::move(*residual)}};
}

// The lookup that replaces a scan of `scan` filtered by `predicate`, if any.
std::optional<LogicalPlan> scan_lookup(const Expr& predicate, const LP::NodeScan& scan,
                                       const PlannerStats& stats) {
  std::optional<PropertyLookupMatch> m =
      match_property_lookup(predicate, scan.variable, scan.label, stats, nullptr);
  if (m && !m->non_unique) return make_property_value_lookup(std::move(*m), scan.variable);
  if (scan.label) {
    if (auto t = match_property_tuple(predicate, scan.variable, *scan.label, stats.indexes)) {
      LogicalPlan tuple{LP::NodeByPropertyTuple{plan::box(LP::Empty{}), *scan.label, scan.variable,
                                                std::move(t->properties), std::move(t->values)}};
      return filtered(std::move(tuple), std::move(t->residual));
    }
  }
  if (m) return make_property_value_lookup(std::move(*m), scan.variable);
  if (std::optional<Expr> id = id_equality(predicate, scan.variable)) {
    return LogicalPlan{
        LP::NodeById{plan::box(LP::Empty{}), scan.label, scan.variable, std::move(*id)}};
  }
  return std::nullopt;
}

[[gnu::noinline]] LogicalPlan bare_scan_rule(LogicalPlan plan, const PlannerStats& stats) {
  const auto& scan = *plan.as<LP::NodeScan>();
  bool has_equality = false;
  for (const plan::PropertyPredicate& p : scan.predicates) {
    has_equality = has_equality || p.op == plan::PropertyPredicate::Op::Eq;
  }
  if (!has_equality) return plan;
  std::optional<Expr> predicate = predicate_with_scan_terms(nullptr, scan);
  if (auto lookup = scan_lookup(*predicate, scan, stats)) return std::move(*lookup);
  return plan;
}

// The right scan of the CrossProduct looked up once per left row.
std::optional<LogicalPlan> correlated_lookup(LP::Filter& f, LP::CrossProduct& cross,
                                             const PlannerStats& stats) {
  const auto* scan = cross.right->as<LP::NodeScan>();
  if (scan == nullptr) return std::nullopt;
  const plan::NameSet outer = cross.left->bound_variables();
  std::optional<Expr> predicate = predicate_with_scan_terms(&f.predicate, *scan);
  std::optional<PropertyLookupMatch> m =
      match_property_lookup(*predicate, scan->variable, scan->label, stats, &outer);
  if (!m) return std::nullopt;
  LogicalPlan lookup{LP::NodeByPropertyValue{
      PlanBox(unique_lookup(take(cross.left), stats)), std::move(m->label), scan->variable,
      std::move(m->property), std::move(m->value), m->non_unique}};
  return filtered(std::move(lookup), std::move(m->residual));
}

[[gnu::noinline]] LogicalPlan filter_rule(LogicalPlan plan, const PlannerStats& stats) {
  auto& f = *plan.as<LP::Filter>();
  if (const auto* scan = f.input->as<LP::NodeScan>()) {
    std::optional<Expr> predicate = predicate_with_scan_terms(&f.predicate, *scan);
    if (auto lookup = scan_lookup(*predicate, *scan, stats)) return std::move(*lookup);
    return plan;
  }
  if (auto* cross = f.input->as<LP::CrossProduct>()) {
    if (auto lookup = correlated_lookup(f, *cross, stats)) return std::move(*lookup);
  }
  f.input = PlanBox(unique_lookup(take(f.input), stats));
  return plan;
}

}  // namespace

LogicalPlan unique_lookup(LogicalPlan plan, const PlannerStats& stats) {
  switch (plan.kind()) {
    case plan::PlanKind::Filter:
      return filter_rule(std::move(plan), stats);
    case plan::PlanKind::NodeScan:
      return bare_scan_rule(std::move(plan), stats);
    default:
      break;
  }
  rewrite_inputs(plan, InputScope::AllButForeachBody,
                 [&](LogicalPlan child) { return unique_lookup(std::move(child), stats); });
  return plan;
}

}  // namespace zelkra::query::optimize
