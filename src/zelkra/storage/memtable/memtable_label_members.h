// MemtableLabelMembers: for each label id, the nodes whose memtable entry carried the label, so
// that a label scan decodes only the memtable entries that may be of its label instead of every
// node entry of the memtable.
//
// Add-only until the memtable is flushed: a node relabelled or deleted in the memtable stays a
// member. The scan decodes every member's entry to confirm it, so a stale member costs one decode
// and never gives a wrong row; a member missing would lose rows, so every node write of the
// memtable must pass through `with_added` (the commit) or `of_memtable` (at open).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/memtable/claimant_map.h"
#include "zelkra/storage/memtable/memtable_map.h"

namespace zelkra::storage {

class MemtableLabelMembers {
 public:
  // One node write of a batch: the node and the label ids of its new record (none for a
  // tombstone).
  using Added = std::pair<core::NodeId, std::vector<uint32_t>>;

  // The members of label id `label`; null when no memtable entry carried it.
  const NodeIdSet* of(uint32_t label) const {
    return label < by_label_.size() && !by_label_[label].empty() ? &by_label_[label] : nullptr;
  }
  // These members and the nodes of `added`; unchanged sets are shared with this one.
  MemtableLabelMembers with_added(std::span<const Added> added) const;
  // The members of every node entry of `memtable`. Throws the StorageError of a record whose
  // label ids cannot be read.
  static MemtableLabelMembers of_memtable(const MemtableMap& memtable);

 private:
  std::vector<NodeIdSet> by_label_;  // by label id
};

using SharedLabelMembers = std::shared_ptr<const MemtableLabelMembers>;

}  // namespace zelkra::storage
