// An OPTIONAL MATCH of one hop from a bound node, run over the distinct sources of its input
// instead of row by row:
//
//   Expand (a)-[r]->(c) optional            the plain form of one hop without WHERE
//
//   Apply                                   the outer join of optional_join.h whose pattern is
//    L                                      one hop and at most one Filter
//    Union all [ Filter? (Expand (a)-[r]->(c) (Argument)) | padded nulls ]
//
// Each distinct binding of the outer names the part reads runs once: its source's edges are read
// once per source node, the targets of a window of edges are read in one batch with only what
// the plan reads of them (the row Expand's target view; an unlabelled target wanted for many
// nodes, from one column scan of every label), and the WHERE is tested on one scratch
// row per binding into which each candidate's target and relationship are set. A Row is built
// only for an output row: the outer row with the match's names set, or with them set to null
// when its binding has no match. Rows, order and errors are those of the row road: bindings in
// input order, each binding's edges in the row Expand's order, the WHERE tested in that order.
//
// ZELKRA_OPTIONAL_HOP=0 (or off / no / false) keeps the row road. Profile event
// "OptionalMatch.batched_hop".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/exec/read/optional_join.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec {

inline constexpr const char* kOptionalHopEvent = "OptionalMatch.batched_hop";
// The targets of an unlabelled hop read by one scan of every node.
inline constexpr const char* kEveryNodeEvent = "OptionalMatch.batched_hop.every_node";

struct OptionalHop {
  const plan::LogicalPlan::Expand* expand = nullptr;  // one hop to an unbound target
  const parser::Expr* where = nullptr;                // tested on each match, when present
  std::vector<std::string> keys;                      // the outer names the part reads
  std::vector<std::string> padded;                    // null on a row without a match
};

bool optional_hop_enabled(const core::EnvLookup& env);

// The hop of an optional Expand, or of an outer join's pattern; none for any other shape.
std::optional<OptionalHop> optional_hop_of_expand(const plan::LogicalPlan::Expand& expand);
std::optional<OptionalHop> optional_hop_of_join(const OptionalJoinShape& shape);

// Every row of `rows` joined with its matches, or none (and `rows` untouched) when a row's source
// is not a node, which the row road reports. Throws ExecError as the row road does.
std::optional<std::vector<Row>> run_optional_hop(std::vector<Row>& rows, const OptionalHop& hop,
                                                 const GraphReads& reads, const Params& params,
                                                 const PlanVariables& variables,
                                                 const core::EnvLookup& env);

}  // namespace zelkra::query::exec
