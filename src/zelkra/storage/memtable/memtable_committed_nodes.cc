/*
 * Walks the memtable in key order and hands each live node, with its label ids turned into names,
 * to the visitor.
 */
#include "zelkra/storage/memtable/memtable_committed_nodes.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"

namespace zelkra::storage {

void MemtableCommittedNodes::for_each_node(const Visit& visit) const {
  std::vector<std::string> labels;
  for (const auto& [key, entry] : *memtable_) {
    const MemKey::Node* node = key.as_node();
    if (node == nullptr) break;  // node keys sort before every edge key
    if (entry.is_tombstone()) continue;
    const core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry.payload);
    // One vector serves all rows, so a visitor has to copy the names it wants to keep.
    labels.clear();
    for (uint32_t id : record.labels) {
      // Nodes visited before the bad one have already reached the visitor when this throws.
      if (id >= label_names_.size()) {
        throw core::StorageError::invariant(fmt::format(
            "memtable node {} references unknown label id {}", node->id.to_string(), id));
      }
      labels.push_back(label_names_[id]);
    }
    visit(node->id, labels, record.properties);
  }
}

}  // namespace zelkra::storage
