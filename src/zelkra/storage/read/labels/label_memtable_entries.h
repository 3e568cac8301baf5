// The memtable node entries a scan of one label reads, in id order, one per node: of a node in
// both the committed memtable and the staged overlay, the newer entry (as MemtableCursor).
//
// With the committed memtable's label members known (memtable_label_members.h), the walk is the
// label's members and the whole staged overlay (only the session's own writes), so a scan
// decodes O(entries of its label) instead of every node entry. A committed entry outside the
// walk is of a node that no memtable entry gave the label: it adds no row, but it stands over
// the node's table row (a relabel or a delete since the flush), so the scan asks
// `committed_stands_over` of each table row of the label it keeps. Without members, the walk is
// every node entry and nothing lies outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/memtable/memtable_label_members.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/read/state/snapshot_state.h"

namespace zelkra::storage {

class LabelMemtableEntries {
 public:
  LabelMemtableEntries(const SnapshotState& snapshot, const std::string& label);
  // Every node entry, whatever its labels (a scan of every node): nothing lies outside the walk.
  explicit LabelMemtableEntries(const SnapshotState& snapshot);

  std::optional<MemtableItem> next();

  // Whether committed entries may lie outside the walk.
  bool narrowed() const { return narrowed_; }
  // Whether a committed node entry lies in [first, last] (narrowed walks only; false otherwise).
  bool committed_within(const core::NodeId& first, const core::NodeId& last) const;
  // The committed entry of `id` when it lies outside the walk (narrowed walks only; null
  // otherwise): the node is not of the label in the memtable, and the entry stands over the
  // node's table rows of lower or equal LSN (the memtable is offered first among equals).
  const MemtableEntry* outside_entry(const core::NodeId& id) const;
  bool committed_stands_over(const core::NodeId& id, uint64_t lsn) const {
    const MemtableEntry* entry = outside_entry(id);
    return entry != nullptr && entry->lsn >= lsn;
  }

 private:
  std::optional<MemtableItem> next_member();

  const MemtableMap& memtable_;
  const MemtableMap* staged_map_ = nullptr;
  bool narrowed_ = false;
  std::optional<MemtableCursor> all_;  // without members
  const NodeIdSet* members_ = nullptr;
  NodeIdSet::const_iterator member_;
  MemtableRange staged_;
  std::optional<MemtableItem> held_member_;
};

}  // namespace zelkra::storage
