#include "zelkra/query/driver/plan_execution.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/driver/result_columns.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/exec/read/factorized_executor.h"
#include "zelkra/query/exec/read/read_executor.h"
#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/exec/write/plan/write_plan_executor.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/writer/instrumented_commit.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using exec::Row;

StatementFailure execution_error(const std::string& text) {
  return {StatementFailure::Class::RuntimeError, "Cypher execution error: " + text};
}

// A call refused for its arguments is the caller's mistake, raised like a refused text; every
// other failure of a run is an execution error.
StatementFailure execution_error(const plan::ExecError& e) {
  if (e.is_argument()) {
    return {StatementFailure::Class::ValueError,
            std::string("Cypher procedure error: ") + e.what()};
  }
  return execution_error(std::string(e.what()));
}

// The plan's variables: `known` when given, else found by walking the plan into `made`.
const exec::PlanVariables& variables_of(const plan::LogicalPlan& plan,
                                        const exec::PlanVariables* known,
                                        std::optional<exec::PlanVariables>& made) {
  if (known != nullptr) return *known;
  return made.emplace(exec::analyze_plan_variables(plan));
}

std::vector<Row> run_read_plan(const plan::LogicalPlan& plan, const storage::CommittedView& view,
                               const StatementContext& context, const exec::PlanVariables* known) {
  return exec::run_query_step([&] {
    const std::unique_ptr<storage::Snapshot> snapshot =
        storage::Snapshot::of(view, {.storage_caches = context.caches});
    std::optional<exec::PlanVariables> made;
    const exec::PlanVariables& variables = variables_of(plan, known, made);
    const exec::SnapshotGraphReads reads(*snapshot);
    // Recorded whether the run succeeds or fails.
    const auto timing = core::ProfileScope::start_if_enabled("walker::execute");
    // ZELKRA_FACTORIZE picks the factorised executor, which alone runs multiway joins.
    if (optimize::factorize_enabled()) {
      return exec::execute_factorized_rows(plan, {reads, context.params, variables});
    }
    return exec::execute_read_plan(plan, {reads, context.params, variables});
  });
}

StatementOutcome run_read_statement(const plan::LogicalPlan& plan,
                                    const storage::CommittedView& view,
                                    const StatementContext& context,
                                    const exec::PlanVariables* variables) {
  try {
    std::vector<Row> rows = run_read_plan(plan, view, context, variables);
    std::vector<std::string> columns = result_columns(plan, rows);
    return StatementRows{std::move(columns), std::move(rows)};
  } catch (const plan::ExecError& e) {
    return execution_error(e);
  }
}

// Stages the plan's writes and commits them; on any failure the staged batch is discarded
// before the failure is reported or passed on.
StatementOutcome run_write_plan(const plan::LogicalPlan& plan, storage::WriterSession& session,
                                const StatementContext& context, const storage::QueryLimits& limits,
                                const exec::PlanVariables* known) {
  std::vector<Row> rows;
  try {
    exec::write::WriteStats stats;
    const exec::write::WriteContext write_context{session, context.params, stats};
    std::optional<exec::PlanVariables> made;
    rows = exec::write::execute_write(plan, write_context, variables_of(plan, known, made));
  } catch (const plan::ExecError& e) {
    session.discard_staged();
    return execution_error(e);
  } catch (...) {
    session.discard_staged();
    throw;
  }
  try {
    // The statement's limits are checked once, before anything is written; nothing inside the
    // commit observes them, so a cancellation or the deadline never cuts a commit short once it
    // has begun.
    const storage::QueryLimitsScope uninterruptible{storage::QueryLimits{}};
    storage::instrumented_commit_batch(session, &limits);
  } catch (const core::StorageError& e) {
    session.discard_staged();
    return execution_error(std::string("storage: ") + e.what());
  } catch (...) {
    session.discard_staged();
    throw;
  }
  std::vector<std::string> columns = result_columns(plan, rows);
  return StatementRows{std::move(columns), std::move(rows)};
}

// The caller's limits (its cancellation flag; a row cap or deadline it gives itself), with the
// row cap of ZELKRA_QUERY_ROW_CAP (default 10,000,000) unless the caller gives one and the
// deadline of ZELKRA_QUERY_TIMEOUT_MS, counted from now, when that is set. Throws
// StorageError::Precondition for a malformed setting.
storage::QueryLimits statement_limits(const StatementContext& context) {
  const storage::QueryLimitsScope caller(context.limits ? *context.limits : storage::QueryLimits{});
  exec::QueryLimitOptions options;
  if (context.limits) options.row_cap = context.limits->row_cap;
  storage::QueryLimits limits =
      exec::query_limits_for_call(options, std::chrono::steady_clock::now());
  // The earlier of the caller's deadline and the setting's holds.
  if (context.limits && context.limits->deadline) {
    limits.deadline = std::min(*limits.deadline, *context.limits->deadline);
  }
  return limits;
}

// `run(limits)` with the statement's limits as the only ones in force, also for the checks deep
// inside evaluation: the caller's cancellation flag, with the row cap and deadline of the
// settings.
template <class Run>
StatementOutcome under_statement_limits(const StatementContext& context, Run&& run) {
  storage::QueryLimits limits;
  try {
    limits = statement_limits(context);
  } catch (const core::StorageError& e) {
    return execution_error(std::string("storage: ") + e.what());
  }
  const storage::QueryLimitsScope installed(limits);
  return std::forward<Run>(run)(limits);
}

}  // namespace

StatementOutcome execute_statement_plan(const plan::LogicalPlan& plan,
                                        storage::WriterSession& session,
                                        const StatementContext& context,
                                        const exec::PlanVariables* variables) {
  return under_statement_limits(context, [&](const storage::QueryLimits& limits) {
    if (plan.contains_write()) return run_write_plan(plan, session, context, limits, variables);
    // Under the writer mutex the published view is the session's committed state.
    return run_read_statement(plan, *session.committed_views()->load(), context, variables);
  });
}

StatementOutcome execute_read_statement_plan(const plan::LogicalPlan& plan,
                                             const storage::CommittedView& view,
                                             const StatementContext& context,
                                             const exec::PlanVariables* variables) {
  return under_statement_limits(context, [&](const storage::QueryLimits&) {
    return run_read_statement(plan, view, context, variables);
  });
}

}  // namespace zelkra::query::driver
