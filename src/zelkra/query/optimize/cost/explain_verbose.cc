/*
 * Prints a plan as indented text with its estimates beside each operator. render runs the cost
 * model once, sums the whole estimate tree for the header, and then hands plan and estimates to
 * render_tree, which walks both trees in step, matching children by position. The two markers are
 * worked out from the plan and the statistics alone, not from the estimated rows.
 */
#include "zelkra/query/optimize/cost/explain_verbose.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zelkra/query/optimize/analysis/expression_variables.h"
#include "zelkra/query/plan/explain_text.h"

namespace zelkra::query::optimize::explain {
namespace {

using plan::LogicalPlan;
using plan::NameSet;

// std::includes needs both sets sorted in the same order. An empty set is a subset of anything,
// which is why join_candidate rejects sides without variables beforehand.
bool subset(const NameSet& a, const NameSet& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Each side of the equality must draw its variables from a different input of the cross product,
// in either order. With inputs binding a and b, a.city = b.name qualifies, while a.x = a.y does
// not, since both sides need the same input.
bool join_candidate(const LogicalPlan& plan) {
  const auto* filter = plan.as<LogicalPlan::Filter>();
  if (filter == nullptr || !filter->input) return false;
  const auto* cross = filter->input->as<LogicalPlan::CrossProduct>();
  const auto* eq = filter->predicate.as<parser::Expr::Binary>();
  if (cross == nullptr || eq == nullptr || eq->op != parser::BinaryOp::Eq) return false;
  if (!eq->lhs || !eq->rhs) return false;
  const NameSet left = cross->left->bound_variables();
  const NameSet right = cross->right->bound_variables();
  const NameSet a = expr_variables(*eq->lhs);
  const NameSet b = expr_variables(*eq->rhs);
  // A side without variables, such as the literal in a.x = 1, links nothing to the other input.
  if (a.empty() || b.empty()) return false;
  return (subset(a, left) && subset(b, right)) || (subset(a, right) && subset(b, left));
}

bool label_missing(const std::string& label, const PlannerStats& stats) {
  auto it = stats.labels.find(label);
  return it == stats.labels.end() || it->second.node_count == 0;
}

bool no_stats(const LogicalPlan& plan, const PlannerStats& stats) {
  if (const auto* s = plan.as<LogicalPlan::NodeScan>()) {
    // A scan without a label is marked even when the total node count is known, whereas a lookup
    // by id is marked only if it names a label that is missing.
    return !s->label || label_missing(*s->label, stats);
  }
  if (const auto* n = plan.as<LogicalPlan::NodeById>()) {
    return n->label && label_missing(*n->label, stats);
  }
  // Here an empty label stands for any label, so the total node count decides.
  auto lookup = [&stats](const std::string& label) {
    return label.empty() ? stats.node_count == 0 : label_missing(label, stats);
  };
  if (const auto* v = plan.as<LogicalPlan::NodeByPropertyValue>()) return lookup(v->label);
  if (const auto* t = plan.as<LogicalPlan::NodeByPropertyTuple>()) return lookup(t->label);
  if (const auto* e = plan.as<LogicalPlan::Expand>()) {
    if (!e->edge_types) return false;
    // One type with edges is enough to leave the marker out. An empty list has no such type and is
    // therefore marked.
    return std::none_of(e->edge_types->begin(), e->edge_types->end(), [&stats](const auto& t) {
      auto it = stats.edge_types.find(t);
      return it != stats.edge_types.end() && it->second.edge_count != 0;
    });
  }
  return false;
}

// The sum covers every operator, not just the root: rows of 100, 1000, 100 and 10 give 1210. The
// stack holds pointers into the tree, which must stay unchanged meanwhile.
double total_work(const cost::CostRow& root) {
  double total = 0;
  std::vector<const cost::CostRow*> stack{&root};
  while (!stack.empty()) {
    const cost::CostRow* row = stack.back();
    stack.pop_back();
    if (row->rows > 0) total += row->rows;  // negatives and NaN count 0
    for (const auto& c : row->children) stack.push_back(&c);
  }
  return total;
}

}  // namespace

uint64_t estimate_count(double x) {
  if (!std::isfinite(x)) return 0;
  // A small but possible result must not print as empty, so 0.3 becomes 1.
  if (x > 0 && x < 1) return 1;
  const double r = std::round(x);
  if (r < 0) return 0;
  // The constant is 2^64, which a double holds exactly, unlike UINT64_MAX. Converting a value this
  // large to uint64_t would be undefined, so it is held at the maximum first.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

void render_tree(const LogicalPlan& plan, const cost::CostRow& row, const PlannerStats& stats,
                 size_t depth, std::string& out) {
  out.append(depth, ' ');
  plan::explain::operator_text(plan, out);
  if (join_candidate(plan)) out += " [join candidate]";
  out += fmt::format(" (est={}", estimate_count(row.rows));
  if (no_stats(plan, stats)) out += ", no stats";
  out += ")\n";
  const plan::PlanChildren children = plan.children();
  // Stands in where the plan has more children than the estimate. It has no children itself, so
  // everything below such an operator prints est=0 too.
  static const cost::CostRow kEmpty;
  for (size_t i = 0; i < children.size(); ++i) {
    const cost::CostRow& child = i < row.children.size() ? row.children[i] : kEmpty;
    render_tree(*children[i], child, stats, depth + 1, out);
  }
}

std::string render(const LogicalPlan& plan, const PlannerStats& stats) {
  const cost::CostRow root = cost::estimate(plan, stats);
  std::string out = fmt::format("# Estimated rows: {}\n# Estimated total work: {}\n",
                                estimate_count(root.rows), estimate_count(total_work(root)));
  render_tree(plan, root, stats, 0, out);
  return out;
}

}  // namespace zelkra::query::optimize::explain
