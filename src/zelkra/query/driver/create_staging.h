// The write plans that the driver runs itself until the write executor takes them over: a chain
// of Create operators (under an optional DiscardResult) over a read plan. The read plan runs
// over the session's view with its staged writes; then each Create, bottom up, stages its
// pattern once per row, nodes first (so that a relationship may name a node created by a later
// part of the same pattern), each node with a fresh version-7 UUID, and binds what it created
// into the row.
//
//   CREATE (a:P {x: 1})-[:K]->(b:P)        DiscardResult
//                                            Create [(a:P {x: 1}), (a)-[:K]->(b), (b:P)]
//                                             Empty
//
// Every other write operator, and `_id` in a pattern, is refused with ExecError::Runtime. The
// writer session runs the checks of each write (unique constraints: ExecError
// ConstraintViolation); nothing is committed here, and nothing staged is undone on failure.
#pragma once

#include <vector>

#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/exec/runtime_value.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::storage {
class WriterSession;
}

namespace zelkra::query::driver {

// Throws ExecError.
std::vector<exec::Row> execute_create_plan(const plan::LogicalPlan& plan,
                                           storage::WriterSession& session,
                                           const exec::Params& params,
                                           const exec::PlanVariables& variables);

}  // namespace zelkra::query::driver
