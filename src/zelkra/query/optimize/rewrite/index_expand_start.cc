/*
 * Walks a plan from the top and, at each Filter it reaches, tries to turn the Expand below around
 * so that it starts from a property lookup on its far end. The attempt checks the Expand, then the
 * start side, then the Filter's predicate, and last the node counts if the property is not unique.
 * It reads the old nodes without changing them, so a failed check leaves the plan whole and the
 * walk goes on below the Filter. A successful one returns a finished replacement that is not
 * walked again.
 */
#include "zelkra/query/optimize/rewrite/index_expand_start.h"

#include <limits>
#include <utility>

#include "zelkra/query/optimize/analysis/plan_rebuild.h"
#include "zelkra/query/optimize/analysis/property_lookup_match.h"
#include "zelkra/query/optimize/analysis/scan_terms.h"
#include "zelkra/query/optimize/rewrite/normalize.h"

namespace zelkra::query::optimize {
namespace {

using LP = LogicalPlan;
using parser::BinaryOp;
using parser::Direction;
using parser::Expr;

// The function name is compared without regard to ASCII case, and `label` is written only when the
// result is true.
bool is_label_test_on(const Expr& e, const std::string& variable, std::string& label) {
  const auto* call = e.as<Expr::FunctionCall>();
  if (call == nullptr || call->name.empty() || call->args.size() != 2) return false;
  std::string first = call->name.front().name;
  for (char& c : first) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (first != "__label_eq") return false;
  const auto* v = call->args[0] ? call->args[0]->as<Expr::Variable>() : nullptr;
  const auto* lit = call->args[1] ? call->args[1]->as<Expr::Literal>() : nullptr;
  const std::string* text = lit != nullptr ? std::get_if<std::string>(&lit->value) : nullptr;
  if (v == nullptr || v->name != variable || text == nullptr) return false;
  label = *text;
  return true;
}

// The reversed Expand is built from the edge types, direction, relationship variable and the two
// ends. An Expand that uses more than these would lose it in the rewrite, and the lookup takes a
// single label, hence exactly one target label.
bool qualifying_expand(const LP::Expand& e) {
  return !e.var_length && !e.optional && !e.target_bound &&
         e.shortest_path == plan::ShortestPathKind::None && !e.path_variable &&
         e.target_labels.size() == 1;
}

// The start side of the expansion: its scan, and the labels of a disjunction Filter over it.
struct StartSide {
  const LP::NodeScan* scan = nullptr;
  const Expr* disjunction = nullptr;
  std::vector<std::string> disjunction_labels;
};

// A Filter over the scan is accepted only if its whole predicate is a label disjunction and the
// scan has no label. The result points into `input`, which must outlive it, and a null
// `disjunction` means the scan stood alone.
std::optional<StartSide> start_side(const LogicalPlan& input) {
  if (const auto* scan = input.as<LP::NodeScan>()) return StartSide{scan, nullptr, {}};
  const auto* f = input.as<LP::Filter>();
  const auto* scan = f != nullptr ? f->input->as<LP::NodeScan>() : nullptr;
  if (scan == nullptr || scan->label) return std::nullopt;
  auto labels = label_disjunction(f->predicate, scan->variable);
  if (!labels) return std::nullopt;
  return StartSide{scan, &f->predicate, std::move(*labels)};
}

// An indexed (not unique) far end must not be larger than the start side.
bool start_side_large_enough(const StartSide& start, const std::string& far_label,
                             const PlannerStats& stats) {
  // A label without statistics counts as not large enough. With 10 far nodes and start labels A
  // (6) and B (4), the sum is 10 and 10 <= 10 passes; with 11 far nodes the plan stays.
  auto far = stats.labels.find(far_label);
  if (far == stats.labels.end()) return false;
  if (start.disjunction != nullptr) {
    std::optional<uint64_t> sum = sum_label_counts(start.disjunction_labels, stats.labels);
    return sum && far->second.node_count <= *sum;
  }
  if (!start.scan->label) return false;
  auto it = stats.labels.find(*start.scan->label);
  return it != stats.labels.end() && far->second.node_count <= it->second.node_count;
}

std::optional<LogicalPlan> expand_from_far_end(const LP::Filter& f, const PlannerStats& stats) {
  const auto* e = f.input->as<LP::Expand>();
  if (e == nullptr || !qualifying_expand(*e)) return std::nullopt;
  std::optional<StartSide> start = start_side(*e->input);
  // The scan has to bind the variable the Expand starts from, because that variable becomes the
  // new Expand's target.
  if (!start || start->scan->variable != e->source) return std::nullopt;
  const std::string& far_label = e->target_labels.front();
  std::optional<PropertyLookupMatch> m =
      match_property_lookup(f.predicate, e->target, far_label, stats, nullptr);
  if (!m) return std::nullopt;
  if (m->non_unique && !start_side_large_enough(*start, far_label, stats)) return std::nullopt;

  const LP::NodeScan& scan = *start->scan;
  LP::Expand back;
  back.input = plan::box(LP::NodeByPropertyValue{plan::box(LP::Empty{}), far_label, e->target,
                                                 std::move(m->property), std::move(m->value),
                                                 m->non_unique});
  back.source = e->target;
  back.edge_types = e->edge_types;
  // The same relationship is now walked from its other end: a-[:KNOWS]->b becomes b<-[:KNOWS]-a.
  back.direction = reversed(e->direction);
  back.rel_variable = e->rel_variable;
  back.target = scan.variable;
  // Under a disjunction the scan has no label, and the alternatives are tested by the Filter built
  // below instead.
  if (start->disjunction == nullptr && scan.label) back.target_labels = {*scan.label};
  LogicalPlan out{std::move(back)};

  // The start side's own conditions now test the expansion's far end.
  std::vector<Expr> start_terms;
  if (start->disjunction != nullptr) start_terms.push_back(*start->disjunction);
  for (Expr& t : scan_predicate_terms(scan)) start_terms.push_back(std::move(t));
  if (auto p = join_conjuncts(std::move(start_terms))) {
    out = LogicalPlan{LP::Filter{PlanBox(std::move(out)), std::move(*p)}};
  }
  // The residual goes on top, where both ends and the relationship are bound, so its terms can
  // read any of them.
  if (m->residual) out = LogicalPlan{LP::Filter{PlanBox(std::move(out)), std::move(*m->residual)}};
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> label_disjunction(const Expr& predicate,
                                                          const std::string& variable) {
  std::vector<std::string> labels;
  std::vector<const Expr*> stack{&predicate};
  while (!stack.empty()) {
    const Expr* cur = stack.back();
    stack.pop_back();
    const auto* b = cur->as<Expr::Binary>();
    if (b != nullptr && b->op == BinaryOp::Or && b->lhs && b->rhs) {
      // The right operand is pushed first so that the left one is popped first. For (A OR B) OR C
      // the stack yields A, B, C.
      stack.push_back(b->rhs.get());
      stack.push_back(b->lhs.get());
      continue;
    }
    std::string label;
    if (!is_label_test_on(*cur, variable, label)) return std::nullopt;
    labels.push_back(std::move(label));
  }
  return labels;
}

std::optional<uint64_t> sum_label_counts(const std::vector<std::string>& labels,
                                         const std::map<std::string, LabelStats>& label_stats) {
  uint64_t sum = 0;
  for (const std::string& label : labels) {
    auto it = label_stats.find(label);
    if (it == label_stats.end()) return std::nullopt;
    const uint64_t n = it->second.node_count;
    // The test compares with the room left, so the addition cannot wrap: with 5 left below the
    // maximum and n = 10, the sum becomes the maximum. A label listed twice is counted twice, and
    // an empty list gives 0.
    sum = n > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                         : sum + n;
  }
  return sum;
}

LogicalPlan index_expand_start(LogicalPlan plan, const PlannerStats& stats) {
  if (auto* f = plan.as<LP::Filter>()) {
    if (auto rewritten = expand_from_far_end(*f, stats)) return std::move(*rewritten);
    // A Filter that does not match stays in place and the walk goes on beneath it, so of two
    // stacked Filters the lower one still gets its own attempt.
    f->input = PlanBox(index_expand_start(take(f->input), stats));
    return plan;
  }
  rewrite_inputs(plan, InputScope::AllButForeachBody,
                 [&](LogicalPlan child) { return index_expand_start(std::move(child), stats); });
  return plan;
}

}  // namespace zelkra::query::optimize
