// The procedure call operator: the rows of a CALL clause (the CallProcedure plan operator),
// run once against the query's snapshot and parameters, with no input rows.
//
// The namespace decides, compared byte for byte:
//
//   none, "algo"             the algorithm procedures
//   "db", "db.schema"        the catalog procedures (catalog_procedures.h)
//   "search"                 the search procedures
//   "db.index.vector"        db.index.vector.queryNodes
//   anything else            "unknown procedure namespace `{}` (supported: `algo`, `db`,
//                            `db.schema`, `db.index.vector`, `search`)"
//
// A result table becomes rows by check_yield_columns under the procedure's display name.
//
// An `algo` call runs as algorithm_procedures.h says. A `search` call runs as search_procedures.h
// says, a `db.index.vector` call as vector_search_execution.h says; both bind their own rows.
// Throws ExecError; a storage failure of the catalog reads is ExecError::Storage holding it
// unchanged (a passed deadline stays "read query exceeded its deadline").
#pragma once

#include <optional>
#include <vector>

#include "zelkra/query/exec/call_columns.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::procedures {

// The answer of an `algo` call (or one without a namespace) as columns named by the call's
// YIELD bindings, its nodes built as `nodes` asks (None: the node column is left out), or of a
// search.bm25 call (whose hits are read whole, as its rows are, whatever `nodes` says); none for
// the other procedures. Throws as execute_call_procedure.
std::optional<CallColumns> execute_call_columns(const plan::LogicalPlan::CallProcedure& call,
                                                const storage::Snapshot& snapshot,
                                                const Params& params, CallNodes nodes);

std::vector<Row> execute_call_procedure(const plan::LogicalPlan::CallProcedure& call,
                                        const storage::Snapshot& snapshot, const Params& params);

}  // namespace zelkra::query::exec::procedures
