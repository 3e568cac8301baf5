// What every procedure shares: its failures, the evaluation of its arguments, its result table
// and the binding of that table to rows by the call's YIELD items.
//
// A procedure's own refusals (a bad argument, an unknown name, a YIELD of a missing column) are
// the caller's mistakes: ExecError::Argument with the message alone, which names the procedure,
// puts option names in backticks and says what is accepted. A call that was well formed but
// could not run (a memory budget it would exceed) is ExecError::Runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/exec/call_columns.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::procedures {

// A procedure's answer: its fixed column names and rows of values aligned with them.
struct ProcedureTable {
  std::vector<std::string> columns;
  std::vector<std::vector<RuntimeValue>> rows;
};

// A procedure's answer column by column, for answers of many rows.
using ProcedureColumns = CallColumns;

// The ExecError of a procedure's refusal of its call (see above).
plan::ExecError procedure_error(std::string message);

// The value of an argument, evaluated against an empty row and the query parameters: literals,
// parameters and functions, no variable of an earlier clause. An evaluation failure becomes
// the query's error by into_query_error (its deadline and cancellation kinds ExecError::Timeout
// and ExecError::Cancelled).
RuntimeValue evaluate_procedure_argument(const parser::Expr& argument, const Params& params);

// The rows of a result table under the call's YIELD items. Every item's column must be among
// `columns` (exact match), checked before any row is built, so a missing column fails also
// without rows: "procedure `{display}` has no output column `{column}` (available: {columns
// joined by ", "})". Without items every column is bound under its own name. When two items
// bind one name the later one's value stays.
std::vector<Row> check_yield_columns(std::string_view display_name,
                                     const std::vector<std::string>& columns,
                                     const std::vector<std::vector<RuntimeValue>>& rows,
                                     const std::vector<plan::YieldColumn>& yields);

// check_yield_columns over a table whose values move into the rows (a value bound twice is
// copied into all but its last binding).
std::vector<Row> check_yield_columns(std::string_view display_name,
                                     const std::vector<std::string>& columns,
                                     std::vector<std::vector<RuntimeValue>>&& rows,
                                     const std::vector<plan::YieldColumn>& yields);

// check_yield_columns over a table given by column, whose values move into the rows.
std::vector<Row> bind_yield_columns(std::string_view display_name, ProcedureColumns table,
                                    const std::vector<plan::YieldColumn>& yields);

// The columns of a table given by column under the call's YIELD items, checked as
// check_yield_columns: each named by its binding, in binding order, a name bound twice once
// (the later item's column). A selected column left empty by the procedure (a node column
// nothing reads) is left out.
CallColumns select_yield_columns(std::string_view display_name, ProcedureColumns table,
                                 const std::vector<plan::YieldColumn>& yields);

// The output columns of the procedure a call names, in order, by its namespace (none: an `algo`
// call) and name; none for a name outside the procedures.
std::optional<std::vector<std::string>> procedure_columns(
    const std::optional<std::string>& namespace_name, const std::string& name);

}  // namespace zelkra::query::exec::procedures
