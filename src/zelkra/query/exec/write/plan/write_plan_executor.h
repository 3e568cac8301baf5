// The write-plan executor: runs a plan that contains write operators against the writer
// session and returns the plan's rows. Every write is staged in the session at once, so later
// rows and later operators of the statement read it; nothing is committed here and nothing
// staged is undone on failure (the driver commits or discards the whole statement).
//
// A recursive interpreter: a node's input runs to completion first, then the node's own step
// runs over the whole row list. A subtree without writes runs whole in the read executor over
// a snapshot taken with the writes staged so far (taken when that subtree starts). Above or
// around writes it interprets:
//
//   Set, Merge over an UNWIND of a list parameter, when no rows are wanted
//                              first offered to the chunked forms (correlated_set.h,
//                              batch_merge.h), which run the whole statement or decline
//   Create                     the pattern per row (create_pattern.h), limits checked first
//   Merge                      the pattern per row, matched or created (merge_rows.h)
//   Set, Remove                the items per row in order (set_items.h, remove_items.h)
//   Delete                     the expressions per row (delete_entities.h); rows pass unchanged
//   Foreach                    the body per list element, its Argument the element row; rows
//                              pass unchanged ("FOREACH requires a list; got {type}")
//   DiscardResult              its input with rows_wanted false; no rows
//   Filter, Project, Aggregate, TopN, Distinct, Unwind, CrossProduct, Union
//                              the read steps over the input rows
//
//   any other read operator whose input (or left side) holds the writes
//                              its input's rows, then the operator per row in the read
//                              executor with an Argument yielding that row
//
// Every other operator with a write in or below it (Apply with writes on its right) is refused:
// ExecError::Runtime
//   "{operator} is not supported in write queries yet".
#pragma once

#include <vector>

#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/exec/write/write_context.h"
#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::query::exec::write {

// Throws ExecError. `rows_wanted` false: every write and every error still happens, but no
// rows are built and none are returned.
std::vector<Row> execute_write(const plan::LogicalPlan& plan, const WriteContext& context,
                               const PlanVariables& variables, bool rows_wanted = true);

}  // namespace zelkra::query::exec::write
