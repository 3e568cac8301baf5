// The DeltaRun merge of version tables: a k-way merge over the opened version tables of the
// delta segments one DeltaRun replaces, yielding exactly one winning version per NodeId in
// ascending NodeId order, in batches of at most the caller's limit.
//
// Winner rule: the greatest LSN wins, live or suppress alike. Versions with equal LSNs must
// agree in operation and fingerprint; then the one of the source listed first survives (with
// its own payload ordinal). A disagreement is StorageError::Corrupted at
// "<search-delta-version-tables>".
//
// Resident data: one decoded page per source, one heap entry per source, one group and one
// output batch. Pages are read lazily, each once, when a cursor runs past its current page.
#pragma once

#include <cstdint>
#include <vector>

#include "zelkra/storage/search/lsm/version_table_reader.h"

namespace zelkra::storage::search {

struct DeltaRunCursor {
  std::vector<SearchVersionRecord> page;  // empty once exhausted
  size_t page_index = 0;
  size_t position = 0;
};

struct DeltaRunMerge {
  std::vector<SearchVersionTable> sources;
  uint64_t total_source_records = 0;
  std::vector<DeltaRunCursor> cursors;
  // Min-heap of (NodeId, source index), at most one entry per source.
  std::vector<std::pair<core::NodeId, size_t>> heap;
  uint64_t winners_emitted = 0;
};

namespace delta_run {

// Reads page 0 of every source; at least two sources.
DeltaRunMerge physical_merge(std::vector<SearchVersionTable> sources);

// The next at most `limit` winners; an empty batch once the merge is complete. After a failure
// the merge must be abandoned.
std::vector<SearchVersionRecord> merge_versions(DeltaRunMerge& merge, size_t limit);

}  // namespace delta_run
}  // namespace zelkra::storage::search
