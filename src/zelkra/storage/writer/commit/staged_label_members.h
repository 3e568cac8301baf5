// The label members a commit adds to the memtable index: every staged node write's label ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/memtable/memtable_index_inputs.h"
#include "zelkra/storage/memtable/memtable_label_members.h"

namespace zelkra::storage {

// The id and label ids (staged_label_ids) of each write with a staged record, in write order;
// none when the first write (in that order) whose labels cannot be read fails with a
// StorageError, and that failure thrown when it is of another kind. A large batch is read in
// slices side by side on the CPU pool (ZELKRA_COMMIT_PARALLEL_LABELS=0: on this thread).
std::optional<std::vector<MemtableLabelMembers::Added>> staged_label_members(
    std::span<const BatchNodeWrite> writes, const core::EnvLookup& env = core::process_env());

// Slices read side by side by this process (for tests: the road was taken).
uint64_t staged_label_member_slices();

}  // namespace zelkra::storage
