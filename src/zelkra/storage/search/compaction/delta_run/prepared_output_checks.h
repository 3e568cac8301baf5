// The two checks a prepared physical Search-LSM output passes before it may replace the
// segments it was built from: on its own (check_prepared_outputs), and against the current
// manifest and the state the pass expects, yielding the catalog entry that installing it
// produces (check_prepared_against_captured). Both are pure: they read, never change.
//
// Preconditions whose text begins "abandoning physical Search-LSM compaction: " mean that the
// basis moved after the capture; every other failure is an Invariant.
#pragma once

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_search_output.h"

namespace zelkra::storage::compaction {

// An output without a segment carries a non-zero proof and (for a DeltaRun) hides no
// statistics; one with a segment is bound to its descriptor and plan and carries the right
// statistics.
void check_prepared_outputs(const PreparedSearchLsmOutput& output);

// The projected state of the output's index in `manifest`, given the pass's working state.
catalog::SearchLsmState check_prepared_against_captured(const catalog::Manifest& manifest,
                                                        const PreparedSearchLsmOutput& output,
                                                        const catalog::SearchLsmState& working);

}  // namespace zelkra::storage::compaction
