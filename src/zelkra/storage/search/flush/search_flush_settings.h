// The settings a search flush reads from the environment at every flush:
//
//   ZELKRA_SEARCH_LSM_MAX_SEGMENTS    active segments an index may hold before a flush refuses
//                                     it another delta: unset 8; values above 32 count as 32;
//                                     0 and 1 are refused
//   ZELKRA_INDEX_BUILD_MEMORY_BYTES   build memory of one flush: unset 64 MiB; 0 is refused.
//                                     Half of it is split evenly among the builders (each needs
//                                     at least 512 KiB); a quarter bounds one before-image chunk
//
// Values are unsigned decimals with an optional leading "+", white space trimmed. Every refusal
// is StorageError::Precondition naming the variable.
#pragma once

#include <cstdint>

#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::storage::search_flush {

inline constexpr const char* kMaxSegmentsVar = "ZELKRA_SEARCH_LSM_MAX_SEGMENTS";
inline constexpr const char* kBuildMemoryVar = "ZELKRA_INDEX_BUILD_MEMORY_BYTES";
inline constexpr uint64_t kDefaultMaxSegments = 8;
inline constexpr uint64_t kMaxSegmentsCeiling = 32;
inline constexpr uint64_t kDefaultBuildMemory = 67'108'864;
inline constexpr uint64_t kMinBuilderMemory = 524'288;

uint64_t max_segments_from_env(const core::EnvLookup& env);
uint64_t build_memory_from_env(const core::EnvLookup& env);

// (memory / 2) / builders; refused below 512 KiB. `builders` is at least 1.
uint64_t per_builder_memory(uint64_t memory, uint64_t builders);
// memory / 4, at least 1.
uint64_t before_image_chunk_budget(uint64_t memory);

}  // namespace zelkra::storage::search_flush
