// The text DeltaRun: merges the newest text v4 delta segments of one full-text index into one
// new text v4 delta segment, in the frame of delta_run_protocol.h. Every source is verified
// end to end (text_source_verification.h); every winner's text is rebuilt from the captured
// nodes and must reproduce the winner's fingerprint; after the winners, the per-term sums of
// the sources' document-frequency deltas follow (merge_term_deltas), all into a text v4 builder
// on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_search_output.h"
#include "zelkra/storage/search/compaction/delta_run/text_source_verification.h"
#include "zelkra/storage/search/lsm/version_table_format.h"
#include "zelkra/storage/search/text/segment/external_builder.h"

namespace zelkra::storage::compaction {

inline constexpr size_t kTermDeltaBatch = 512;

PreparedSearchLsmOutput build_text_delta_run(PhysicalSearchLsmPlan plan, const StoreHandle& store,
                                             const catalog::Manifest& captured,
                                             const core::EnvLookup& env = core::process_env());

// The reconciled record of `winner` from its point-read node; adds the tokens of a live
// winner's text to `live_tokens`. Corrupted when the node disagrees with the winner.
text_v4::TextV4ReconciledRecord reconcile_text_winner(const catalog::TextIndexDescriptor& index,
                                                      std::span<const std::string> filter_names,
                                                      const search::SearchVersionRecord& winner,
                                                      const std::optional<NodeRecord>& node,
                                                      uint64_t& live_tokens);

// The winner batch size of a share: share / 524288, from 1 to 512.
uint64_t text_delta_run_batch_limit(uint64_t share);

using TermDelta = std::pair<std::string, int64_t>;

// Per term, ascending, the sum of the terms' deltas over the sources' dictionaries (a k-way
// merge, one dictionary block per source held at a time), handed to `send` in batches of at
// most 512. Corrupted "<text-delta-dictionary>" for an empty dictionary block and
// "<text-delta-dictionaries>" for a sum that leaves the signed 64-bit range.
void merge_term_deltas(std::span<const TextDeltaSource> sources,
                       const std::function<void(std::vector<TermDelta>)>& send);

}  // namespace zelkra::storage::compaction
