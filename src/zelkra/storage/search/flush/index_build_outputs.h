// What the finish step of a search flush collects, and the step that records one node table's
// events in an index's state and issues its next state object.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/object_store/upload/output_object.h"

namespace zelkra::storage::search_flush {

struct IndexBuildOutputs {
  std::vector<FlushObject> uploads;
  std::vector<catalog::SstDescriptor> descriptors;
  std::vector<catalog::SearchLsmState> states;
  catalog::SstIdSet retired_sst_ids;
};

// Sets next_event_seq to `end`, appends the coverage entry of `nodes` with [start, end) and
// `disposition`, then reissues the state's barrier (reissue_state_object).
void register_index_build(catalog::SearchLsmState state, uint64_t start, uint64_t end,
                          catalog::CoverageDisposition disposition,
                          const catalog::SstDescriptor& nodes, const NamespacePaths& paths,
                          IndexBuildOutputs& outputs);

// Retires the state's barrier, draws a new one, encodes the state object
// "{id}-{vector-graph|text-index}-{index}.slb" at level 0 and appends its upload, its barrier
// descriptor and the state. Invariant "search barrier encode failed: ..." when the state does
// not encode.
void reissue_state_object(catalog::SearchLsmState state, const NamespacePaths& paths,
                          IndexBuildOutputs& outputs);

}  // namespace zelkra::storage::search_flush
