// Scratch records of a node table's side-car builds: while the build walks the table's rows,
// each live row pushes small (ordinal, key, NodeId) records into an ExternalPairSorter, which
// hands them back sorted to the side-car's builder after the last row. The sorter's memory
// budget is ZELKRA_SIDECAR_SORT_MEMORY_BYTES (default 8 MiB, at least 65536), read anew at
// every planning step.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/external_pair_sorter.h"

namespace zelkra::storage {

inline constexpr uint64_t kDefaultSidecarSortMemoryBytes = 8388608;
inline constexpr uint64_t kMinSidecarSortMemoryBytes = 65536;

// An unsigned 64-bit decimal setting: an optional leading "+", then decimal digits only. Returns
// the refusal's reason ("cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type"), or none with `out` set.
std::optional<std::string_view> parse_setting_u64(std::string_view text, uint64_t& out);

// The budget from ZELKRA_SIDECAR_SORT_MEMORY_BYTES: unset gives the default; otherwise an
// unsigned decimal with an optional leading "+". Throws StorageError::Precondition:
// "ZELKRA_SIDECAR_SORT_MEMORY_BYTES is not valid UTF-8", "invalid
// ZELKRA_SIDECAR_SORT_MEMORY_BYTES={text}: {reason}" and "external pair sort memory must be at
// least 65536 bytes".
uint64_t sidecar_sort_memory_bytes(const core::EnvLookup& env = core::process_env());

// An empty sorter with that budget.
ExternalPairSorter sidecar_sorter(const core::EnvLookup& env = core::process_env());

// One label record per label id of a live row, in the row's order: (label id, empty key, id).
void push_label_scratch_records(ExternalPairSorter& sorter, const core::NodeId& id,
                                std::span<const uint32_t> label_ids);

}  // namespace zelkra::storage
