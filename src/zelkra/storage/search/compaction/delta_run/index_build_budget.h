// The index-build memory of a compaction pass: one budget (ZELKRA_INDEX_BUILD_MEMORY_BYTES,
// 256 MiB when unset) divided evenly among the builders that run at once, and the settings of
// a vector v5 base build read from the same environment.
//
// These readers differ on purpose from the segment builders' own (index_build_settings.h):
// the budget is trimmed of Unicode white space and refuses 0, while the v5 settings parse the
// raw value and accept 0 (the builder check then refuses it); the v5 settings take a spool
// variable set to an empty value as an empty path. Both read the environment at every call.
#pragma once

#include <cstdint>
#include <optional>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/search/vector/base/spool.h"

namespace zelkra::storage::compaction {

inline constexpr uint64_t kCompactionIndexBuildDefaultBytes = 268'435'456;
inline constexpr uint64_t kMinCollectorShareBytes = 65'536;

// One builder's share of the pass budget: none for 0 collectors. Precondition "{} is not valid
// UTF-8", "{} must be an exact positive byte count: {}", "{} must be greater than zero", and
// "ZELKRA_INDEX_BUILD_MEMORY_BYTES={} cannot fund {} concurrent search-index collectors: each
// requires at least {} bytes" for a share of 65535 bytes or less.
std::optional<uint64_t> index_build_memory_budget(uint64_t collectors,
                                                  const core::EnvLookup& env = core::process_env());

// Spool directory (the first of ZELKRA_INDEX_BUILD_SPOOL_DIR, ZELKRA_COMPACTION_SPOOL_DIR,
// ZELKRA_SPOOL_DIR that is set, else the system temporary directory), memory budget (256 MiB,
// or the variable: Invariant "ZELKRA_INDEX_BUILD_MEMORY_BYTES must be an integer: {}") and
// 16384 quantile sample rows, then the vector v5 builder's own checks (the directory is
// created).
vector_v5::VectorV5BuildSettings vector_v5_build_settings_from_env(
    const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage::compaction
