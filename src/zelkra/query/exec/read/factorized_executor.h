// The factorised read executor: runs the same LogicalPlan as execute_read_plan, operator by
// operator, but every intermediate result is a FactorTable (factor_table.h) instead of a list of
// rows. A step that extends rows (scans, lookups, expansions, hash joins, the multiway join)
// appends small child entries under the leaves it extends, so bindings shared by many rows are
// stored once; flat rows are built only where an operator needs them (one leaf row to evaluate
// an expression, a flattened input for projections, aggregation and the correlated operators).
//
// A count(*) without grouping keys counts the leaves of its input table without building rows,
// and a plain node count is answered from the store's counts, as in the row executor.
//
// Operators it does not factorise reuse the row executor's steps on the flattened input, or run
// their whole subtree in the row executor, and turn the rows back into a table
// (FactorTable::from_rows). Both executors follow executor_rules.h, so they give the same rows
// to the same plan; only this one runs MultiwayJoin.
//
// Every plan node first checks cancellation and the deadline. The row cap is checked where a
// result can grow past it (cross products, hash-join build sides, UNWIND, expansion
// checkpoints) and on the final rows. Failures are ExecError; no table survives one.
#pragma once

#include <vector>

#include "zelkra/query/exec/factor_table.h"
#include "zelkra/query/exec/read/read_executor.h"

namespace zelkra::query::exec {

// The plan's rows as a factor table. Throws ExecError. `outer` is the row of an enclosing
// correlated operator (none from a driver).
FactorTable execute_factorized(const plan::LogicalPlan& plan, const ReadContext& context,
                               const Row* outer = nullptr);

// What a driver does with the factorised executor: the table's rows, one per leaf in leaf
// order, held to the row cap in force (ExecError::RowCapExceeded beyond it).
std::vector<Row> execute_factorized_rows(const plan::LogicalPlan& plan, const ReadContext& context);

}  // namespace zelkra::query::exec
