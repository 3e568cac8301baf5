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

// `variable.p IN list` over a scan of an indexed p: one lookup per element of the list, each node
// once, under the whole predicate (which keeps the IN's own answer for elements that are no
// values of p, and for a list that is not one).
//
//   Filter ((n.id IN $ks))
//    Project [n=n] (distinct, drop)
//     NodeByPropertyValue label=L alias=n id=__in_n
//      Unwind list=$ks[..] alias=__in_n
//       Empty
std::optional<LogicalPlan> in_list_lookup(const Expr& predicate, const LP::NodeScan& scan,
                                          const PlannerStats& stats) {
  if (!scan.label) return std::nullopt;
  std::optional<PropertyInMatch> m =
      match_property_in(predicate, scan.variable, *scan.label, stats);
  if (!m) return std::nullopt;
  const std::string element = "__in_" + scan.variable;
  const parser::Span span = m->list.span;
  // UNWIND fails on a value that is no list, where IN is null: such a value unwinds as its
  // whole-list slice (null, no rows) instead.
  Expr list = std::move(m->list);
  if (list.as<Expr::List>() == nullptr) {
    list = Expr{Expr::Slice{parser::ExprBox(std::move(list)), {}, {}}, span};
  }
  LogicalPlan elements{LP::Unwind{plan::box(LP::Empty{}), std::move(list), element}};
  LogicalPlan lookup{LP::NodeByPropertyValue{
      PlanBox(std::move(elements)), *scan.label, scan.variable, std::move(m->property),
      Expr{parser::Identifier{element, span, false}, span}, m->non_unique}};
  std::vector<plan::ProjectItem> items;
  items.push_back(
      plan::ProjectItem{Expr{parser::Identifier{scan.variable, span, false}, span}, scan.variable});
  LogicalPlan once{LP::Project{PlanBox(std::move(lookup)), std::move(items), true, true}};
  return LogicalPlan{LP::Filter{PlanBox(std::move(once)), predicate}};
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
  return in_list_lookup(predicate, scan, stats);
}

[[gnu::noinline]] LogicalPlan bare_scan_rule(LogicalPlan plan, const PlannerStats& stats) {
  const auto& scan = *plan.as<LP::NodeScan>();
  bool has_equality = false;
  for (const plan::PropertyPredicate& p : scan.predicates) {
    has_equality = has_equality || p.op == plan::PropertyPredicate::Op::Eq ||
                   p.op == plan::PropertyPredicate::Op::In;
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
