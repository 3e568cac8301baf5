// The cost model: the estimated rows of every operator of a logical plan, as a tree parallel to
// the plan. A pure function of the plan and the planner statistics; missing statistics give
// fixed defaults, so every plan gets a complete tree.
#pragma once

#include <string_view>
#include <vector>

#include "zelkra/query/optimize/cost/selectivity.h"
#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize::cost {

struct CostRow {
  std::vector<CostRow> children;  // the estimates of the operator's inputs
  std::string_view op;            // the operator's display name
  double rows = 0;                // never rounded
  Bindings bindings;              // the variables the rows carry, as far as they are known
};

CostRow estimate(const plan::LogicalPlan& plan, const PlannerStats& stats);

}  // namespace zelkra::query::optimize::cost
