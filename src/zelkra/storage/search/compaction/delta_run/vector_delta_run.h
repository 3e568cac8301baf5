// The vector DeltaRun: merges the newest vector v6 delta segments of one vector index into one
// new vector v6 delta segment, in the frame of delta_run_protocol.h. Every source is validated
// through its stored object (framing, footer, version table, every page against the version
// table, every filter posting); every winner's payload is rebuilt from the captured nodes and
// must reproduce the winner's fingerprint; the reconciled winners feed a vector v6 builder on
// its own thread.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_search_output.h"
#include "zelkra/storage/search/lsm/version_table_format.h"
#include "zelkra/storage/search/vector/delta/external_builder.h"

namespace zelkra::storage::compaction {

// The prepared output of a DeltaRun plan over a vector index, or the run's StorageError. Writes
// neither the manifest nor the store: the segment is a local spool file in the output.
PreparedSearchLsmOutput build_vector_delta_run(PhysicalSearchLsmPlan plan, const StoreHandle& store,
                                               const catalog::Manifest& captured,
                                               const core::EnvLookup& env = core::process_env());

// The payload rebuilt for `winner` from its point-read node (none for a suppress winner), or
// Corrupted when the node disagrees with the winner.
std::optional<vector_v6::VectorV6Payload> reconcile_vector_winner(
    const catalog::VectorIndexDescriptor& index, std::span<const std::string> filter_names,
    const std::optional<NodeRecord>& node, const search::SearchVersionRecord& winner);

// The winner batch size of a share: (share / 8) / (4 x dim + 512), from 1 to 512.
uint64_t vector_delta_run_batch_limit(uint64_t share, uint32_t dim);

}  // namespace zelkra::storage::compaction
