/*
 * Packs the label ids of each changed node into one shared array and keeps offset and count pairs
 * for the two sides. add() appends both sides or, on an exception, leaves the list as it was.
 */
#include "zelkra/storage/memtable/node_label_changes.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {

void NodeLabelChanges::reserve(size_t nodes, size_t ids) {
  changes_.reserve(nodes);
  ids_.reserve(ids);
}

std::pair<uint32_t, uint32_t> NodeLabelChanges::append_side(Side ids) {
  // An absent node is marked by the count, since a node without labels has count 0.
  if (!ids) return {0, kAbsent};
  for (uint32_t id : *ids) {
    if (id >= label_names_.size()) {
      throw core::StorageError::invariant(fmt::format("node references unknown label id {}", id));
    }
  }
  // Keeps offsets and counts within 32 bits and below the value that marks an absent side.
  if (ids_.size() + ids->size() >= kAbsent) {
    throw core::StorageError::invariant("too many label ids in one batch");
  }
  const auto at = static_cast<uint32_t>(ids_.size());
  ids_.insert(ids_.end(), ids->begin(), ids->end());
  // Taken after the insert, which may move the array. Only the new tail is sorted: {5, 2, 5}
  // appended at offset 3 becomes {2, 5} and returns (3, 2).
  const auto first = ids_.begin() + at;
  if (!std::is_sorted(first, ids_.end())) std::sort(first, ids_.end());
  ids_.erase(std::unique(first, ids_.end()), ids_.end());
  return {at, static_cast<uint32_t>(ids_.size() - at)};
}

void NodeLabelChanges::add(Side before, Side after) {
  const size_t kept = ids_.size();
  try {
    const auto [before_at, before_count] = append_side(before);
    const auto [after_at, after_count] = append_side(after);
    changes_.push_back(Change{before_at, before_count, after_at, after_count});
  } catch (...) {
    // If the second side throws, the first is already in the array and must be cut off again.
    ids_.resize(kept);
    throw;
  }
}

}  // namespace zelkra::storage
