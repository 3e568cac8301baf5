// The sizes that leveled compaction reads from the environment at every call (nothing caches
// them), and the row chunk of a node merge. Every reader takes an unsigned decimal with an
// optional single leading "+" and nothing else (no spaces, no "-"), within 64 bits; anything
// else, or a value the setting cannot use, gives the default. None of them ever fails.
#pragma once

#include <cstdint>

#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::storage::compaction {

inline constexpr uint64_t kDefaultCompactionBaseBytes = 8388608;
inline constexpr uint64_t kDefaultCompactionLevelRatio = 10;
inline constexpr uint64_t kDefaultMergeChunkRows = 16384;

// ZELKRA_COMPACTION_BASE_BYTES, the byte target of level 1; 0 gives the default.
uint64_t compaction_base_bytes(const core::EnvLookup& env = core::process_env());
// ZELKRA_COMPACTION_LEVEL_RATIO, the growth from one level to the next; below 2 gives 10.
uint64_t compaction_level_ratio(const core::EnvLookup& env = core::process_env());
// ZELKRA_COMPACTION_MERGE_CHUNK_ROWS, the rows a node merge buffers per record batch; 0 gives
// the default.
uint64_t merge_chunk_rows(const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage::compaction
