/*
 * Routes a CALL by its namespace to the matching procedure family and binds the result to the
 * YIELD columns. There are two entry points: one answers as columns for the calls that support it,
 * the other answers any call as rows and refuses an unknown namespace. In both, a call without a
 * namespace is treated as `algo`, and its error messages carry the `algo.` prefix.
 */
#include "zelkra/query/exec/procedures/procedure_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/query/exec/procedures/algorithm_procedures.h"
#include "zelkra/query/exec/procedures/catalog_procedures.h"
#include "zelkra/query/exec/procedures/procedure_results.h"
#include "zelkra/query/exec/procedures/search_procedures.h"
#include "zelkra/query/exec/procedures/vector_search_execution.h"

namespace zelkra::query::exec::procedures {

// std::nullopt is not an error: it says that this call has no column form, and
// execute_call_procedure can still answer it.
std::optional<CallColumns> execute_call_columns(const plan::LogicalPlan::CallProcedure& call,
                                                const storage::Snapshot& snapshot,
                                                const Params& params, CallNodes nodes) {
  if (call.namespace_name && *call.namespace_name == "search") {
    return search_procedure_columns(call, snapshot, params, nodes);
  }
  // Only the search branch above sees Properties. An algorithm call gets Whole in its place, so it
  // never has to handle that value.
  if (nodes == CallNodes::Properties) nodes = CallNodes::Whole;
  if (call.namespace_name && *call.namespace_name != "algo") return std::nullopt;
  // The algorithm runs in full before select_yield_columns sees the YIELD list.
  ProcedureColumns table = call_algorithm_procedure(call.name, call.arguments, snapshot, params,
                                                    kProjectionMemoryBudget, nodes);
  return select_yield_columns("algo." + call.name, std::move(table), call.yields);
}

std::vector<Row> execute_call_procedure(const plan::LogicalPlan::CallProcedure& call,
                                        const storage::Snapshot& snapshot, const Params& params) {
  if (!call.namespace_name || *call.namespace_name == "algo") {
    // The nodes are read whole only when the call binds them.
    const bool binds_nodes =
        call.yields.empty() ||
        std::any_of(call.yields.begin(), call.yields.end(),
                    [](const plan::YieldColumn& y) { return y.column == "node_id"; });
    // An empty YIELD list counts as binding the nodes. A call that yields only columns other than
    // `node_id` asks for Ids, which spares reading the nodes.
    ProcedureColumns table = call_algorithm_procedure(
        call.name, call.arguments, snapshot, params, kProjectionMemoryBudget,
        binds_nodes ? CallNodes::Whole : CallNodes::Ids);
    return bind_yield_columns("algo." + call.name, std::move(table), call.yields);
  }
  // The optional holds a value here, since a call without a namespace has returned above.
  const std::string& space = *call.namespace_name;
  if (space == "db" || space == "db.schema") {
    ProcedureTable table;
    // The try covers the catalog read alone, so errors of check_yield_columns below pass through
    // untouched.
    try {
      table = call_catalog_procedure(space, call.name, call.arguments, snapshot);
    } catch (const core::StorageError& e) {
      // Unchanged, a passed deadline included: not the executor's timeout error.
      throw plan::ExecError(e);
    }
    return check_yield_columns(space + "." + call.name, table.columns, table.rows, call.yields);
  }
  if (space == "search") return call_search_procedure(call, snapshot, params);
  if (space == "db.index.vector") return call_query_nodes(call, snapshot, params);
  throw procedure_error(fmt::format(
      "unknown procedure namespace `{}` (supported: `algo`, `db`, `db.schema`, `db.index.vector`, "
      "`search`)",
      space));
}

}  // namespace zelkra::query::exec::procedures
