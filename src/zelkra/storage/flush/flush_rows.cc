#include "zelkra/storage/flush/flush_rows.h"

namespace zelkra::storage::flush {

FlushRows collect_flush_rows(const MemtableMap& memtable) {
  FlushRows rows;
  std::vector<FlushEdgeRow>* current = nullptr;
  const std::string* current_type = nullptr;
  for (const auto& [key, entry] : memtable) {
    if (const MemKey::Node* node = key.as_node()) {
      rows.nodes.push_back(FlushNodeRow{entry.payload, node->id, entry.lsn});
      continue;
    }
    const MemKey::Edge* edge = key.as_edge();
    if (current_type == nullptr || *current_type != edge->edge_type) {
      auto [it, inserted] = rows.edges.try_emplace(edge->edge_type);
      current = &it->second;
      current_type = &it->first;
    }
    current->push_back(FlushEdgeRow{entry.payload, edge->src, edge->dst, entry.lsn});
  }
  return rows;
}

}  // namespace zelkra::storage::flush
