// The DeltaRun share of a compaction pass's prepare phase: every DeltaRun plan run one after the
// other, each output checked on its own and against the captured manifest right after it is
// built. A run or check that fails fails its index only: the failure is kept with the index and
// the other indexes go on (a DeltaRun is an optimisation of one index's layout; nothing of a
// failed one reaches the store or the manifest).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_search_output.h"

namespace zelkra::storage::compaction {

struct DeltaRunOutcome {
  catalog::SearchIndexKind kind = catalog::SearchIndexKind::Vector;
  std::string index_name;
  std::optional<PreparedSearchLsmOutput> output;  // checked, with its projected state below
  std::optional<catalog::SearchLsmState> projected;
  std::optional<std::string> failure;  // the StorageError's text
};

// One outcome per DeltaRun plan of `plans`, in plan order; BasePrefix plans are not run here.
std::vector<DeltaRunOutcome> run_delta_runs(const std::vector<PhysicalSearchLsmPlan>& plans,
                                            const StoreHandle& store,
                                            const catalog::Manifest& captured,
                                            const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage::compaction
