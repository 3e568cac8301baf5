// The run of an optimised plan, the second half of the statement driver.
//
// A read plan runs in the read executor over a snapshot of a published committed view (staged
// writes are not visible and stay staged), reading through the caller's cache set. A write plan
// stages its changes in the session and then commits the whole staged batch, writes staged earlier
// by other calls included; when the plan or the commit fails, everything staged since the last
// commit is discarded, so a failed statement leaves nothing behind for a later commit.
#pragma once

#include "zelkra/query/driver/statement_outcome.h"
#include "zelkra/query/plan/logical_plan.h"

namespace zelkra::storage {
struct CommittedView;
class WriterSession;
}  // namespace zelkra::storage

namespace zelkra::query::exec {
struct PlanVariables;
}  // namespace zelkra::query::exec

namespace zelkra::query::driver {

// `variables`, when given, are the plan's (exec::analyze_plan_variables), kept with a cached plan
// so that a statement run again does not walk its plan for them.

// Any plan; the caller holds the session's writer mutex.
StatementOutcome execute_statement_plan(const plan::LogicalPlan& plan,
                                        storage::WriterSession& session,
                                        const StatementContext& context,
                                        const exec::PlanVariables* variables = nullptr);

// A plan without writes, on a snapshot of `view`; needs no writer mutex.
StatementOutcome execute_read_statement_plan(const plan::LogicalPlan& plan,
                                             const storage::CommittedView& view,
                                             const StatementContext& context,
                                             const exec::PlanVariables* variables = nullptr);

}  // namespace zelkra::query::driver
