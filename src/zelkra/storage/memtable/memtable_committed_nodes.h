// The committed memtable as the claimant map's source of rows: its live node entries, decoded,
// with label ids resolved through the label dictionary in force when the view was taken.
// Built over a committed memtable view only, never over the staged overlay.
#pragma once

#include <string>
#include <vector>

#include "zelkra/storage/memtable/claimant_map.h"
#include "zelkra/storage/memtable/memtable_map.h"

namespace zelkra::storage {

class MemtableCommittedNodes : public CommittedNodeSource {
 public:
  MemtableCommittedNodes(MemtableView memtable, std::vector<std::string> label_names)
      : memtable_(std::move(memtable)), label_names_(std::move(label_names)) {}

  // Throws the record's decoding StorageError, or StorageError::Invariant for a label id
  // outside the dictionary.
  void for_each_node(const Visit& visit) const override;

 private:
  MemtableView memtable_;
  std::vector<std::string> label_names_;
};

}  // namespace zelkra::storage
