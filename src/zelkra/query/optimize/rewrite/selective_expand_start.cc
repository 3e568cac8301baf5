/*
 * Turns a filtered one-hop expansion round to start from its far end when the estimates favour
 * that side. The terms above the expansion are sorted by the variable they read, both starts are
 * built as trial plans, and the cost model's row counts for them are compared. On a turn, the old
 * scan's label and conditions become tests on the new expansion's target. Otherwise the plan stays
 * and the walk goes on into its inputs.
 */
#include "zelkra/query/optimize/rewrite/selective_expand_start.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/query/optimize/analysis/expression_variables.h"
#include "zelkra/query/optimize/analysis/expression_walk.h"
#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/analysis/scan_terms.h"
#include "zelkra/query/optimize/cost/cost_model.h"
#include "zelkra/query/optimize/rewrite/normalize.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::Direction;
using parser::Expr;

// The far end is taken only below this share of the start side's cost.
constexpr double kTurnShare = 0.5;

// The new scan takes a single label, so two target labels could not both be handed to it.
bool turnable_expand(const LP::Expand& e) {
  return !e.var_length && !e.optional && !e.target_bound &&
         e.shortest_path == plan::ShortestPathKind::None && !e.path_variable &&
         e.target_labels.size() <= 1 && e.source != e.target;
}

// A term that reads no variable, such as 1 = 1, gives false too.
bool reads_only_variable(const Expr& term, const std::string& variable) {
  const NameSet names = expr_variables(term);
  return names.size() == 1 && names.count(variable) != 0;
}

// Whether `term` reads a property of `variable`: a condition the statistics can estimate.
bool reads_property_of(const Expr& term, const std::string& variable) {
  bool found = false;
  walk_expr(term, [&](const Expr& e) {
    const auto* p = e.as<Expr::Property>();
    const auto* v = p != nullptr && p->base ? p->base->as<Expr::Variable>() : nullptr;
    if (v != nullptr && v->name == variable) found = true;
    return !found;
  });
  return found;
}

// The scan an expansion starts from and the terms of the Filters over it, which read only the
// scanned node.
struct ScannedStart {
  const LP::NodeScan* scan = nullptr;
  std::vector<Expr> filter_terms;
};

std::optional<ScannedStart> scanned_start(const LogicalPlan& input) {
  ScannedStart side;
  const LogicalPlan* cur = &input;
  std::vector<const Expr*> predicates;
  while (const auto* f = cur->as<LP::Filter>()) {
    predicates.push_back(&f->predicate);
    cur = f->input.get();
  }
  side.scan = cur->as<LP::NodeScan>();
  if (side.scan == nullptr) return std::nullopt;
  // The Filters were gathered from the top down, so walking back puts the terms of the lowest one
  // first, in the order they applied.
  for (auto it = predicates.rbegin(); it != predicates.rend(); ++it) {
    std::vector<Expr> terms;
    split_conjuncts(**it, terms);
    for (Expr& t : terms) {
      if (!reads_only_variable(t, side.scan->variable)) return std::nullopt;
      side.filter_terms.push_back(std::move(t));
    }
  }
  return side;
}

LogicalPlan filtered_by(LogicalPlan plan, std::vector<Expr> terms) {
  if (auto p = join_conjuncts(std::move(terms))) {
    return LogicalPlan{LP::Filter{PlanBox(std::move(plan)), std::move(*p)}};
  }
  return plan;
}

// The rows a side's scan keeps plus the rows of the expansion from them.
double start_side_cost(const LogicalPlan& start, const LP::Expand& shape,
                       const PlannerStats& stats) {
  // The fields not copied here keep their defaults, so turnable_expand must have ruled out the
  // other forms of expansion first.
  LP::Expand e;
  e.input = PlanBox(start.clone());
  e.source = shape.source;
  e.edge_types = shape.edge_types;
  e.direction = shape.direction;
  e.rel_variable = shape.rel_variable;
  e.target = shape.target;
  e.target_labels = shape.target_labels;
  const cost::CostRow row = cost::estimate(LogicalPlan{std::move(e)}, stats);
  // A start that keeps 10 rows and expands to 40 costs 50.
  return row.children.front().rows + row.rows;
}

std::optional<LogicalPlan> start_from_far_end(const LP::Filter& f, const PlannerStats& stats) {
  const auto* e = f.input->as<LP::Expand>();
  if (e == nullptr || !turnable_expand(*e)) return std::nullopt;
  std::optional<ScannedStart> start = scanned_start(*e->input);
  if (!start || start->scan->variable != e->source) return std::nullopt;

  std::vector<Expr> terms;
  // With a as source and b as target, b.score = 31.0 is a far term, a.lang = 'en' a source term,
  // and a.x > r.y goes to the rest.
  split_conjuncts(f.predicate, terms);
  std::vector<Expr> far_terms;
  std::vector<Expr> source_terms;  // not pushed onto the start scan yet
  std::vector<Expr> rest;
  for (Expr& t : terms) {
    if (reads_only_variable(t, e->target)) {
      far_terms.push_back(std::move(t));
    } else if (reads_only_variable(t, e->source)) {
      source_terms.push_back(std::move(t));
    } else {
      rest.push_back(std::move(t));
    }
  }
  // Only conditions on the far end's properties are estimated from statistics; the others
  // would turn the expansion on a guess.
  const bool estimated = std::any_of(far_terms.begin(), far_terms.end(), [&](const Expr& t) {
    return reads_property_of(t, e->target);
  });
  // A term such as id(b) = 3 reads b but no property of it, so alone it does not allow a turn.
  if (!estimated) return std::nullopt;

  const LP::NodeScan& scan = *start->scan;
  LP::NodeScan far_scan;
  if (!e->target_labels.empty()) far_scan.label = e->target_labels.front();
  far_scan.variable = e->target;
  LogicalPlan far_start = filtered_by(LogicalPlan{std::move(far_scan)}, far_terms);

  LP::Expand back;
  back.source = e->target;
  back.edge_types = e->edge_types;
  back.direction = reversed(e->direction);
  back.rel_variable = e->rel_variable;
  back.target = scan.variable;
  // The label the old scan imposed has to become a target label, or nodes with other labels would
  // come through.
  if (scan.label) back.target_labels = {*scan.label};
  const double far_cost = start_side_cost(far_start, back, stats);
  // The source terms count in the start side's favour here; they are copied because the rewritten
  // plan needs them again.
  const double start_cost =
      start_side_cost(filtered_by(e->input->clone(), source_terms), *e, stats);
  // With a start cost of 1000 the far end must cost under 500; two zero costs or a NaN keep the
  // plan as it is.
  if (!(far_cost < start_cost * kTurnShare)) return std::nullopt;

  // The start side's own conditions now test the expansion's far end.
  std::vector<Expr> start_terms = scan_predicate_terms(scan);
  for (Expr& t : start->filter_terms) start_terms.push_back(std::move(t));
  for (Expr& t : source_terms) start_terms.push_back(std::move(t));
  back.input = PlanBox(std::move(far_start));
  LogicalPlan out = filtered_by(LogicalPlan{std::move(back)}, std::move(start_terms));
  // These terms may read the relationship or both ends, so they go above the expansion, where all
  // of those are bound.
  return filtered_by(std::move(out), std::move(rest));
}

}  // namespace

LogicalPlan selective_expand_start(LogicalPlan plan, const PlannerStats& stats) {
  if (auto* f = plan.as<LP::Filter>()) {
    // Nothing below a turned group needs a visit: the old expansion's input held just Filters and
    // a scan.
    if (auto rewritten = start_from_far_end(*f, stats)) return std::move(*rewritten);
  }
  rewrite_inputs(plan, InputScope::AllButForeachBody, [&](LogicalPlan child) {
    return selective_expand_start(std::move(child), stats);
  });
  return plan;
}

}  // namespace zelkra::query::optimize
