// The unique side-cars of a node table: one per (label, property) of the unique plan, a paged
// index of kind Unique (inline entries: u16 key length | key | u16 16 | NodeId) mapping each
// string value to the node holding it, and, unless ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES is 0,
// a legacy map with the same content (legacy_property_map.h). Of several nodes holding one
// value the greatest NodeId wins (the records arrive in ascending NodeId order).
//
//   paged index   {id}-nodes-{label}.idx_{property}.pidx
//   legacy map    {id}-nodes-{label}.idx_{property}.bin
//
// An entry that no page can hold (a key over 4060 bytes) keeps the paged index from being
// published: with a legacy map the descriptor says so (paged absent, paged_build_unsupported);
// without one the pair gets nothing. A pair no row holds as a string gets nothing either.
// A pair whose scratch push met a value over 65535 bytes (the plan's left_out) gets nothing but
// a note.
#pragma once

#include <cstdint>

#include "zelkra/catalog/tables/sidecar_descriptors.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/property/index_scratch_plans.h"
#include "zelkra/storage/index/property/sidecar_build_result.h"

namespace zelkra::storage {

using UniqueSidecarBuild = SidecarBuildResult<catalog::UniquePropertyIndexDescriptor>;

// Consumes the plan. Throws StorageError: the legacy limit's Precondition and Invariant errors,
// Invariant "unique-index scratch property ordinal is out of range", Io, and the sorter's and
// writer's own errors.
UniqueSidecarBuild build_unique_index_sidecar(UniqueSidecarPlan plan, const NamespacePaths& paths,
                                              uint32_t level, const core::Uuid& sst_id,
                                              const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage
