#include "zelkra/query/exec/procedures/procedure_call.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/query/exec/procedures/algorithm_procedures.h"
#include "zelkra/query/exec/procedures/catalog_procedures.h"
#include "zelkra/query/exec/procedures/procedure_options.h"
#include "zelkra/query/exec/procedures/procedure_results.h"

namespace zelkra::query::exec::procedures {
namespace {

[[noreturn]] void not_available(const std::string& display_name) {
  throw procedure_error(fmt::format("procedure `{}` is not available in this build", display_name));
}

// The search procedures; search.vector first reads its one map with its allowed keys.
std::vector<Row> call_search(const plan::LogicalPlan::CallProcedure& call, const Params& params) {
  const std::string& name = call.name;
  if (name != "bm25" && name != "vector" && name != "hybrid") {
    throw procedure_error(fmt::format(
        "unknown procedure `search.{}` (supported: search.bm25, search.vector, search.hybrid)",
        name));
  }
  if (name == "vector") {
    parse_procedure_map_argument(call.arguments, params, "search.vector",
                                 {"label", "property", "query", "k", "ef", "metric", "filter"});
  }
  not_available("search." + name);
}

}  // namespace

std::vector<Row> execute_call_procedure(const plan::LogicalPlan::CallProcedure& call,
                                        const storage::Snapshot& snapshot, const Params& params) {
  if (!call.namespace_name || *call.namespace_name == "algo") {
    const ProcedureTable table =
        call_algorithm_procedure(call.name, call.arguments, snapshot, params);
    return check_yield_columns("algo." + call.name, table.columns, table.rows, call.yields);
  }
  const std::string& space = *call.namespace_name;
  if (space == "db" || space == "db.schema") {
    ProcedureTable table;
    try {
      table = call_catalog_procedure(space, call.name, call.arguments, snapshot);
    } catch (const core::StorageError& e) {
      // Unchanged, a passed deadline included: not the executor's timeout error.
      throw plan::ExecError(e);
    }
    return check_yield_columns(space + "." + call.name, table.columns, table.rows, call.yields);
  }
  if (space == "search") return call_search(call, params);
  if (space == "db.index.vector") not_available("db.index.vector.queryNodes");
  throw procedure_error(fmt::format(
      "unknown procedure namespace `{}` (supported: `algo`, `db`, `db.schema`, `db.index.vector`, "
      "`search`)",
      space));
}

}  // namespace zelkra::query::exec::procedures
