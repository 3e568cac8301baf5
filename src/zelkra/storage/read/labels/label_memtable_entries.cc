/*
 * Walks the memtable's node entries for a label scan by merging two id-ordered sources: the
 * label's committed members, looked up one by one, and the staged overlay. The constructor fixes
 * the mode, and `next` either hands everything to one cursor or runs the merge, holding back one
 * committed entry between calls. Committed entries the merge passes over are found through
 * `committed_within` and `outside_entry`, which answer only in the narrowed mode.
 */
#include "zelkra/storage/read/labels/label_memtable_entries.h"

namespace zelkra::storage {

LabelMemtableEntries::LabelMemtableEntries(const SnapshotState& snapshot, const std::string& label)
    : memtable_(snapshot.memtable()),
      staged_map_(snapshot.staged()),
      staged_(snapshot.staged() != nullptr ? memtable_node_range(*snapshot.staged())
                                           : MemtableRange{memtable_.end(), memtable_.end()}) {
  const MemtableLabelMembers* members = snapshot.memtable_label_members();
  if (members == nullptr) {
    all_.emplace(snapshot.memtable_cursor());
    staged_ = MemtableRange{memtable_.end(), memtable_.end()};
    return;
  }
  narrowed_ = true;
  // A label the dictionary lacks leaves `members_` null: the walk is then the staged overlay
  // alone, yet still narrowed, so committed entries count as outside it.
  if (const std::optional<uint32_t> id = snapshot.label_dict().id_of(label)) {
    members_ = members->of(*id);
  }
  if (members_ != nullptr) member_ = members_->begin();
}

LabelMemtableEntries::LabelMemtableEntries(const SnapshotState& snapshot)
    : memtable_(snapshot.memtable()),
      staged_map_(snapshot.staged()),
      staged_(MemtableRange{memtable_.end(), memtable_.end()}) {
  all_.emplace(snapshot.memtable_cursor());
}

// The committed entry of the next member that has one (a member of an earlier memtable has
// none).
std::optional<MemtableItem> LabelMemtableEntries::next_member() {
  if (members_ == nullptr) return std::nullopt;
  for (; member_ != members_->end(); ++member_) {
    // `lower_bound` may land on a later key, hence the id check below: with entries 3 and 9,
    // member 5 finds 9 and is skipped.
    const MemtableMap::const_iterator it = memtable_.lower_bound(MemKey::node(*member_));
    if (it == memtable_.end()) continue;
    const auto& entry = *it;
    const MemKey::Node* node = entry.first.as_node();
    if (node == nullptr || !(node->id == *member_)) continue;
    // The return bypasses the loop's increment; without this step the same member would come back
    // forever.
    ++member_;
    return MemtableItem{&entry.first, &entry.second};
  }
  return std::nullopt;
}

std::optional<MemtableItem> LabelMemtableEntries::next() {
  if (all_) return all_->next();
  if (!held_member_) held_member_ = next_member();
  if (staged_.exhausted()) return std::exchange(held_member_, std::nullopt);
  if (!held_member_) return staged_.next();
  const std::strong_ordering order = *held_member_->first <=> (*staged_.it).first;
  if (order < 0) return std::exchange(held_member_, std::nullopt);
  if (order > 0) return staged_.next();
  // One node in both: the greater LSN wins, the staged entry on a tie (as MemtableCursor).
  const MemtableItem committed = *std::exchange(held_member_, std::nullopt);
  // Both sources advance, so the node comes out once; with LSN 7 on both sides, `7 > 7` fails and
  // the staged entry is returned.
  const MemtableItem staged = *staged_.next();
  return committed.second->lsn > staged.second->lsn ? committed : staged;
}

bool LabelMemtableEntries::committed_within(const core::NodeId& first,
                                            const core::NodeId& last) const {
  if (!narrowed_) return false;
  const MemtableMap::const_iterator it = memtable_.lower_bound(MemKey::node(first));
  if (it == memtable_.end()) return false;
  const MemKey::Node* node = (*it).first.as_node();
  // `last` is inclusive: for [10, 20] an entry at 20 counts, one at 21 does not.
  return node != nullptr && !(last < node->id);
}

const MemtableEntry* LabelMemtableEntries::outside_entry(const core::NodeId& id) const {
  if (!narrowed_) return nullptr;
  const MemKey key = MemKey::node(id);
  const MemtableEntry* entry = memtable_.get(key);
  if (entry == nullptr) return nullptr;
  // Members and staged nodes are already yielded by `next`, so they are not outside.
  if (members_ != nullptr && members_->contains(id)) return nullptr;
  if (staged_map_ != nullptr && staged_map_->get(key) != nullptr) return nullptr;
  return entry;
}

}  // namespace zelkra::storage
