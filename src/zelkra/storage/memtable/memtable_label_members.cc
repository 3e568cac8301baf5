/*
 * Builds, per label id, the set of nodes written with that label, as a new value so that holders
 * of the old one see no change. of_memtable gathers a whole memtable into one batch and hands it
 * to with_added, which does the set building.
 */
#include "zelkra/storage/memtable/memtable_label_members.h"

#include <algorithm>

#include "zelkra/storage/memtable/memtable_index_inputs.h"
#include "zelkra/storage/memtable/memtable_views.h"

namespace zelkra::storage {

MemtableLabelMembers MemtableLabelMembers::with_added(std::span<const Added> added) const {
  MemtableLabelMembers next = *this;
  uint32_t top = 0;
  for (const auto& [node, labels] : added) {
    for (const uint32_t label : labels) top = std::max(top, label + 1);
  }
  // Grows but does not shrink: with 6 slots and a batch whose highest id is 2, the sets of ids 3
  // to 5 stay.
  if (next.by_label_.size() < top) next.by_label_.resize(top);
  std::vector<std::optional<NodeIdSet::Transient>> writers(next.by_label_.size());
  for (const auto& [node, labels] : added) {
    for (const uint32_t label : labels) {
      // Opened at the first node of a label, so a label the batch does not touch gets no writer
      // and its set stays shared.
      if (!writers[label]) writers[label].emplace(next.by_label_[label].transient());
      writers[label]->insert(node);
    }
  }
  for (size_t label = 0; label < writers.size(); ++label) {
    if (writers[label]) next.by_label_[label] = writers[label]->persistent();
  }
  return next;
}

MemtableLabelMembers MemtableLabelMembers::of_memtable(const MemtableMap& memtable) {
  std::vector<Added> added;
  MemtableRange range = memtable_node_range(memtable);
  while (std::optional<MemtableItem> item = range.next()) {
    // A tombstone has a null payload, so it must be skipped before the payload is dereferenced
    // below.
    if (item->second->is_tombstone()) continue;
    added.emplace_back(item->first->as_node()->id, staged_label_ids(*item->second->payload));
  }
  return MemtableLabelMembers().with_added(added);
}

}  // namespace zelkra::storage
