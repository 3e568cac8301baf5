// The manifest change that the prepare phase of a pass hands to install: the tables it adds and
// removes, the Nodes groups it rewrote (whose Search-LSM coverage install moves onto the new
// tables), the build records and Search-LSM states of the index artefacts, and copies of the
// basis catalog against which install detects a moved namespace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/compaction/compaction_driver.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_search_output.h"
#include "zelkra/storage/search/compaction/search_pass_records.h"

namespace zelkra::storage::compaction {

class PreparedTables final : public PreparedCompaction {
 public:
  std::vector<catalog::SstDescriptor> new_ssts;  // in the order they were produced
  std::vector<core::Uuid> removed_sst_ids;       // inputs in plan order, then retired barriers
  catalog::Schema basis_schema;
  std::vector<catalog::VectorIndexDescriptor> basis_vector_indexes;
  std::vector<catalog::TextIndexDescriptor> basis_text_indexes;
  std::vector<catalog::SearchLsmState> basis_search_lsm;
  std::vector<NodesRewrite> nodes_rewrites;
  std::vector<catalog::SearchIndexBuildState> legacy_index_builds;
  std::vector<catalog::SearchIndexBuildState> base_index_builds;
  std::vector<ReplacementState> replacement_states;
  std::vector<IndexBuildKey> dropped_index_builds;
  std::vector<RebuiltIndex> rebuilt_legacy_indexes;
  // Uploaded DeltaRun outputs, in plan order; their segments are in new_ssts and the segments
  // they replace in removed_sst_ids. The local files are released once uploaded.
  std::vector<PreparedSearchLsmOutput> search_lsm_outputs;
  // Legacy builds and DeltaRuns that failed, with the cause.
  std::vector<std::string> index_build_failures;
  uint64_t bloom_sidecars_written = 0;
  uint64_t basis_version = 0;
};

}  // namespace zelkra::storage::compaction
