// The Expand operator for single-hop patterns: for each input row, the edges at the bound
// source node of the wanted types in the wanted direction, each giving a row with the target
// (and the relationship, when named) bound. A target already bound keeps only the edges that
// reach it; OPTIONAL keeps a row without edges, its new names bound to Null.
#pragma once

#include <vector>

#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

// Throws ExecError: an unbound or non-Node source, a bound target that is neither a Node nor
// Null, a variable-length or shortest-path Expand (not run by this operator), storage failures.
std::vector<Row> expand_one_hop(std::vector<Row> rows, const plan::LogicalPlan::Expand& expand,
                                const GraphReads& reads);

}  // namespace zelkra::query::exec
