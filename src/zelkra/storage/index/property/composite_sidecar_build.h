// The composite side-cars of a node table: one per definition of the composite plan, a paged
// index of kind Equality whose keys are the composite keys of property tuples (composite_key.h)
// and whose values are postings (equality_posting.h). No legacy map.
//
//   {id}-nodes-{scope}.eqtix_{tag}.pidx   tag: the names ('+' escaped) joined with "+", or
//                                          their XXH3-64 as 16 hexadecimal digits past 96 bytes
//
// Every definition gets a descriptor, also one that no row matched (distinct_values 0). A key
// over 4062 bytes keeps the object from being written: the descriptor then has an empty path,
// size 0 and paged_build_unsupported. A posting the format cannot hold (2^32 bytes) leaves the
// definition without a descriptor in this table, with a note; the flush goes on.
// So does a key over 65535 bytes met by the scratch push (the plan's left_out).
#pragma once

#include <cstdint>
#include <string_view>

#include "zelkra/catalog/tables/sidecar_descriptors.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/property/equality_posting.h"
#include "zelkra/storage/index/property/index_scratch_plans.h"
#include "zelkra/storage/index/property/sidecar_build_result.h"

namespace zelkra::storage {

using CompositeSidecarBuild = SidecarBuildResult<catalog::CompositeEqualityIndexDescriptor>;

// Consumes the plan. Throws StorageError: Invariant "composite-index scratch ordinal is out of
// range", Io, and the sorter's and writers' own errors.
CompositeSidecarBuild build_composite_index_sidecar(
    CompositeSidecarPlan plan, const NamespacePaths& paths, uint32_t level,
    const core::Uuid& sst_id, std::string_view scope,
    const core::EnvLookup& env = core::process_env(),
    uint64_t posting_limit_bytes = kPostingWireLimitBytes);

}  // namespace zelkra::storage
