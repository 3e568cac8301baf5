// The legacy index artefacts of an authoritative Nodes compaction: each build the merge fed
// (legacy_index_builds.h) is finished into its object, a version 5 vector base (".vg") or a
// version 3 text base (".ft") under "sst/level{output level}", uploaded and described; the
// index's older tables of its kind are replaced, and the index gets a build record at the
// covering LSN. An index whose builds found nothing loses its old tables and still gets its
// record: it is built, and empty.
//
// A build that failed (in its setup, a push or its finish) is reported with its cause and leaves
// its index as the basis has it: the old tables stay, no record is written, and the next pass
// that finds the index stale builds it again. A task that panicked, an upload error and a
// catalog signature error end the pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/search/compaction/legacy/legacy_index_builds.h"

namespace zelkra::storage::compaction {

struct LegacyArtifacts {
  std::vector<catalog::SstDescriptor> added;           // vector artefacts, then text ones
  std::vector<core::Uuid> removed;                     // the old tables of every handled index
  std::vector<catalog::SearchIndexBuildState> builds;  // vector indexes, then text ones
  std::vector<std::string> failures;  // "{kind} index '{name}' was not rebuilt: {cause}"
};

// Consumes every builder of `builds`, one build at a time, in declaration order.
LegacyArtifacts finish_legacy_index_builds(LegacyIndexBuilds& builds, const StoreHandle& store,
                                           const catalog::Manifest& basis, uint32_t output_level,
                                           uint64_t covering_lsn,
                                           const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage::compaction
