/*
 * Carries one index state from its finished build to the flush outputs. The coverage entry is
 * added before the state is encoded, so the uploaded object and the state kept in the outputs
 * agree. Both functions take the state by value and end by moving it into outputs.states. An
 * encode failure throws after the old barrier has entered retired_sst_ids, so a caller that
 * recovers must discard those outputs.
 */
#include "zelkra/storage/search/flush/index_build_outputs.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace zelkra::storage::search_flush {

void register_index_build(catalog::SearchLsmState state, uint64_t start, uint64_t end,
                          catalog::CoverageDisposition disposition,
                          const catalog::SstDescriptor& nodes, const NamespacePaths& paths,
                          IndexBuildOutputs& outputs) {
  state.next_event_seq = end;
  state.coverage.push_back(catalog::SearchCoverage{
      nodes.id, nodes.max_lsn, {catalog::SearchEventRange{start, end}}, std::move(disposition)});
  reissue_state_object(std::move(state), paths, outputs);
}

void reissue_state_object(catalog::SearchLsmState state, const NamespacePaths& paths,
                          IndexBuildOutputs& outputs) {
  if (state.compat_barrier_sst_id) outputs.retired_sst_ids.insert(*state.compat_barrier_sst_id);
  const core::Uuid id = core::Uuid::new_v7();
  // The new id goes in before encoding, so the object carries the id of its own barrier.
  state.compat_barrier_sst_id = id;
  search::StateResult<std::string> encoded = search::encode_state(state);
  if (!encoded.ok()) {
    throw core::StorageError::invariant(
        fmt::format("search barrier encode failed: {}",
                    fmt::format("search LSM compatibility barrier: {}", encoded.error)));
  }
  const std::string name = search::barrier_object_name(state, id);
  // Taken now because the encoded string is moved into the upload below.
  const uint64_t size = encoded.value->size();
  outputs.uploads.push_back(
      FlushObject{paths.sst_path(0, name), InMemoryChunks{std::move(*encoded.value)}});
  outputs.descriptors.push_back(
      search::barrier_descriptor(state, id, 0, flush::level_relative_path(0, name), size));
  outputs.states.push_back(std::move(state));
}

}  // namespace zelkra::storage::search_flush
