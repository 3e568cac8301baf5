// Which Search-LSM state each declared text and vector index carries once a pass is installed.
// An index without a state in the manifest as the pass leaves it (the projection) adopts the one
// stored state object among its compatibility barriers that decodes to a valid state of it, or
// else gets a new generation whose base is its single legacy artefact (a version 5 vector graph
// or a version 3 text index) and whose barrier is a state object written here. Barriers of an
// index that adopts none are retired.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/search/compaction/search_pass_records.h"

namespace zelkra::storage::compaction {

struct IndexArtifactRebuild {
  std::vector<ReplacementState> replacement_states;
  std::vector<core::Uuid> removed_barrier_ids;
  std::vector<IndexBuildKey> dropped_index_builds;  // legacy artefacts unusable as a base
};

// Reads candidate objects (a failed read only drops the candidate or the index) and uploads the
// state objects of new generations. Throws StorageError: Invariant "barrier encode failed: {}";
// the store's upload error.
IndexArtifactRebuild rebuild_index_artifacts(
    const StoreHandle& store, const catalog::Manifest& basis,
    const std::vector<catalog::SstDescriptor>& new_ssts,
    const std::vector<core::Uuid>& removed_sst_ids,
    const std::vector<catalog::SearchIndexBuildState>& legacy_index_builds,
    const std::vector<RebuiltIndex>& rebuilt_legacy_indexes);

}  // namespace zelkra::storage::compaction
