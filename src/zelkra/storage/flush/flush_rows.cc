#include "zelkra/storage/flush/flush_rows.h"

namespace zelkra::storage::flush {

namespace {

// The entries of each edge type: one bound search per type, so that every vector of rows is
// made at its size once instead of growing (and copying itself) as the walk fills it.
std::map<std::string, size_t> edge_counts(const MemtableMap& memtable, size_t first_edge) {
  std::map<std::string, size_t> counts;
  const MemtableMap::Map& map = memtable.map();
  for (size_t at = first_edge; at < map.size();) {
    const std::string type = map.nth(at)->first.as_edge()->edge_type.str();
    // The least name above `type` in byte order: its keys follow every key of `type`.
    const std::string next = type + '\0';
    const size_t end = map.lower_bound(MemKey::edge_probe(next, {}, {})).index();
    counts.emplace(type, end - at);
    at = end;
  }
  return counts;
}

}  // namespace

FlushRows collect_flush_rows(const MemtableMap& memtable) {
  FlushRows rows;
  const size_t first_edge =
      memtable.map().lower_bound(MemKey::edge_probe(std::string(), {}, {})).index();
  rows.nodes.reserve(first_edge);
  for (const auto& [type, count] : edge_counts(memtable, first_edge)) {
    rows.edges[type].reserve(count);
  }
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
