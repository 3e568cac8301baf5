/*
 * Removes projections that merely hand variables on, by searching the plan from the root for one
 * such node at a time and putting its input in its place. find_droppable walks down and records
 * the parents it came through. droppable() then judges a candidate by the projection itself, by
 * that path back up to the root, and by the names mentioned in the rest of the plan. After each
 * removal the search starts afresh, since the recorded path and the earlier answers belong to the
 * tree as it was.
 */
#include "zelkra/query/optimize/rewrite/pass_through_projections.h"

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/optimize/analysis/expression_variables.h"

namespace zelkra::query::optimize {
namespace {

using plan::LogicalPlan;
using plan::PlanBox;
using LP = LogicalPlan;

// On unless set to exactly 0.
bool fold_enabled() {
  const char* value = core::env_value("ZELKRA_FOLD_WITH");
  return value == nullptr || std::string(value) != "0";
}

// Adds the names one node mentions itself: those it binds, reads in its expressions or lists.
void mentioned_names(const LogicalPlan& node, NameSet& out) {
  const auto expr = [&](const parser::Expr& e) { expr_variables(e, out); };
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Takes the name from whichever operators have a member called `variable`, provided that
        // it is a plain string. An operator that keeps names under other members needs a branch of
        // its own below; without one, droppable() would not see those names and could remove a
        // projection that still separates two bindings.
        if constexpr (requires { n.variable; }) {
          if constexpr (std::is_same_v<std::decay_t<decltype(n.variable)>, std::string>) {
            out.insert(n.variable);
          }
        }
        if constexpr (std::is_same_v<N, LP::NodeById>) expr(n.id);
        if constexpr (std::is_same_v<N, LP::NodeByPropertyValue>) expr(n.value);
        if constexpr (std::is_same_v<N, LP::NodeByPropertyTuple>) {
          for (const parser::Expr& e : n.values) expr(e);
        }
        if constexpr (std::is_same_v<N, LP::Expand>) {
          out.insert(n.source);
          out.insert(n.target);
          if (n.rel_variable) out.insert(*n.rel_variable);
          if (n.path_variable) out.insert(*n.path_variable);
        }
        if constexpr (std::is_same_v<N, LP::Filter>) expr(n.predicate);
        if constexpr (std::is_same_v<N, LP::Project>) {
          for (const plan::ProjectItem& item : n.items) {
            expr(item.expr);
            out.insert(item.alias);
          }
        }
        if constexpr (std::is_same_v<N, LP::Aggregate>) {
          for (const plan::GroupKey& key : n.group_keys) {
            expr(key.expr);
            out.insert(key.alias);
          }
          for (const plan::AggregateItem& item : n.aggregates) {
            out.insert(item.alias);
            std::visit(
                [&](const auto& call) {
                  // An argument that is an expression is told by its span, an optional one by
                  // has_value(), so a call without an argument adds nothing.
                  if constexpr (requires { call.argument.span; }) expr(call.argument);
                  if constexpr (requires { call.argument.has_value(); }) {
                    if (call.argument) expr(*call.argument);
                  }
                  if constexpr (requires { call.percentile; }) expr(call.percentile);
                },
                item.call.call);
          }
        }
        if constexpr (std::is_same_v<N, LP::TopN>) {
          for (const plan::SortKey& key : n.keys) expr(key.expr);
        }
        if constexpr (std::is_same_v<N, LP::Unwind>) {
          expr(n.list);
          out.insert(n.alias);
        }
        if constexpr (std::is_same_v<N, LP::HashJoin> || std::is_same_v<N, LP::HashSemiJoin>) {
          for (const plan::JoinKey& key : n.keys) {
            expr(key.left);
            expr(key.right);
          }
          if (n.residual) expr(*n.residual);
        }
        if constexpr (std::is_same_v<N, LP::Argument>) {
          out.insert(n.variables.begin(), n.variables.end());
        }
        if constexpr (std::is_same_v<N, LP::PatternList>) {
          expr(n.projection);
          out.insert(n.alias);
        }
        if constexpr (std::is_same_v<N, LP::MultiwayJoin>) {
          for (const plan::MultiwayVar& v : n.vars) out.insert(v.name);
        }
        if constexpr (std::is_same_v<N, LP::EdgeTypeCount>) out.insert(n.alias);
        if constexpr (std::is_same_v<N, LP::VectorSearch>) {
          out.insert(n.alias);
          out.insert(n.score_alias);
          expr(n.query);
          if (n.filter) expr(*n.filter);
        }
        if constexpr (std::is_same_v<N, LP::CallProcedure>) {
          for (const parser::Expr& e : n.arguments) expr(e);
          for (const plan::YieldColumn& y : n.yields) out.insert(y.alias);
        }
      },
      node.node);
}

// The names that every node of `plan` but `skipped` and the nodes below it mentions.
void names_outside(const LogicalPlan& plan, const LogicalPlan* skipped, NameSet& out) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* node = stack.back();
    stack.pop_back();
    // The candidate's input is where the dropped names are bound, so entering it would find them
    // there and rule out the removal.
    if (node == skipped) continue;
    mentioned_names(*node, out);
    for (const LogicalPlan* child : node->children()) stack.push_back(child);
  }
}

// A parent on the way from a projection up to the root, and which of its inputs leads there.
struct Link {
  const LogicalPlan* parent;
  size_t input;
};

// Whether the rows a projection under `path` passes on reach a projection that drops bindings
// or an aggregation through operators that carry every binding and read none they do not name.
bool rows_end_in_projection(const std::vector<Link>& path) {
  // Goes from the nearest parent up to the root. The test lowers i before the body uses it, so the
  // unsigned index stops at 0 without wrapping.
  for (size_t i = path.size(); i-- > 0;) {
    const LogicalPlan& p = *path[i].parent;
    const bool first_input = path[i].input == 0;
    switch (p.kind()) {
      case plan::PlanKind::Project: {
        const auto& project = *p.as<LP::Project>();
        // Asked before `distinct`, because names that are not listed end here either way. Only a
        // DISTINCT that keeps its input's bindings would compare rows by the extra names.
        if (project.drop_input_bindings) return true;
        if (project.distinct) return false;
        break;
      }
      case plan::PlanKind::Aggregate:
        return true;
      case plan::PlanKind::Expand:
      case plan::PlanKind::Filter:
      case plan::PlanKind::NodeById:
      case plan::PlanKind::NodeByPropertyValue:
      case plan::PlanKind::NodeByPropertyTuple:
      case plan::PlanKind::Unwind:
      case plan::PlanKind::TopN:
      case plan::PlanKind::CrossProduct:
      case plan::PlanKind::HashJoin:
        break;
      case plan::PlanKind::Apply:
        if (!first_input) return false;  // its rows are joined to the outer ones and kept
        break;
      // The second input's rows only tell whether, or which values, match.
      case plan::PlanKind::SemiApply:
      case plan::PlanKind::HashSemiJoin:
      case plan::PlanKind::PatternList:
        // From the second input the search can stop with success, while from the first the rows
        // travel on and the next parent decides.
        if (!first_input) return true;
        break;
      default:
        // Kinds not listed above refuse the removal, so a new operator keeps projections below it
        // until it is given a case here.
        return false;
    }
  }
  return false;  // the result's own rows
}

bool passes_variables_on(const LP::Project& project) {
  if (project.distinct || !project.drop_input_bindings || project.items.empty()) return false;
  const NameSet input = project.input->bound_variables();
  for (const plan::ProjectItem& item : project.items) {
    const auto* v = item.expr.as<parser::Expr::Variable>();
    // `a AS b` fails on the alias, `a.x` is no bare variable, and a name that the input does not
    // bind would have no value to pass on.
    if (v == nullptr || v->name != item.alias || input.count(v->name) == 0) return false;
  }
  return true;
}

bool droppable(const LogicalPlan& root, const LogicalPlan& node, const std::vector<Link>& path) {
  // The last link of `path` must be the parent of `node`. The checks on the projection and the
  // path come first, because collecting names walks the rest of the plan.
  const auto* project = node.as<LP::Project>();
  if (project == nullptr || !passes_variables_on(*project) || !rows_end_in_projection(path)) {
    return false;
  }
  NameSet dropped = project->input->bound_variables();
  // What remains are the names that would newly travel upward. If the input binds a and b and the
  // projection lists a, that is b, and one mention of b elsewhere keeps the projection. If nothing
  // remains, no name can clash and the walk is skipped.
  for (const plan::ProjectItem& item : project->items) dropped.erase(item.alias);
  if (dropped.empty()) return true;
  NameSet outside;
  names_outside(root, &node, outside);
  for (const std::string& name : dropped) {
    if (outside.count(name) != 0) return false;
  }
  return true;
}

// The boxes of the inputs of `plan`, in children() order.
std::vector<PlanBox*> input_boxes(LogicalPlan& plan) {
  std::vector<PlanBox*> out;
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        // The order matters: rows_end_in_projection takes index 0 as the first input, so `right`,
        // `subplan` and `body` have to come second.
        if constexpr (requires { n.left; }) {
          out.push_back(&n.left);
          out.push_back(&n.right);
        } else if constexpr (requires { n.input; }) {
          out.push_back(&n.input);
          if constexpr (std::is_same_v<N, LP::PatternList>) out.push_back(&n.subplan);
          if constexpr (std::is_same_v<N, LP::Foreach>) out.push_back(&n.body);
        }
      },
      plan.node);
  return out;
}

// The box of a droppable projection below `node`, or null.
PlanBox* find_droppable(const LogicalPlan& root, LogicalPlan& node, std::vector<Link>& path) {
  const std::vector<PlanBox*> inputs = input_boxes(node);
  for (size_t i = 0; i < inputs.size(); ++i) {
    PlanBox& box = *inputs[i];
    if (!box) continue;
    path.push_back(Link{&node, i});
    // A box is tried before what lies below it, so the uppermost candidate on a branch is found
    // first.
    if (droppable(root, *box, path)) return &box;
    if (PlanBox* found = find_droppable(root, *box, path)) return found;
    // Only a failed branch takes its link back. On success the links stay in `path`, so the caller
    // must not use it for another search.
    path.pop_back();
  }
  return nullptr;
}

}  // namespace

LogicalPlan drop_pass_through_projections(LogicalPlan plan) {
  if (!fold_enabled() || plan.contains_write()) return plan;
  // One at a time: a dropped projection lets its names reach the operators above it.
  for (;;) {
    // Every round takes one Project out of the plan, so the loop ends.
    std::vector<Link> path;
    PlanBox* box = find_droppable(plan, plan, path);
    if (box == nullptr) return plan;
    // The input leaves the projection before the box is overwritten, because that assignment ends
    // the projection that owned it.
    PlanBox input = std::move((*box)->as<LP::Project>()->input);
    *box = std::move(input);
  }
}

}  // namespace zelkra::query::optimize
