// What every write step receives: the writer where each write is staged (write_target.h), the
// query parameters and the statistics of the statement.
#pragma once

#include <cstdint>

#include "zelkra/query/exec/write/write_target.h"
#include "zelkra/query/expr/values/runtime_value.h"

namespace zelkra::query::exec::write {

// The counters of one write statement, zeroed by the driver. Only the steps that exist count.
struct WriteStats {
  uint64_t nodes_created = 0;
  uint64_t relationships_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t relationships_deleted = 0;
  uint64_t properties_set = 0;
  uint64_t labels_changed = 0;
  uint64_t batch_lookups = 0;
  uint64_t max_chunk_matches = 0;
  uint64_t correlated_batch_used = 0;
  uint64_t max_chunk_rows = 0;
  uint64_t overlay_hits = 0;
};

struct WriteContext {
  WriteTarget writer;
  const Params& params;
  WriteStats& stats;
};

}  // namespace zelkra::query::exec::write
