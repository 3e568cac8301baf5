// The column road of a procedure call: an Aggregate or a projection over a CALL (through the
// Filters of a WHERE after its YIELD) reads the call's answer column by column instead of as one
// row per result row.
//
//   Aggregate [component, count(*)]            the call's columns (ids and typed values) go to
//    Filter component > 3               =>     the group kernel, each grouping key and argument
//     CallProcedure algo.wcc                   read where it lives in its column; a projection
//                                              builds only its own output rows
//
// The algorithm procedures and search.bm25 answer so; a search's hits come as a column of nodes
// (read with the properties the query reads of them) and one of scores.
//
// A result node is built whole only when the query reads it beyond its identity (its
// properties, its labels, the node returned whole), with its identity alone when only counted,
// and not at all when nothing reads it. An ORDER BY or LIMIT right above the call sorts rows
// that bind only its keys and builds the rows it keeps. Answers, their order and their errors are
// the row road's: an expression error (or a group kernel giving up) runs the same columns through
// the row operators, which raise it as the row road does.
//
// ZELKRA_CALL_COLUMNS set to exactly `0` turns the road off. Profile event: "CallProcedure.columns"
// when the road answers.
#pragma once

#include <optional>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/query/exec/aggregation_top_n.h"
#include "zelkra/query/exec/graph_reads.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::columnar {

// The rows of `plan` (an Aggregate, finished with `top`, a projection that drops its input
// bindings, or a TopN, whose kept rows alone are built whole) from its procedure call's columns;
// none when the shape does not apply, the road is off, or the call gives no columns. Throws
// ExecError as the row road.
// `variables` is the analysis of the whole query.
std::optional<std::vector<Row>> call_columns_answer(const plan::LogicalPlan& plan,
                                                    const GraphReads& reads, const Params& params,
                                                    const PlanVariables& variables,
                                                    const core::EnvLookup& env,
                                                    const GroupTopN* top = nullptr);

}  // namespace zelkra::query::exec::columnar
