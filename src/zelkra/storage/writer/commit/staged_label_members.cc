/*
 * Notes the positions of the staged writes, then fills a presized result from them in one or more
 * contiguous slices, so write order holds whichever slice finishes first. The slices need no lock,
 * since each writes only its own range of the result and its own failure slot. Those slots are
 * looked at once the slices have run, and decide between the members, no answer and a rethrown
 * exception.
 */
#include "zelkra/storage/writer/commit/staged_label_members.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::storage {

namespace {

// Writes one slice takes at least: below it a slice costs more to start than it saves.
constexpr size_t kLabelMemberWritesPerSlice = 32768;

std::atomic<uint64_t> g_label_member_slices{0};

// Sized by staged writes, tombstones not counted: 65535 give one slice, 65536 give two if the pool
// has a worker.
size_t label_member_slices(size_t writes, const core::EnvLookup& env) {
  const std::optional<std::string> value = env("ZELKRA_COMMIT_PARALLEL_LABELS");
  if (value && *value == "0") return 1;
  return std::clamp<size_t>(writes / kLabelMemberWritesPerSlice, 1,
                            core::cpu_pool().worker_count() + 1);
}

}  // namespace

uint64_t staged_label_member_slices() {
  return g_label_member_slices.load(std::memory_order_relaxed);
}

std::optional<std::vector<MemtableLabelMembers::Added>> staged_label_members(
    std::span<const BatchNodeWrite> writes, const core::EnvLookup& env) {
  std::vector<size_t> staged;
  staged.reserve(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].staged) staged.push_back(i);
  }
  std::vector<MemtableLabelMembers::Added> members(staged.size());
  const size_t slices = label_member_slices(staged.size(), env);
  // Rounded up so that the slices cover every staged write: 100000 in 3 slices give 33334 each,
  // with 33332 left for the last. With nothing staged, the single slice has size 0 and the result
  // is empty, not none.
  const size_t per_slice = (staged.size() + slices - 1) / slices;
  // Each slice stops at its first failure; the earliest slice's failure is the batch's first.
  std::vector<std::exception_ptr> failures(slices);
  const auto read = [&](size_t slice) {
    const size_t end = std::min(staged.size(), (slice + 1) * per_slice);
    try {
      for (size_t k = slice * per_slice; k < end; ++k) {
        const BatchNodeWrite& write = writes[staged[k]];
        members[k] = MemtableLabelMembers::Added(write.id, staged_label_ids(*write.staged));
      }
    } catch (...) {
      failures[slice] = std::current_exception();
    }
  };
  if (slices == 1) {
    read(0);
  } else {
    core::run_side_by_side(core::cpu_pool(), slices, 0, read);
    g_label_member_slices.fetch_add(slices, std::memory_order_relaxed);
  }
  for (const std::exception_ptr& failure : failures) {
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const core::StorageError&) {
      return std::nullopt;
    }
  }
  return members;
}

}  // namespace zelkra::storage
