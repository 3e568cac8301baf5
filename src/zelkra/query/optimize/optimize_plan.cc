/*
 * Drives a plan through the rewrite passes. One-time passes simplify it first, then a loop applies
 * the same sequence of rewrites until a round changes nothing or the round limit is reached. Plans
 * move by value from pass to pass, so each result must be assigned back before the next pass reads
 * it. Environment switches decide whether some of the passes run.
 */
#include "zelkra/query/optimize/optimize_plan.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/optimize/constant_folding.h"
#include "zelkra/query/optimize/rewrite/count_bound_variables.h"
#include "zelkra/query/optimize/rewrite/count_pushdown.h"
#include "zelkra/query/optimize/rewrite/cross_product_to_hash_join.h"
#include "zelkra/query/optimize/rewrite/decorrelate.h"
#include "zelkra/query/optimize/rewrite/index_expand_start.h"
#include "zelkra/query/optimize/rewrite/multiway_join.h"
#include "zelkra/query/optimize/rewrite/normalize.h"
#include "zelkra/query/optimize/rewrite/order_hash_join_inputs.h"
#include "zelkra/query/optimize/rewrite/pass_through_projections.h"
#include "zelkra/query/optimize/rewrite/property_projections.h"
#include "zelkra/query/optimize/rewrite/pushdown_predicates.h"
#include "zelkra/query/optimize/rewrite/redundant_distinct.h"
#include "zelkra/query/optimize/rewrite/selective_expand_start.h"
#include "zelkra/query/optimize/rewrite/unique_lookup.h"
#include "zelkra/query/optimize/rewrite/vector_topk.h"
#include "zelkra/query/optimize/single_row_groups.h"
#include "zelkra/query/optimize/unsatisfiable_filter.h"

namespace zelkra::query::optimize {

bool switch_on(const char* value) {
  if (value == nullptr) return false;
  std::string text(value);
  const char* space = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return false;
  // Trims both ends only, so inner white space still makes a value fail to match. For " On\n",
  // first is 1 and the last kept position is 2, which gives length 2 and the text "On",
  // lower-cased next to "on".
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

bool factorize_enabled() { return switch_on(core::env_value("ZELKRA_FACTORIZE")); }

namespace {

// On unless set to exactly 0.
bool selective_start_enabled() {
  // Unlike switch_on, this does no trimming or case folding: "off", "false" and " 0" all leave the
  // pass on.
  const char* value = core::env_value("ZELKRA_SELECTIVE_START");
  return value == nullptr || std::string(value) != "0";
}

// On unless set to exactly 0.
bool count_bound_enabled() {
  const char* value = core::env_value("ZELKRA_COUNT_BOUND");
  return value == nullptr || std::string(value) != "0";
}

}  // namespace

LogicalPlan optimize_iteration(LogicalPlan plan, const PlannerStats& stats) {
  plan = unique_lookup(std::move(plan), stats);
  plan = index_expand_start(std::move(plan), stats);
  if (selective_start_enabled()) {
    plan = selective_expand_start(std::move(plan), stats);
  }
  if constexpr (kVectorTopKRewrite) {
    plan = vector_topk(std::move(plan), stats);
    plan = vector_topk_rewrite(std::move(plan), stats.vector_indexes);
  }
  plan = pushdown_predicates(std::move(plan), {});
  // Pushdown may leave a WITH's filter on counts alone (its other conjuncts moved to the scan).
  plan = fold_single_row_group_filters(std::move(plan));
  plan = normalize(std::move(plan));
  plan = cross_product_to_hash_join(std::move(plan), stats);
  plan = decorrelate(std::move(plan));
  plan = order_hash_join_inputs(std::move(plan), stats);
  // The multiway join only when both switches are on; ZELKRA_FACTORIZE is not read otherwise.
  if (switch_on(core::env_value("ZELKRA_WCOJ")) && factorize_enabled()) {
    plan = multiway_join(std::move(plan));
  }
  // Needs are collected over the whole finished plan before any projection is written, so a
  // rewrite placed after this point could use properties that the projections do not cover.
  PropertyProjection needs;
  collect_property_projections(plan, needs);
  return apply_property_projections(std::move(plan), needs);
}

namespace {

// Uses an explicit stack because recursing to measure the depth would run the very risk this check
// guards against. The root counts as depth 1, so with a limit of 500 a chain of 500 nodes passes
// and one of 501 returns true at its last node.
bool deeper_than(const LogicalPlan& plan, size_t limit) {
  std::vector<std::pair<const LogicalPlan*, size_t>> stack{{&plan, 1}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    for (const LogicalPlan* child : node->children()) stack.emplace_back(child, depth + 1);
  }
  return false;
}

}  // namespace

LogicalPlan optimize_plan(LogicalPlan plan, const PlannerStats& stats, size_t* iterations) {
  // Comes before the folding passes too, so a plan that is too deep reaches none of them.
  if (deeper_than(plan, kMaxOptimizedDepth)) {
    if (iterations != nullptr) *iterations = 0;
    return plan;
  }
  // Constant parts of filters become literals first, which the passes after it read.
  plan = fold_constant_filters(std::move(plan));
  plan = fold_unsatisfiable_filters(std::move(plan));
  plan = drop_redundant_distinct(std::move(plan));
  plan = drop_pass_through_projections(std::move(plan));
  if (count_bound_enabled()) plan = count_bound_variables(std::move(plan));
  // Runs once here for filters that already qualify; each iteration repeats it after pushdown,
  // which can expose more.
  plan = fold_single_row_group_filters(std::move(plan));
  LogicalPlan current = count_pushdown(std::move(plan));
  size_t round = 0;
  while (round < kMaxIterations) {
    ++round;
    // The iteration consumes its argument, so it gets a clone and `current` stays intact for the
    // comparison below.
    LogicalPlan next = optimize_iteration(current.clone(), stats);
    const bool stable = next == current;
    current = std::move(next);
    // The round that confirms stability is counted: a plan changed by round 1 and left equal by
    // round 2 reports 2, and one that needs no change reports 1. If no round is stable, the loop
    // ends at kMaxIterations and the last result is returned.
    if (stable) break;
  }
  if (iterations != nullptr) *iterations = round;
  return current;
}

}  // namespace zelkra::query::optimize
