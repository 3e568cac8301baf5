#include "zelkra/storage/flush/flush_rows.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::storage::flush {

namespace {

// Entries one part of a parallel walk takes at least: below it a part costs more to start
// than its walk saves.
constexpr size_t kEntriesPerPart = 65536;

std::atomic<uint64_t> g_parts_walked{0};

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

bool parallel_walk(const core::EnvLookup& env) {
  const std::optional<std::string> value = env("ZELKRA_FLUSH_PARALLEL_ROWS");
  return !(value && *value == "0");
}

// One ordered walk on this thread.
void walk_in_order(const MemtableMap& memtable, FlushRows& rows) {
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
}

// The same rows, the map's positions cut into parts walked side by side on the CPU pool. An
// entry's position fixes its row's place: position p of the nodes is node row p, position p of
// an edge type whose entries start at s is its row p - s. Each part writes its own rows only.
void walk_in_parts(const MemtableMap& memtable, size_t first_edge,
                   const std::map<std::string, size_t>& counts, FlushRows& rows) {
  const MemtableMap::Map& map = memtable.map();
  const size_t total = map.size();
  rows.nodes.resize(first_edge);
  struct TypeRange {
    size_t begin;
    size_t end;
    std::vector<FlushEdgeRow>* rows;
  };
  std::vector<TypeRange> types;
  size_t at = first_edge;
  for (const auto& [type, count] : counts) {
    std::vector<FlushEdgeRow>& type_rows = rows.edges[type];
    type_rows.resize(count);
    types.push_back(TypeRange{at, at + count, &type_rows});
    at += count;
  }
  const size_t workers = core::cpu_pool().worker_count() + 1;
  const size_t parts = std::clamp<size_t>(total / kEntriesPerPart, 1, 4 * workers);
  const size_t per_part = (total + parts - 1) / parts;
  core::run_side_by_side(core::cpu_pool(), parts, 0, [&](size_t part) {
    const size_t begin = std::min(total, part * per_part);
    const size_t end = std::min(total, begin + per_part);
    auto type = std::upper_bound(types.begin(), types.end(), begin,
                                 [](size_t p, const TypeRange& t) { return p < t.end; });
    auto it = map.nth(begin);
    for (size_t p = begin; p < end; ++p, ++it) {
      const auto& [key, entry] = *it;
      if (const MemKey::Node* node = key.as_node()) {
        rows.nodes[p] = FlushNodeRow{entry.payload, node->id, entry.lsn};
        continue;
      }
      while (p >= type->end) ++type;
      const MemKey::Edge* edge = key.as_edge();
      (*type->rows)[p - type->begin] = FlushEdgeRow{entry.payload, edge->src, edge->dst, entry.lsn};
    }
  });
  g_parts_walked.fetch_add(parts, std::memory_order_relaxed);
}

}  // namespace

uint64_t flush_row_parts_walked() { return g_parts_walked.load(std::memory_order_relaxed); }

FlushRows collect_flush_rows(const MemtableMap& memtable, const core::EnvLookup& env) {
  FlushRows rows;
  const size_t first_edge =
      memtable.map().lower_bound(MemKey::edge_probe(std::string(), {}, {})).index();
  const std::map<std::string, size_t> counts = edge_counts(memtable, first_edge);
  if (parallel_walk(env) && memtable.entry_count() >= 2 * kEntriesPerPart) {
    walk_in_parts(memtable, first_edge, counts, rows);
    return rows;
  }
  rows.nodes.reserve(first_edge);
  for (const auto& [type, count] : counts) rows.edges[type].reserve(count);
  walk_in_order(memtable, rows);
  return rows;
}

}  // namespace zelkra::storage::flush
