// What the passes share to rebuild a plan: taking a node out of its box, and rewriting the
// inputs of a node in place.
#pragma once

#include <utility>

#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize {

using plan::LogicalPlan;
using plan::PlanBox;

// Moves the node out of `box`, leaving it empty.
inline LogicalPlan take(PlanBox& box) {
  LogicalPlan out = std::move(*box);
  box = PlanBox();
  return out;
}

// Which inputs rewrite_inputs visits. First: every input except the per-row side of SemiApply
// and Apply (`right`), PatternList (`subplan`) and Foreach (`body`). AllButForeachBody: every
// input except a Foreach's `body`.
enum class InputScope { First, AllButForeachBody };

// Replaces each visited input of `plan` by `rewrite(input)`, in children() order.
template <typename Rewrite>
void rewrite_inputs(LogicalPlan& plan, InputScope scope, Rewrite&& rewrite) {
  auto redo = [&](PlanBox& box) {
    if (box) box = PlanBox(rewrite(take(box)));
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        using LP = LogicalPlan;
        if constexpr (std::is_same_v<N, LP::Union> || std::is_same_v<N, LP::CrossProduct> ||
                      std::is_same_v<N, LP::HashJoin> || std::is_same_v<N, LP::HashSemiJoin>) {
          redo(n.left);
          redo(n.right);
        } else if constexpr (std::is_same_v<N, LP::SemiApply> || std::is_same_v<N, LP::Apply>) {
          redo(n.left);
          if (scope == InputScope::AllButForeachBody) redo(n.right);
        } else if constexpr (std::is_same_v<N, LP::PatternList>) {
          redo(n.input);
          if (scope == InputScope::AllButForeachBody) redo(n.subplan);
        } else if constexpr (requires { n.input; }) {
          redo(n.input);
        }
      },
      plan.node);
}

}  // namespace zelkra::query::optimize
