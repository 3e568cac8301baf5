// The equality side-cars of a node table: one per entry of the equality plan, a paged index of
// kind Equality mapping each equality key (Value::index_key) to its posting, the ascending
// NodeIds of the nodes holding it (equality_posting.h), and, unless
// ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES is 0, a legacy map with the same postings.
//
//   paged index   {id}-nodes-{scope}.eqidx_{property}.pidx
//   legacy map    {id}-nodes-{scope}.eqidx_{property}.bin
//
// Every entry gets its side-car, also one that no row matched (distinct_values 0). A key over
// 4062 bytes keeps the paged index from being published (legacy map: paged absent,
// paged_build_unsupported; no legacy map: no descriptor). A posting the format cannot hold
// (2^32 bytes) leaves the property without a side-car in this table, with a note: its lookups
// scan the table instead, and the flush goes on.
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

using EqualitySidecarBuild = SidecarBuildResult<catalog::EqualityIndexDescriptor>;

// Consumes the plan. Throws StorageError: the legacy limit's errors, Invariant
// "equality-index scratch property ordinal is out of range", Io, and the sorter's and writers'
// own errors.
EqualitySidecarBuild build_equality_index_sidecar(
    EqualitySidecarPlan plan, const NamespacePaths& paths, uint32_t level, const core::Uuid& sst_id,
    std::string_view scope, const core::EnvLookup& env = core::process_env(),
    uint64_t posting_limit_bytes = kPostingWireLimitBytes);

}  // namespace zelkra::storage
