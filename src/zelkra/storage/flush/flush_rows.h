// The rows of a flush: one ordered walk of the captured memtable. Node keys come first, in
// ascending NodeId order; edge keys follow in (edge type, source, target) order and are grouped
// by edge type, in the byte order of the type names. Payloads are shared with the memtable,
// never copied; a tombstone has none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/memtable/memtable_map.h"

namespace zelkra::storage::flush {

struct FlushNodeRow {
  SharedBytes payload;  // the NodeWriteRecord JSON; null for a tombstone
  core::NodeId id;
  uint64_t lsn = 0;
};

struct FlushEdgeRow {
  SharedBytes payload;  // the EdgeWriteRecord JSON; null for a tombstone
  core::NodeId src;
  core::NodeId dst;
  uint64_t lsn = 0;
};

struct FlushRows {
  std::vector<FlushNodeRow> nodes;
  std::map<std::string, std::vector<FlushEdgeRow>> edges;  // by edge type
};

// The rows of `memtable`. A large memtable is walked in parts side by side on the CPU pool, each
// part placing its rows by their positions in the map; the rows are those of one ordered walk
// (ZELKRA_FLUSH_PARALLEL_ROWS=0 walks in order on this thread).
FlushRows collect_flush_rows(const MemtableMap& memtable,
                             const core::EnvLookup& env = core::process_env());

// Parts the parallel walks of this process took (for tests: the road was taken).
uint64_t flush_row_parts_walked();

}  // namespace zelkra::storage::flush
