// The EXPLAIN VERBOSE text: two header lines with the estimated result size and total work, then
// the operator tree with each operator's estimated rows, a marker on equality filters over a
// cross product that could become a join, and a marker where the statistics do not cover an
// operator.
#pragma once

#include <cstdint>
#include <string>

#include "zelkra/query/optimize/cost/cost_model.h"
#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::optimize::explain {

// An estimate as printed: 0 for NaN and infinities, 1 below 1 (above 0), else rounded half away
// from zero and held to 0 .. 2^64 - 1.
uint64_t estimate_count(double rows);

// "# Estimated rows: {}\n# Estimated total work: {}\n" and the annotated tree.
std::string render(const plan::LogicalPlan& plan, const PlannerStats& stats);

// The annotated tree of `plan` with its estimate `row`, the root indented by `depth` spaces.
void render_tree(const plan::LogicalPlan& plan, const cost::CostRow& row, const PlannerStats& stats,
                 size_t depth, std::string& out);

}  // namespace zelkra::query::optimize::explain
