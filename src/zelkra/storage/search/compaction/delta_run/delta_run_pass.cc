/*
 * Runs the selected delta runs one after another and turns a storage failure into an outcome of
 * its own, so one failed index does not stop the others.
 */
#include "zelkra/storage/search/compaction/delta_run/delta_run_pass.h"

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_output_checks.h"
#include "zelkra/storage/search/compaction/delta_run/text_delta_run.h"
#include "zelkra/storage/search/compaction/delta_run/vector_delta_run.h"

namespace zelkra::storage::compaction {

std::vector<DeltaRunOutcome> run_delta_runs(const std::vector<PhysicalSearchLsmPlan>& plans,
                                            const StoreHandle& store,
                                            const catalog::Manifest& captured,
                                            const core::EnvLookup& env) {
  std::vector<DeltaRunOutcome> outcomes;
  for (const PhysicalSearchLsmPlan& plan : plans) {
    // Plans with another selection leave no outcome, so the result can be shorter than `plans` and
    // its positions need not match.
    if (plan.selection != SearchLsmSelection::DeltaRun) continue;
    DeltaRunOutcome outcome;
    outcome.kind = plan.state.kind;
    outcome.index_name = plan.state.index_name;
    try {
      PreparedSearchLsmOutput output = plan.state.kind == catalog::SearchIndexKind::Text
                                           ? build_text_delta_run(plan, store, captured, env)
                                           : build_vector_delta_run(plan, store, captured, env);
      check_prepared_outputs(output);
      outcome.projected = check_prepared_against_captured(captured, output, plan.state);
      // Moved only after both checks, so an outcome with a failure carries no output.
      outcome.output = std::move(output);
    } catch (const core::StorageError& e) {
      // Only StorageError is kept here; any other exception leaves the function and drops the
      // outcomes gathered so far.
      outcome.failure = e.what();
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

}  // namespace zelkra::storage::compaction
