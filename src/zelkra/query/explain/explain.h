// EXPLAIN: the text lines a query prefixed with EXPLAIN [RAW] [VERBOSE] answers with instead of
// running, one result row per line.
//
//   flags          text
//   (none)         the optimised plan's tree, one line per operator
//   VERBOSE        estimate header, then the optimised tree with estimates and markers
//   RAW            the tree of the plan as lowering gives it (the query is lowered again)
//   RAW VERBOSE    estimate header, then the lowered tree with its estimates
//
// Without RAW the route lines of the optimised plan's property lookups follow the tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/parser/clause.h"
#include "zelkra/query/plan/explain_route_lines.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::storage {
class Snapshot;
}

namespace zelkra::query::explain {

// The EXPLAIN lines of `query` (its explain_raw and explain_verbose flags choose the mode), whose
// optimised plan is `optimized`, with the query's planner statistics and the tables of the
// snapshot it was planned against. Never fails: when lowering again for RAW fails, the one line
// is "explain error: {}" with the lowering error's text.
std::vector<std::string> explain(const parser::Query& query, const plan::LogicalPlan& optimized,
                                 const plan::explain::RouteTables& tables,
                                 const optimize::PlannerStats& stats);

// The same with the route tables of `snapshot`.
std::vector<std::string> explain(const parser::Query& query, const plan::LogicalPlan& optimized,
                                 const storage::Snapshot& snapshot,
                                 const optimize::PlannerStats& stats);

// `text` cut into lines at each "\n" (a "\r" before it goes too); a final newline gives no empty
// last line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace zelkra::query::explain
